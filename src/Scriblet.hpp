#pragma once
// The Scriblet module: six inputs, knobs and switches go to a script; six outputs and twelve
// RGB lights come back.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include <efsw/efsw.h>
#include <norvo/engine.hpp>
#include <norvo/plugin.hpp>

#include "ScriptEngine.hpp"

namespace norvo::ui {
struct Menu;
}

// The host's record of this plug-in, set by init.
extern norvo::plugin::Plugin* pluginInstance;

struct Scriblet : norvo::engine::Module {
    enum ParamId { KNOB_PARAM = 0, SWITCH_PARAM = ROW_COUNT, PARAM_COUNT = 2 * ROW_COUNT };
    enum LightId { ROW_LIGHT = 0, SWITCH_LIGHT = 3 * ROW_COUNT, LIGHT_COUNT = 6 * ROW_COUNT };

    // Written under engineMutex (by setScript and engines' display, and by setMessage).
    std::string message;
    // Written only by setPath on the user-interface thread, under engineMutex so that the
    // audio and watcher threads can read it under the lock.
    std::string path;
    // Written only by setScript, under engineMutex.
    std::string script;
    // Written only by setScript, under engineMutex.
    std::string engineName;
    std::mutex engineMutex;
    // Replaced and deleted only under engineMutex; the audio thread peeks at it without.
    std::atomic<ScriptEngine*> scriptEngine{nullptr};
    std::atomic<int32_t> frameCounter{0};
    std::atomic<int32_t> frameDivider{32};
    // Owned; allocated by the constructor, freed by the destructor.
    ProcessBlock* block = nullptr;
    std::atomic<int32_t> bufferIndex{0};
    efsw_watcher watcher = nullptr;
    // The file that path links to, when path is a symbolic link: saves through the link change
    // that file, in its own folder. Written before the watcher starts, read by its thread.
    std::string linkTarget;
    // Guarded by engineMutex; hasPendingScript mirrors whether it is non-empty, so that the
    // audio thread checks it without the lock.
    std::string pendingScript;
    std::atomic<bool> hasPendingScript{false};
    std::atomic<bool> consentRequested{false};
    std::atomic<bool> consentGranted{false};

    // User-interface thread.
    Scriblet();
    // User-interface thread, after the audio thread has stopped calling process.
    ~Scriblet() override;
    // Audio thread, once per frame.
    void process(const ProcessArgs& args) override;
    // User-interface thread. Restarts the current script text with a fresh engine.
    void onReset() override;
    // User-interface thread. {"path", "script"}; a new object owned by the caller.
    json_t* dataToJson() override;
    // User-interface thread. Borrows rootJ.
    void dataFromJson(json_t* rootJ) override;

    // User-interface thread. Makes path the script file, starts it and watches it.
    void setPath(std::string path);
    // Any thread not holding engineMutex. Reads the file at path and starts its text.
    void loadPath();
    // Any thread not holding engineMutex. Stops the running engine and starts script.
    void setScript(std::string script);
    // Watcher thread. Reloads when the script file itself changed.
    static void watchCallback(efsw_watcher watcher, efsw_watchid watchid, const char* dir,
                              const char* filename, enum efsw_action action,
                              const char* oldFilename, void* param);

    // Any thread not holding engineMutex. Whole copies of the guarded texts.
    std::string scriptCopy();
    std::string messageCopy();
    // Any thread not holding engineMutex. Replaces message.
    void setMessage(const std::string& text);
    // User-interface thread; never waits. Copies engineName and message when the lock is free
    // and returns true; returns false (leaving both alone) while the engine holds it.
    bool tryCopyDisplayTexts(std::string& engineNameOut, std::string& messageOut);

    // The script file commands of the context menu, on the user-interface thread.
    void appendContextMenu(norvo::ui::Menu* menu);
    bool doesPathExist();
    std::string getEditorPath();
    void newScriptDialog();
    void loadScriptDialog();
    void saveScriptDialog();
    void editScript();

    // User-interface thread. True when a script was given but does not run: no engine for its
    // extension, one that refused it or could not start it, or one stopped by failure; reason
    // is then the module's message.
    bool failedToRun(std::string& reason) override;

private:
    // Whether block came from allocateBlock's own mapping rather than new.
    bool blockMapped = false;
    // Where block starts in its mapping.
    size_t blockOffset = 0;
    ProcessBlock* allocateBlock();
    void freeBlock();
    void setPathField(const std::string& newPath);
    void startPendingScript();
    // Audio thread. The per-frame work of process, and its rare paths kept out of line.
    __attribute__((always_inline)) inline void processFrame(const ProcessArgs& args);
    __attribute__((noinline)) void startPendingScriptAndProcess(const ProcessArgs& args);
    __attribute__((noinline)) void stepEngineAndPlay(const ProcessArgs& args);
    // With engineMutex held. The body of setScript.
    void replaceScript(std::string script);
    // Audio thread, on engine-step frames without an engine: outputs and lights to 0.
    __attribute__((noinline)) void silence();
    // One engine step under engineMutex; false when the engine failed and was stopped.
    bool stepEngine(const ProcessArgs& args);
};

#pragma once
// The Scriblet module: six inputs, knobs and switches go to a script; six outputs and twelve
// RGB lights come back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <norvo/engine.hpp>
#include <norvo/plugin.hpp>

#include "FrameExchange.hpp"
#include "PanelLabels.hpp"
#include "ScriptDocument.hpp"
#include "ScriptEngine.hpp"
#include "ScriptErrors.hpp"
#include "ScriptHandover.hpp"
#include "ScriptStart.hpp"
#include "ScriptWatcher.hpp"
#include "StartRunner.hpp"

// The host's record of this plug-in, set by init.
extern norvo::plugin::Plugin* pluginInstance;

struct Scriblet : norvo::engine::Module, EngineHost, private StartTexts {
    enum ParamId { KNOB_PARAM = 0, SWITCH_PARAM = ROW_COUNT, PARAM_COUNT = 2 * ROW_COUNT };
    enum LightId { ROW_LIGHT = 0, SWITCH_LIGHT = 3 * ROW_COUNT, LIGHT_COUNT = 6 * ROW_COUNT };

    // The lock of the texts, held for copies and swaps, never for long, never while an engine
    // compiles, starts or is destroyed; off the thread that steps, the playing engine is read
    // under it. The thread that steps the module never takes it.
    std::mutex engineMutex;

private:
    // Starts, their hand-over and the retirement of old engines; then the exchange of frames
    // with the playing engine, which uses the runner's hand-over (and goes first).
    StartRunner runner;
    FrameExchange exchange;
    // The path, the texts, consent, the message, the engine's name and the history. The
    // path's writes, the texts, the message and the engine's name are under engineMutex:
    // written only by setPath (the path), when a start's texts are taken, by setMessage; the
    // playing engine's display reaches the message through the document's display slot.
    ScriptDocument document;
    // Watches the script's file while it came from one: its reloads start the new text.
    ScriptWatcher watcher;
    // The errors that the running scripts raised, until the host takes them.
    ScriptErrorQueue scriptErrors;
    // What the playing script says about its panel: written at the switch, under engineMutex,
    // which moves labelsSerial on so that the panel's thread takes a copy.
    ScriptLabels labels;
    std::atomic<uint32_t> labelsSerial{0};
    // User-interface thread: the jacks' names as the panel shows them, from the last copy.
    PanelLabels panelLabels;
    // The lines of the scripts' messages (MESSAGE_* in the tag), until the user-interface
    // thread writes them to the host's log and keeps them in the history.
    typedef BoundedTextQueue<512, 512> MessageQueue;
    MessageQueue messages;

public:
    // The most lines that messageHistoryCopy gives.
    static constexpr size_t MESSAGE_HISTORY_LINES = ScriptDocument::HISTORY_LINES;

    // User-interface thread.
    Scriblet();
    // User-interface thread, after the audio thread has stopped calling process.
    ~Scriblet() override;
    // Audio thread, once per frame.
    void process(const ProcessArgs& args) override;
    // User-interface thread, once per panel frame. Destroys an engine that failed its step.
    void step() override;
    // User-interface thread. Restarts the current script text with a fresh engine.
    void onReset() override;
    // User-interface thread, audio stopped. Restarts the current script at the host's new rate.
    void onSampleRateChange() override;
    // User-interface thread. {"path", "script"}; a new object owned by the caller.
    json_t* dataToJson() override;
    // User-interface thread. Borrows rootJ.
    void dataFromJson(json_t* rootJ) override;

    // User-interface thread. Makes path the script file, starts it and watches it.
    void setPath(std::string path);
    // Any thread but the audio thread. Reads the file at path and starts its text; false, with
    // problem (when given) saying why, when the file was not read and the script plays on.
    bool loadPath(std::string* problem = nullptr);
    // Any thread but the audio thread, not holding engineMutex, outside an engine's call.
    // Starts script in place of the running one; returns once the module plays it (or has
    // failed to start it). Where it would wait for its own thread it logs why and returns.
    void setScript(std::string script);
    // User-interface thread, once the user has agreed: starts the script kept in the patch.
    void startConsentedScript();
    // The playing engine, on the thread that steps it (and before the first switch, the engine
    // of a test that runs on the module's block).
    ProcessBlock* engineBlock() override;
    void engineDisplay(const char* text, size_t length, bool toLog) override;
    void engineReportError(const char* text) override;
    void engineSetFrameDivider(int32_t divider) override;
    // Any thread; never waits, never allocates: into messages and the count of scriptErrors.
    void engineMessage(uint8_t kind, const char* text, size_t length) override;
    void engineCountErrors(size_t count) override;
    bool engineAbandoned() const override { return closing.load(std::memory_order_acquire); }

    // What the tests see of the exchange with the engine, on a thread that may read it (the
    // one that steps the module, or any while nothing steps). Owned by the module.
    ScriptEngine* playingEngine() const { return exchange.playingEngine(); }
    const ProcessBlock& playingBlock() const { return *exchange.playingBlock(); }
    int32_t stepDivider() const { return exchange.stepDivider(); }
    int32_t blockIndex() const { return exchange.blockIndex(); }
    int32_t framesSinceStep() const { return exchange.framesSinceStep(); }
    // The lock of the module's texts, for tests that hold it as another thread would.
    std::mutex& textsMutex() override { return engineMutex; }

    // User-interface thread. Whether the script's file is watched.
    bool isWatching() const { return watcher.isWatching(); }
    // User-interface thread. The jacks' names as the panel shows them, from the last copy of
    // the playing script's labels; the module owns them.
    const PanelLabels& panelLabelsShown() const { return panelLabels; }

    // Any thread not holding engineMutex. Whole copies of the guarded texts.
    std::string scriptCopy();
    std::string messageCopy();
    std::string pendingScriptCopy();
    std::string engineNameCopy();
    // The user-interface thread (the only one that sets it), or any thread while setPath
    // cannot run. A copy of the script file's path, empty for none.
    std::string pathCopy() const { return document.path(); }
    // Any thread. Whether the script kept in the patch waits for the user's answer, and
    // whether the user agreed to run it.
    bool isConsentRequested() const { return document.consentRequested(); }
    bool isConsentGranted() const { return document.consentGranted(); }
    // User-interface thread. The user's answer to the request: a yes lets
    // startConsentedScript run the kept text.
    void answerConsent(bool granted) { document.answerConsent(granted); }
    // User-interface thread. Asks the user again (the panel asks on its next frame).
    void requestConsent() { document.requestConsent(); }
    // Any thread not holding engineMutex. Replaces message.
    void setMessage(const std::string& text);
    // By the playing engine's display on whichever thread steps it; never allocates, never
    // waits. Replaces message from the next copy on.
    void showDisplayed(const char* text, size_t length);
    // User-interface thread; never waits. Copies engineName and message when the lock is free
    // and returns true; returns false (leaving both alone) while the engine holds it.
    bool tryCopyDisplayTexts(std::string& engineNameOut, std::string& messageOut);

    // User-interface thread. True when a script was given but does not run: a file that was
    // not read (missing, no engine for its extension, not a regular file, too large,
    // unreadable) with no kept copy waiting for consent, an engine that refused the script or
    // could not start it, or one stopped by failure; reason is then the module's message.
    bool failedToRun(std::string& reason) override;
    // User-interface thread, whenever the user presses switch row.
    void notePress(int row);
    // User-interface thread. The playing engine's latency from an input to an output, in frames.
    int getLatencyFrames() override;
    // User-interface thread. Periods that a script in its own process had not finished in time,
    // over every script that this module played.
    uint64_t getLatePeriods() override;
    // User-interface thread. The errors of scriptErrors.
    size_t takeScriptErrors(std::vector<std::string>& errors) override;
    // User-interface thread. A copy of the script's latest messages (its prints, Csound's
    // warnings and errors), oldest first, at most MESSAGE_HISTORY_LINES (500).
    std::vector<std::string> messageHistoryCopy();
    // User-interface thread. How many lines the history has taken in so far, so that a view
    // copies it again only once it has changed.
    uint64_t messageHistoryAdded();
    // User-interface thread; cheap when nothing waits. Writes the lines in messages to the
    // host's log, naming the script at scriptPath (the module's path when null), and keeps
    // all but the chatter in the history.
    void drainMessages(const std::string* scriptPath = nullptr);
    // Any thread. From now on the calling thread is the module's user-interface thread (at
    // first, the one that made the module), as a host that moves its interface would say.
    void declareUserInterfaceThread();
    // Any thread. Whether the calling thread is the module's user-interface thread.
    bool isUserInterfaceThread() const;

private:
    // User-interface thread; never waits. Takes the labels of the script that plays now into
    // the knobs' and switches' quantities and panelLabels once the lock is free.
    void takeLabels();
    // The thread that the interface's entry points expect, checked in debug builds.
    std::atomic<pthread_t> userInterfaceThread{pthread_self()};
    void setPathField(const std::string& newPath);
    // Any thread. The file's text when an engine exists for its name and readScriptFile reads
    // it; otherwise nothing is read and problem says why.
    static ScriptRead readPathFile(const std::string& file, std::string& text,
                                   std::string& problem);
    // Why no engine runs the file name (its last component).
    static std::string noEngineMessage(const std::string& name);
    // Why nothing plays for a file read as text: empty when there is a text, or a message.
    static std::string emptyFileMessage(const std::string& file, const std::string& text);

    // Any thread. True, after logging why, when a start asked for here would wait for this
    // very thread; debug builds stop there.
    bool startWouldWaitForItself(const char* what);
    // Set first thing by the destructor: a start that waits for a process gives up.
    std::atomic<bool> closing{false};
    // The folder where a confined script may write: one per script name, in the user folder.
    std::string sandboxFolder() const;
    // With the start lock held: a start of text (empty: nothing plays, emptyMessage says why).
    StartRunner::Request startRequest(std::string text, std::string emptyMessage = std::string());
    // Off the audio thread: destroys an engine whose step failed, and logs it.
    void destroyFailedEngine();
    // StartTexts: the starting thread, engineMutex held.
    bool keepPlaying(PreparedStart& start, ScriptEngine* playing) override;
    void takeTexts(PreparedStart& start) override;

    // Any thread but the audio thread. Starts a text just read from the file, watching the
    // files it includes; a reload keeps the playing script when the text does not compile.
    void startFileText(const std::string& text, bool reload,
                       const std::string& problem = std::string());
};

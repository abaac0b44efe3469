#pragma once
// The Scriblet module: six inputs, knobs and switches go to a script; six outputs and twelve
// RGB lights come back.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <norvo/engine.hpp>
#include <norvo/plugin.hpp>

#include "PanelLabels.hpp"
#include "ScriptEngine.hpp"
#include "ScriptErrors.hpp"
#include "ScriptHandover.hpp"
#include "ScriptStart.hpp"
#include "ScriptWatcher.hpp"

namespace norvo::ui {
struct Menu;
}

// The host's record of this plug-in, set by init.
extern norvo::plugin::Plugin* pluginInstance;

struct Scriblet : norvo::engine::Module, EngineHost {
    enum ParamId { KNOB_PARAM = 0, SWITCH_PARAM = ROW_COUNT, PARAM_COUNT = 2 * ROW_COUNT };
    enum LightId { ROW_LIGHT = 0, SWITCH_LIGHT = 3 * ROW_COUNT, LIGHT_COUNT = 6 * ROW_COUNT };

    // Written under engineMutex (at the switch, by setMessage, and from the playing engine's
    // display through displayed). Read it through messageCopy or tryCopyDisplayTexts.
    std::string message;
    // Written only by setPath on the user-interface thread, under engineMutex, while no reload
    // runs; other threads read it under the lock or while setPath cannot run.
    std::string path;
    // The text that plays, or that failed to start (null or empty for none). Immutable once
    // made: readers copy the pointer under engineMutex and the text outside it, so that a
    // copy of a large script never holds the lock. Replaced only at the switch, by a swap.
    std::shared_ptr<const std::string> script;
    // Written only at the switch, under engineMutex.
    std::string engineName;
    // Held for each engine step, for the switch and for copies of the texts: never for long,
    // never while an engine compiles, starts or is destroyed.
    std::mutex engineMutex;
    // The fields from here to the hand-over are read at every frame, and share one cache line:
    // a patch of many modules touches one line of each module a frame instead of three.
    // The playing engine. Replaced only under engineMutex; the audio thread peeks at it without.
    alignas(64) std::atomic<ScriptEngine*> scriptEngine{nullptr};
    std::atomic<int32_t> frameCounter{0};
    std::atomic<int32_t> frameDivider{32};
    // The playing engine's block: one of the two that the module owns, allocated by the
    // constructor and freed by the destructor. Swapped with spareBlock at the switch.
    ProcessBlock* block = nullptr;
    std::atomic<int32_t> bufferIndex{0};

private:
    // The hand-over between the starting thread and the audio thread.
    ScriptHandover handover;

public:
    // Watches the script's file while it came from one: its reloads start the new text.
    ScriptWatcher watcher;
    // Guarded by engineMutex, immutable as script is.
    std::shared_ptr<const std::string> pendingScript;
    std::atomic<bool> consentRequested{false};
    std::atomic<bool> consentGranted{false};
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
    // The most lines that messageHistoryCopy gives.
    static constexpr size_t MESSAGE_HISTORY_LINES = 500;
    // One bit per switch pressed since the playing engine's last step: a press released before
    // the next step still reaches the script for one step.
    std::atomic<uint32_t> pressedSwitches{0};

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
    // The playing engine, on the thread that steps it with engineMutex held (and before the
    // first switch, the engine of a test that runs on the module's block).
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
    ScriptEngine* playingEngine() const { return scriptEngine.load(std::memory_order_acquire); }
    const ProcessBlock& playingBlock() const { return *block; }
    int32_t stepDivider() const { return frameDivider.load(std::memory_order_relaxed); }
    int32_t blockIndex() const { return bufferIndex.load(std::memory_order_relaxed); }
    int32_t framesSinceStep() const { return frameCounter.load(std::memory_order_relaxed); }
    // The lock of the module's texts, for tests that hold it as another thread would.
    std::mutex& textsMutex() { return engineMutex; }

    // User-interface thread. Whether the script's file is watched.
    bool isWatching() const { return watcher.isWatching(); }

    // Any thread not holding engineMutex. Whole copies of the guarded texts.
    std::string scriptCopy();
    std::string messageCopy();
    std::string pendingScriptCopy();
    // Any thread not holding engineMutex. Replaces message.
    void setMessage(const std::string& text);
    // With engineMutex held, by the playing engine's display on whichever thread steps it;
    // never allocates. Replaces message from the next copy on.
    void showDisplayed(const char* text, size_t length);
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
    // The block that the next start prepares in.
    ProcessBlock* spareBlock = nullptr;
    static ProcessBlock* allocateBlock();
    static void freeBlock(ProcessBlock* block);
    void setPathField(const std::string& newPath);
    // Any thread. The file's text when an engine exists for its name and readScriptFile reads
    // it; otherwise nothing is read and problem says why.
    static ScriptRead readPathFile(const std::string& file, std::string& text,
                                   std::string& problem);
    // Why no engine runs the file name (its last component).
    static std::string noEngineMessage(const std::string& name);
    // Why nothing plays for a file read as text: empty when there is a text, or a message.
    static std::string emptyFileMessage(const std::string& file, const std::string& text);
    // The user-interface thread. How the last setPath read its file, and why it was not read
    // (empty when it was).
    ScriptRead pathRead = ScriptRead::TEXT;
    std::string pathProblem;
    // The user-interface thread. The latest lines that drainMessages kept, oldest first.
    std::deque<std::string> messageHistory;
    uint64_t messageHistoryTaken = 0;

    // Starting a script (ScriptStart.cpp). One start at a time: startMutex is held by the
    // thread that starts, from the preparation to the retirement of the old engine; the
    // audio thread never takes it.
    std::mutex startMutex;
    // Under engineMutex: the playing engine's latest text, not yet moved into message.
    char displayed[DISPLAY_TEXT_BYTES] = {};
    size_t displayedLength = 0;
    bool displayedFresh = false;
    // With engineMutex held, off the audio thread: message with the latest display in it.
    const std::string& currentMessage();
    // Under engineMutex, in the hand-over frames: the frame that the playing engine plays.
    float playingFrame[ROW_COUNT] = {};
    // Under engineMutex. Set by the destructor: the audio thread has stopped, so a start
    // switches at once.
    bool audioStopped = false;
    // Any thread. True, after logging why, when a start asked for here would wait for this
    // very thread; debug builds stop there.
    bool startWouldWaitForItself(const char* what);
    // Threads that wait for engineMutex through lockAheadOfSteps.
    std::atomic<int> lockWanted{0};
    // Off the audio thread: engineMutex, taken ahead of a thread that steps the module offline,
    // which holds it for nearly all of each step while it waits for a helper and would take it
    // again before a waiting thread woke.
    std::unique_lock<std::mutex> lockAheadOfSteps();
    // The thread that steps, before it takes engineMutex: offline, it lets a thread that waits
    // for the lock through lockAheadOfSteps have it first. The audio thread never waits.
    void giveWayToWaitingLock() {
        if (__builtin_expect(lockWanted.load(std::memory_order_relaxed) != 0, 0) &&
            !norvo::engine::isAudioRunning())
            while (lockWanted.load(std::memory_order_acquire) != 0)
                std::this_thread::yield();
    }
    // Set first thing by the destructor: a start that waits for a process gives up.
    std::atomic<bool> closing{false};
    // The late periods of the engines that the module let go.
    std::atomic<uint64_t> retiredLatePeriods{0};
    // An engine whose step failed on the audio thread, left for another thread to destroy.
    std::atomic<ScriptEngine*> failedEngine{nullptr};

    // What a start is asked to do.
    struct StartRequest {
        std::string text;
        // The message when text is empty: why nothing plays.
        std::string emptyMessage;
        // A consented patch script: the switch empties pendingScript.
        bool fromPendingScript = false;
        // A reload of the file that plays: a text that does not compile leaves the last one
        // that did playing.
        bool keepPlayingOnFailure = false;
        // A script from a patch, which runs in a sandbox.
        bool confined = false;
    };
    // The folder where a confined script may write: one per script name, in the user folder.
    std::string sandboxFolder() const;
    // With startMutex held.
    void startScript(StartRequest request);
    ScriptStart* prepareStart(StartRequest request);
    // With engineMutex held: whether start failed to compile while a script plays that
    // should go on; then takes start's text and message and leaves the playing engine.
    bool keepPlaying(ScriptStart* start);
    void runFirstStep(ScriptStart* start);
    ScriptStart* handOver(ScriptStart* start);
    // With engineMutex held: the record that the switch left, for the starting thread.
    ScriptStart* takeRetired();
    void waitForSwitch();
    void retire(ScriptStart* old);
    void destroyFailedEngine();
    // Off the audio thread: destroys an engine whose last words are not shown, keeping count of
    // its late periods.
    void deleteQuietly(ScriptEngine* engine);
    // With engineMutex held. Makes start the playing one and keeps the old one in its record;
    // fades the old engine out when fade is set and it was playing.
    void switchTo(ScriptStart* start, bool fade, float sampleRate);
    // With engineMutex held, off the audio thread: completes the hand-over at once.
    void completeHandover();

    // Audio thread. The per-frame work of process, outside the hand-over and in it.
    inline void processFrame(const ProcessArgs& args);
    void processHandoverFrame(const ProcessArgs& args);
    void stepEngineAndPlay(const ProcessArgs& args);
    // Audio thread, on engine-step frames without an engine: outputs and lights to 0.
    void silence();
    // One engine step under engineMutex; false when the engine failed and was stopped.
    bool stepEngine(const ProcessArgs& args);
    // With engineMutex held, or on the starting thread before the switch. One step of engine
    // on block with the panel's values; knobsGiven gets the knob values it was given. False
    // when the step failed.
    bool stepWith(ScriptEngine* engine, ProcessBlock* block, float sampleRate, float sampleTime,
                  float* knobsGiven, uint32_t pressed = 0);
    // The starting thread. The panel's values and the host's rate into a start's block, as
    // its run and first step see them; knobsGiven gets the knob values.
    void fillForStart(ProcessBlock* block, float* knobsGiven);
    // With engineMutex held, inside the step that handover.beginStep opened: one step of the
    // playing engine in its block, moving knobs and copying lights; false when it failed and
    // was stopped. stepEngine, which runs it every period (once a frame at ksmps 1), takes the
    // inline copy; the hand-over frames call stepPlaying.
    bool stepPlaying(ScriptEngine* engine, const ProcessArgs& args);
    inline bool stepPlayingInline(ScriptEngine* engine, const ProcessArgs& args);
    // With engineMutex held, in the hand-over frames: this frame's inputs into slot index of
    // b. True when that filled the block (index back to 0); otherwise index moves on and frame
    // gets the outputs that play now.
    bool collectHandoverFrame(ProcessBlock* b, int32_t& index, float* frame);
    // Sets every knob whose value in now differs from the one in before.
    void moveChangedKnobs(const float* now, const float* before);
    // With engineMutex held, on the audio thread: the playing engine failed its step.
    void stopFailedEngine(ScriptEngine* engine);
    // With engineMutex held, in the hand-over frames. One frame of the playing engine and of
    // the fading one; the outputs play their mix.
    bool advancePlaying(const ProcessArgs& args);
    void advanceFading(const ProcessArgs& args);
    void copyLights(const ProcessBlock* b);

    // Any thread but the audio thread. Starts a text just read from the file, watching the
    // files it includes; a reload keeps the playing script when the text does not compile.
    void startFileText(const std::string& text, bool reload,
                       const std::string& problem = std::string());
};

#pragma once
// The interface between the module and its script engines, the block they share, and the
// registry of engines by file extension.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>

static const int ROW_COUNT = 6;
static const int BUFFER_CAPACITY = 4096;
// The longest text that a playing engine's display keeps, with its terminating zero.
static const int DISPLAY_TEXT_BYTES = 4096;

struct ScriptLabels;

// The samples and control values of one engine step. One per module, allocated once.
struct ProcessBlock {
    float sampleRate = 0.f;
    float sampleTime = 0.f;
    int32_t bufferSize = 1;
    float inputs[ROW_COUNT][BUFFER_CAPACITY] = {};
    float outputs[ROW_COUNT][BUFFER_CAPACITY] = {};
    float knobs[ROW_COUNT] = {};
    bool switches[ROW_COUNT] = {};
    float lights[ROW_COUNT][3] = {};
    float switchLights[ROW_COUNT][3] = {};
};

// Whether an engine's step moved a knob: the value that it left differs bit for bit from the
// one that it was given. A NaN that the panel gave is no move, so that reporting it would not
// put it back over whatever the user has turned the knob to since. The module and the helper
// both decide with it.
inline bool knobMoved(float now, float given) {
    return std::memcmp(&now, &given, sizeof(float)) != 0;
}

// The block's frame count. The thread that steps the module owns the playing engine's block,
// and the starting thread the spare one, so a plain field does.
inline int32_t blockBufferSize(const ProcessBlock* b) {
    return b->bufferSize;
}
inline void setBlockBufferSize(ProcessBlock* b, int32_t size) {
    b->bufferSize = size;
}

// The preparing thread, between starts, on the module's spare block, which no engine plays.
// Puts the block back in its reset state: no rates, a one-frame buffer,
// every value zero.
void resetProcessBlock(ProcessBlock* block);

// What one line of an engine's messages is, for the host's log and the module's history.
enum MessageKind : uint8_t {
    // Csound's progress chatter: the log only.
    MESSAGE_CHATTER = 0,
    // The script's own print, or a warning: the log and the history.
    MESSAGE_SHOWN = 1,
    // An error of the script's, on one line: the log and the history.
    MESSAGE_ERROR = 2,
};
// Added to a line's kind when the host's log holds it already (a helper's line, logged as it
// came), so that the module only keeps it in its history.
static const uint8_t MESSAGE_LOGGED = 0x80;

// What an engine asks of whoever runs it: the module while the engine plays, the start that
// prepares it (and later carries it out), or the helper process that runs it apart. Each call
// comes from inside the engine's run, process or destructor, on the thread that makes it.
struct EngineHost {
    // The engine's block, valid while the engine is with this host; not owned.
    virtual ProcessBlock* engineBlock() = 0;
    // Shows text (length bytes, not terminated) in place of the engine's last words; while the
    // engine plays it never allocates. A start also writes it to the host's log when toLog.
    virtual void engineDisplay(const char* text, size_t length, bool toLog) = 0;
    // Counts an error that the script raised while it runs and hands it once to the host;
    // never allocates.
    virtual void engineReportError(const char* text) = 0;
    // Any thread on which the engine's code runs (Csound's worker threads too); never waits,
    // never allocates. One line of the engine's messages (length bytes, not terminated, no
    // line break) for the host's log and, but for chatter, the module's history.
    virtual void engineMessage(uint8_t kind, const char* text, size_t length) {
        (void)kind, (void)text, (void)length;
    }
    // As engineReportError, for errors whose text was lost on the way: counted only.
    virtual void engineCountErrors(size_t count) { (void)count; }
    // Engine steps happen every divider frames from the engine's start on (1 or more).
    virtual void engineSetFrameDivider(int32_t divider) = 0;
    // Whether the engine is being started (its run and first step), when its chatter goes to
    // the host's log through engineLog.
    virtual bool engineStarting() const { return false; }
    virtual void engineLog(const char* text) { (void)text; }
    // Any thread. Whether whoever runs the engine is going away (the module is being
    // destroyed): a start that waits for a process of its own gives up at once.
    virtual bool engineAbandoned() const { return false; }
    // Any thread. Who takes the script's messages and errors for good: the module that owns a
    // start, whichever record holds the engine meanwhile. Not owned.
    virtual EngineHost* engineMessageSink() { return this; }

protected:
    ~EngineHost() = default;
};

// An engine is started off the audio thread: run and its first step are called on the thread
// that prepares the start, with no lock held and no other thread touching the engine. From
// the switch on, its steps (also those of its fade-out) are called on the thread that calls
// the module's process, the audio thread, which owns the engine while it plays and takes no
// lock for it; other threads call it only as the functions below allow, under the module's
// texts' lock. It is destroyed off the audio thread once the module has let it go.
struct ScriptEngine {
    // Set before run, and moved to the module at the switch and back to the start's record
    // when the module lets the engine go; not owned.
    EngineHost* host = nullptr;

    // Off the audio thread, detached from the module.
    virtual ~ScriptEngine() {}
    // The preparing thread, once after a successful run. The engine's display name.
    virtual std::string getEngineName() = 0;
    // The preparing thread; called once. False when the engine is not to be kept (its message
    // says why); an engine that is kept but refused the script says so through failed().
    virtual bool run(const std::string& path, const std::string& script) = 0;
    // The preparing thread for the first step, then the thread that steps the module: one
    // engine step on the block. False when the step failed: the module lets the engine go.
    virtual bool process() = 0;

    // Only inside run, process or the destructor. Replaces the message of the start (shown
    // from the switch on), of the module while the engine plays, or of nothing once it is let go.
    // While the engine plays it never allocates: the text, cut to its first
    // DISPLAY_TEXT_BYTES - 1 bytes, waits in a fixed slot for the next thread that shows it.
    void display(const std::string& message);
    void display(const char* message);
    // Only inside run or process. Values of 0 or less are stored as 1.
    void setFrameDivider(int frameDivider);
    // Only inside run or process. Clamped into 1..BUFFER_CAPACITY.
    void setBufferSize(int bufferSize);
    // Only inside run or process. The engine's block, one of the module's two, valid for the
    // module's lifetime; not owned.
    ProcessBlock* getProcessBlock();
    // Only inside run or process, on whichever thread calls them; never allocates. An error
    // that the script raised while it runs (an error of a compile or start is not one):
    // counted and handed once to the host through Module::takeScriptErrors. The message is
    // left alone; the engine displays the error as well when it should show.
    void reportError(const char* text);
    // Only inside run, process or the destructor. Shows the text (length bytes) as display
    // does, without writing a start's message to the host's log: it went there as a line.
    void displayOnly(const char* text, size_t length);
    // Any thread on which the engine's code runs; never allocates. Each line of text (length
    // bytes, lines broken at '\n', blank ones left out) to the host as a line of kind.
    void messageLines(uint8_t kind, const char* text, size_t length);
    // Only inside run or process; never allocates. Errors whose text was lost: counted only.
    void countLostErrors(size_t count);
    // Only inside run, process or the destructor. Whether the engine is being started.
    bool starting() const { return host && host->engineStarting(); }
    // The preparing thread after run, or any thread, with the module's texts' lock held, while
    // the module plays the engine (beside its steps). True once the engine has failed: it
    // performs nothing more, since its script did not compile, was refused or did not start,
    // or the engine stopped for good.
    virtual bool failed() const { return false; }
    // The thread that steps the engine, or any thread with the texts' lock held while it plays.
    // The frames from an input sample to the output that it reaches first; 0 when unknown.
    virtual int latencyFrames() const { return 0; }
    // Any thread but the audio thread, with the texts' lock held; never allocates, beside the
    // engine's steps. Hands over the
    // errors that the engine keeps for a thread of its own to report.
    virtual void deliverErrors() {}
    // Any thread. Periods whose outputs were not ready in time and played as silence.
    virtual uint64_t latePeriods() const { return 0; }
    // The preparing thread after run. What the script says about its panel (ScriptLabels.hpp),
    // owned by the engine; null for an engine whose scripts say nothing.
    virtual const ScriptLabels* scriptLabels() const { return nullptr; }
};

// Makes engines of one type. Created once at load time and never destroyed.
struct ScriptEngineFactory {
    // Any thread. A new engine owned by the caller.
    virtual ScriptEngine* createScriptEngine() = 0;
    // Any thread but the audio thread. A new engine, owned by the caller, that runs its script
    // in a sandbox writing only in writableFolder; null when this type of engine cannot.
    virtual ScriptEngine* createConfinedScriptEngine(const std::string& writableFolder) {
        (void)writableFolder;
        return nullptr;
    }
};

// Engines by extension (the text after a file name's last dot, compared byte for byte).
// Written only while the plug-in loads, read-only afterwards.
extern std::map<std::string, ScriptEngineFactory*> scriptEngineFactories;

// Any thread. A new engine for the extension, owned by the caller, or null when none is
// registered.
ScriptEngine* createScriptEngine(const std::string& extension);
// Any thread but the audio thread. The same, confined to a sandbox that writes only in
// writableFolder; null when none is registered or the extension's engine cannot be confined.
ScriptEngine* createConfinedScriptEngine(const std::string& extension,
                                         const std::string& writableFolder);

// Any thread. Whether an engine is registered for the extension.
bool hasScriptEngine(const std::string& extension);

#pragma once
// Starts of a script, one at a time: the preparation of a fresh engine off the audio thread,
// its hand-over to the frame exchange (ScriptHandover's table) and the retirement of the old
// engine. Owns the start lock, the hand-over, the record of the engine on its way out, and the
// count of the late periods of the engines it retired.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "FrameExchange.hpp"
#include "ScriptHandover.hpp"
#include "ScriptStart.hpp"

// What the module does with a start's texts, on the starting thread with textsMutex held.
struct StartTexts {
    virtual std::mutex& textsMutex() = 0;
    // Whether start failed to start while a script plays (playing, not failed) that should go
    // on; then takes start's text and message, and the playing engine stays.
    virtual bool keepPlaying(PreparedStart& start, ScriptEngine* playing) = 0;
    // Start's texts become the module's; start keeps the old ones, freed with it.
    virtual void takeTexts(PreparedStart& start) = 0;

protected:
    ~StartTexts() = default;
};

class StartRunner {
public:
    // What a start is asked to do.
    struct Request {
        std::string text;
        // The message when text is empty: why nothing plays.
        std::string emptyMessage;
        // The script's path, and the extension that chooses its engine (never the text).
        std::string path;
        std::string extension;
        // Why no engine runs the path, when none is registered for its extension.
        std::string noEngineMessage;
        // A consented patch script: the texts' hand-over empties pendingScript.
        bool fromPendingScript = false;
        // A reload of the file that plays: a text that does not compile leaves the last one
        // that did playing.
        bool keepPlayingOnFailure = false;
        // Runs in a sandbox that writes only in sandboxFolder.
        bool confined = false;
        std::string sandboxFolder;
    };

    // The module's constructor. Not owned: the exchange, the module (as its engines' host,
    // whose messages and errors a start's engine reaches) and its texts.
    StartRunner(FrameExchange& exchange, EngineHost& module, StartTexts& texts);

    // Any thread but the audio thread: the lock that makes starts one at a time, held around
    // run (and whatever the caller reads for the start).
    std::unique_lock<std::mutex> lockStarts() { return std::unique_lock<std::mutex>(startMutex); }
    // The starting thread, lockStarts held, no other lock of the module's: prepares request,
    // hands it over and returns once the module plays it (or has failed to start it), the old
    // engine destroyed.
    void run(Request request);
    // Any thread. Why a start asked for here would wait for this very thread, or null.
    const char* whyStartWouldWaitForItself() const;
    // Any thread. Whether this thread runs a start now, or takes an engine step now.
    bool isStartingThread() const { return machine.isStartingThread(); }
    bool isInsideStep() const { return machine.isInsideStep(); }
    // The user-interface thread, the audio thread stopped for good (the module's destructor):
    // later starts switch on their own thread.
    void noteAudioStopped() { audioStopped.store(true, std::memory_order_release); }
    // Off the audio thread: destroys an engine that the module let go, keeping count of its
    // late periods; what it says on its way out is not shown.
    void deleteQuietly(ScriptEngine* engine);
    // Any thread. The late periods of the engines retired so far.
    uint64_t retiredLatePeriods() const { return latePeriods.load(std::memory_order_relaxed); }
    // The module's constructor, for the exchange: the hand-over and the leaving record.
    ScriptHandover& handover() { return machine; }
    LeavingEngine& leavingEngine() { return leaving; }

private:
    FrameExchange& exchange;
    EngineHost& module;
    StartTexts& texts;
    std::mutex startMutex;
    ScriptHandover machine;
    LeavingEngine leaving;
    std::atomic<bool> audioStopped{false};
    std::atomic<uint64_t> latePeriods{0};
    // The starting thread: numbers the starts, so that a display tells its engine apart.
    uint32_t startsMade = 0;

    PreparedStart* prepare(Request request);
    // Runs a fresh engine made for the request and its first step; one that fails either is
    // destroyed, leaving start without an engine.
    void runEngine(PreparedStart& start, ScriptEngine* engine, const std::string& path);
    void runFirstStep(PreparedStart& start);
    // Publishes start and returns once the switch and any fade are over.
    void handOver(PreparedStart& start);
    // No thread steps the module, or it will not take a switch (nothing plays): the starting
    // thread switches itself, unless the stepping thread took the start first.
    bool switchesHere() const;
    void waitForSwitch();
    // The old engine and its block back, after the hand-over's DONE.
    void retire();
};

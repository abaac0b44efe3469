#pragma once
// A scriptable engine for the module's own tests, registered under "tst". Tests set
// TestEngine::config before starting a script; the engine records what it saw.
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Scriblet.hpp"
#include "ScriptEngine.hpp"
#include "temp_files.hpp"

struct TestEngineConfig {
    // run returns false (the engine is not kept) when not 0.
    int runResult = 0;
    // Applied during run when not 0.
    int bufferSize = 0;
    int frameDivider = 0;
    bool setBufferSizeCalled = false;
    bool setFrameDividerCalled = false;
    std::string runMessage;
    // process fails (returns false) on this call (counted from 1), 0 for never.
    int failOnCall = 0;
    // Called on every engine step; by default the outputs echo the inputs.
    std::function<void(ProcessBlock*, int call)> onProcess;
    // Called inside run, after the messages and settings above, when set.
    std::function<void()> onRun;
    // Displayed by the destructor when not empty.
    std::string destructorMessage;
};

struct TestEngine : ScriptEngine {
    static TestEngineConfig config;
    static std::atomic<int> liveEngines;
    static std::atomic<int> processCalls;

    // Any thread. The script texts that run was given, in order.
    static std::vector<std::string> runScripts();
    int calls = 0;

    TestEngine() { ++liveEngines; }
    ~TestEngine() override;
    std::string getEngineName() override { return "Test"; }
    bool run(const std::string& path, const std::string& script) override;
    bool process() override;
};

// Puts TestEngine's configuration and counters back to their defaults.
void resetTestEngine();

using testfiles::TempDir;

// Waits up to timeoutSeconds for predicate to hold, checking often; true when it held.
inline bool waitFor(const std::function<bool()>& predicate, double timeoutSeconds = 5.0) {
    return testfiles::waitFor(predicate, std::chrono::milliseconds(long(timeoutSeconds * 1000)));
}

// Runs work on a thread of its own and waits up to timeoutSeconds for it to return; true when
// it did. Work that never returns ends the whole test program with a message, since its
// thread cannot be joined.
bool finishesWithin(double timeoutSeconds, const std::function<void()>& work);

// Runs frames of process on the calling thread at 48 kHz.
void runFrames(Scriblet& module, int frames);

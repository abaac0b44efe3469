/*
 * Gives the module a script engine that tests steer through one static configuration and observe
 * through static counters and a list of the script texts it ran. A test sets config, starts a
 * script, steps the module with runFrames and checks the results. The counters are atomic and the
 * list has a mutex, but config has no lock, so set it before an engine can read it.
 */
#include "spine_test_engine.hpp"
#include "engine_registration.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

TestEngineConfig TestEngine::config;
std::atomic<int> TestEngine::liveEngines{0};
std::atomic<int> TestEngine::processCalls{0};

namespace {
std::mutex runScriptsMutex;
std::vector<std::string> runScriptsSeen;
} // namespace

std::vector<std::string> TestEngine::runScripts() {
    std::lock_guard<std::mutex> lock(runScriptsMutex);
    return runScriptsSeen;
}

// Registered at load time like a real engine.
__attribute__((constructor)) static void registerTestEngine() {
    addScriptEngine<TestEngine>("tst");
}

bool TestEngine::run(const std::string&, const std::string& script) {
    {
        // The lock ends with this block, so that onRun may call runScripts without deadlock.
        std::lock_guard<std::mutex> lock(runScriptsMutex);
        runScriptsSeen.push_back(script);
    }
    if (config.setBufferSizeCalled) setBufferSize(config.bufferSize);
    if (config.setFrameDividerCalled) setFrameDivider(config.frameDivider);
    if (!config.runMessage.empty()) display(config.runMessage);
    if (config.onRun) config.onRun();
    return config.runResult == 0;
}

TestEngine::~TestEngine() {
    // Displayed before the count drops: once liveEngines shows the engine gone, its message has
    // been passed on.
    if (!config.destructorMessage.empty()) display(config.destructorMessage);
    --liveEngines;
}

bool TestEngine::process() {
    ++calls;
    ++processCalls;
    ProcessBlock* block = getProcessBlock();
    if (config.onProcess) {
        config.onProcess(block, calls);
    } else {
        for (int row = 0; row < ROW_COUNT; ++row)
            for (int i = 0; i < block->bufferSize; ++i)
                block->outputs[row][i] = block->inputs[row][i];
    }
    // calls is already 1 on the first call, so a failOnCall of 0 never matches; with 3, the third
    // call alone returns false, after its outputs were handled.
    return calls != config.failOnCall;
}

// liveEngines is left alone, since it counts engines that may still exist.
void resetTestEngine() {
    TestEngine::config = TestEngineConfig();
    TestEngine::processCalls = 0;
    std::lock_guard<std::mutex> lock(runScriptsMutex);
    runScriptsSeen.clear();
}

void runFrames(Scriblet& module, int frames) {
    norvo::engine::Module::ProcessArgs args;
    args.sampleRate = 48000.f;
    args.sampleTime = 1.f / 48000.f;
    for (int i = 0; i < frames; ++i)
        module.process(args);
}

bool finishesWithin(double timeoutSeconds, const std::function<void()>& work) {
    // The thread shares this flag and has its own copy of work, so it does not depend on this
    // stack frame.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread worker([work, finished] {
        work();
        *finished = true;
    });
    if (waitFor([&] { return finished->load(); }, timeoutSeconds)) {
        worker.join();
        return true;
    }
    worker.detach();
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s: a call that should return at once still waits after %.0f s\n",
                 test ? test->test_suite_name() : "?", test ? test->name() : "?", timeoutSeconds);
    // _Exit skips static destructors, which would otherwise run while the detached thread is still
    // at work.
    std::_Exit(1);
}

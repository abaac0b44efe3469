// The module shared by the audio thread, the user-interface thread and the watcher's thread.
// Run under ThreadSanitizer this shows that the fields read without the lock are safe.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "spine_test_engine.hpp"

namespace {

TEST(ModuleThreads, AudioRunsWhileScriptsAreReplacedReloadedAndSaved) {
    resetTestEngine();
    TestEngine::config.setBufferSizeCalled = true;
    TestEngine::config.bufferSize = 16;
    TestEngine::config.setFrameDividerCalled = true;
    TestEngine::config.frameDivider = 1;
    TestEngine::config.runMessage = "running";
    TempDir dir;
    Scriblet module;
    std::string a = dir.write("a.tst", "a");
    std::string b = dir.write("b.xyz", "b");

    std::atomic<bool> stop{false};
    // As a host says while its audio thread calls process.
    norvo::engine::setAudioRunning(true);
    std::thread audio([&] {
        while (!stop.load())
            runFrames(module, 64);
    });
    std::string engineName, message;
    for (int round = 0; round < 200; ++round) {
        module.setPath(round % 3 == 2 ? b : a);
        dir.write("a.tst", "a" + std::to_string(round)); // the watcher reloads meanwhile
        module.tryCopyDisplayTexts(engineName, message);
        EXPECT_TRUE(message.empty() || message == "running" ||
                    message == "No engine for .xyz extension")
            << message;
        json_t* saved = module.dataToJson();
        json_decref(saved);
        if (round % 10 == 0) {
            json_t* patch =
                json_pack("{s:s, s:s}", "path", dir.file("gone.tst").c_str(), "script", "pending");
            module.dataFromJson(patch);
            json_decref(patch);
            module.answerConsent(true);
        }
        module.onReset();
    }
    stop = true;
    audio.join();
    norvo::engine::setAudioRunning(false);
    module.setPath("");
    EXPECT_EQ(TestEngine::liveEngines.load(), 0);
    EXPECT_LT(module.blockIndex(), BUFFER_CAPACITY);
}

} // namespace

// Scripts that Csound performs on worker threads of its own (-j): their messages reach the
// module's message through the thread that holds the module's lock, while another thread reads
// the message as the panel does. Run under ThreadSanitizer with the concurrency tests.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "CsoundEngine.hpp"
#include "csound_support.hpp"

using csoundtest::document;

namespace {

// Eight voices, each printing its number every period.
const char* const VOICES_ORCHESTRA = R"(
instr 1
  printks "voice %d\n", 0, p4
  chnmix a(0.125), "out1"
endin
)";

std::string voicesScore() {
    std::string score;
    for (int voice = 1; voice <= 8; ++voice)
        score += "i1 0 3600 " + std::to_string(voice) + "\n";
    return score;
}

TEST(CsoundWorkerThreads, MessagesReachTheModuleWithoutARace) {
    for (const char* threads : {"-j 4", "--num-threads=4"}) {
        SCOPED_TRACE(threads);
        csoundtest::EngineDriver driver;
        driver.block()->sampleRate = 48000.f;
        driver.start(document(VOICES_ORCHESTRA, 16, "1", voicesScore(), threads));
        ASSERT_EQ(driver.message().find("could not"), std::string::npos) << driver.message();
        std::atomic<bool> stop{false};
        std::atomic<int> periods{0};
        std::thread audio([&] {
            while (!stop.load()) {
                driver.period();
                ++periods;
            }
        });
        // The panel's reads meanwhile, until the voices have printed for a while.
        const std::regex voice("voice [1-8]\n");
        bool printed = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && (!printed || periods < 3000))
            printed = printed || std::regex_match(driver.message(), voice);
        stop = true;
        audio.join();
        EXPECT_TRUE(printed) << driver.message();
        // Every voice still plays: the messages cost the periods nothing.
        EXPECT_EQ(driver.block()->outputs[0][0], 1.f);
    }
}

} // namespace

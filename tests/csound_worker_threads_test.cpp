// Scripts that ask for Csound's worker threads (-j): their messages reach the module's message
// through the thread that holds the module's lock, while another thread reads the message as
// the panel does. Run under ThreadSanitizer with the concurrency tests. Csound 6.18 can crash
// starting an instance with worker threads, the first of a process too when the machine is
// loaded, so the host's process runs such scripts on one thread; CTest still runs each case in
// a process of its own (one entry per case).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include <norvo/string.hpp>

#include "CsoundEngine.hpp"
#include "CsoundOptions.hpp"
#include "module_drivers.hpp"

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

std::string voicesScript(const std::string& threads) {
    return document(VOICES_ORCHESTRA, 16, "1", voicesScore(), threads);
}

// Performs the script on an audio thread while the test thread reads the message as the panel
// does, until the voices have printed for a while.
void expectVoicesPrintAndPlay(csoundtest::EngineDriver& driver) {
    std::atomic<bool> stop{false};
    std::atomic<int> periods{0};
    std::thread audio([&] {
        while (!stop.load()) {
            driver.period();
            ++periods;
        }
    });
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

class CsoundWorkerThreads : public testing::TestWithParam<const char*> {};

TEST_P(CsoundWorkerThreads, MessagesReachTheModuleWithoutARace) {
    csoundtest::EngineDriver driver;
    driver.block()->sampleRate = 48000.f;
    driver.start(voicesScript(GetParam()));
    ASSERT_EQ(driver.message().find("could not"), std::string::npos) << driver.message();
    expectVoicesPrintAndPlay(driver);
}

INSTANTIATE_TEST_SUITE_P(Options, CsoundWorkerThreads, testing::Values("-j 4", "--num-threads=4"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? std::string("Short") : std::string("Long");
                         });

// In the host's process a script with worker threads runs on one thread and says why, the
// first as well as a reload; only a process that allows it (the helper) starts one with them.
TEST(CsoundWorkerThreadsOnce, AScriptWithWorkerThreadsRunsOnOneThreadInTheHostsProcess) {
    csoundtest::EngineDriver first;
    first.block()->sampleRate = 48000.f;
    first.start(voicesScript("-j 4"));
    EXPECT_EQ(first.message(), norvo::string::f(THREADS_NOT_USED_MESSAGE, "-j 4"));
    first.period();
    csoundtest::EngineDriver second;
    second.block()->sampleRate = 48000.f;
    second.start(voicesScript("-d -j4 -m0"));
    EXPECT_EQ(second.message(), norvo::string::f(THREADS_NOT_USED_MESSAGE, "-j 4"));
    expectVoicesPrintAndPlay(second);
}

} // namespace

// A new script replaces the running one while the audio thread plays: no silent frame between
// two running scripts, a crossfade with no step larger than theirs, and no engine compiled,
// started or destroyed on the audio thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <norvo/log_sink.hpp>

#include "engine_registration.hpp"
#include "spine_test_engine.hpp"

namespace {

std::atomic<bool> audioThreadRunning{false};
pthread_t audioThread;

bool onAudioThread() {
    return audioThreadRunning.load() && pthread_equal(pthread_self(), audioThread);
}

// Plays the number that its script holds on every output, a block of 16 frames a step.
// "fail" does not start. Records whether the audio thread ever ran or destroyed one.
struct ConstantEngine : ScriptEngine {
    static std::atomic<int> runsOnAudioThread;
    static std::atomic<int> destroyedOnAudioThread;
    static std::atomic<int> firstStepsOnAudioThread;
    float value = 0.f;
    int steps = 0;

    ~ConstantEngine() override {
        if (onAudioThread()) ++destroyedOnAudioThread;
    }
    std::string getEngineName() override { return "Constant"; }
    bool run(const std::string&, const std::string& script) override {
        if (onAudioThread()) ++runsOnAudioThread;
        if (script == "fail") {
            display("cannot start");
            return false;
        }
        value = std::strtof(script.c_str(), nullptr);
        setBufferSize(16);
        setFrameDivider(1);
        return true;
    }
    bool process() override {
        if (steps++ == 0 && onAudioThread()) ++firstStepsOnAudioThread;
        ProcessBlock* b = getProcessBlock();
        for (int row = 0; row < ROW_COUNT; ++row)
            std::fill(b->outputs[row], b->outputs[row] + b->bufferSize, value);
        return true;
    }
};
std::atomic<int> ConstantEngine::runsOnAudioThread{0};
std::atomic<int> ConstantEngine::destroyedOnAudioThread{0};
std::atomic<int> ConstantEngine::firstStepsOnAudioThread{0};

__attribute__((constructor)) static void registerConstantEngine() {
    addScriptEngine<ConstantEngine>("cst");
}

// A 100 Hz sine of amplitude 1 from its own start on, 16 frames a step at 48 kHz: unlike a
// constant, it shows a frame played out of its turn.
struct SineEngine : ScriptEngine {
    long framesPlayed = 0;
    std::string getEngineName() override { return "Sine"; }
    bool run(const std::string&, const std::string&) override {
        setBufferSize(16);
        setFrameDivider(1);
        return true;
    }
    bool process() override {
        ProcessBlock* b = getProcessBlock();
        for (int i = 0; i < b->bufferSize; ++i, ++framesPlayed)
            b->outputs[0][i] = float(std::sin(2.0 * M_PI * 100.0 * double(framesPlayed) / 48000.0));
        return true;
    }
};

__attribute__((constructor)) static void registerSineEngine() {
    addScriptEngine<SineEngine>("sin");
}

// What the audio thread heard on output 1 from the first sounding frame on.
struct Heard {
    long frames = 0;
    long silentFrames = 0;
    float lowest = INFINITY;
    float highest = -INFINITY;
    float largestStep = 0.f;
};

// Calls process as fast as it can on a thread of its own, as the host's audio thread does.
class AudioThread {
public:
    // The host says that its audio runs from before the first frame to after the last. With
    // a burst, the frames come as a device with long buffers gives them: burst frames at full
    // speed, then nothing until the device's next buffer is due at rate.
    explicit AudioThread(Scriblet& m, float rate = 48000.f, int burst = 0)
        : module(m), sampleRate(rate), burstFrames(burst) {
        norvo::engine::setAudioRunning(true);
        thread = std::thread([this] { play(); });
        waitFor([this] { return framesPlayed.load() > 1000; });
    }
    ~AudioThread() { stop(); }
    Heard stop() {
        if (thread.joinable()) {
            stopping = true;
            thread.join();
        }
        norvo::engine::setAudioRunning(false);
        return heard;
    }
    long frames() const { return framesPlayed.load(); }

private:
    Scriblet& module;
    float sampleRate;
    int burstFrames;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<long> framesPlayed{0};
    Heard heard;

    void play() {
        audioThread = pthread_self();
        audioThreadRunning = true;
        Scriblet::ProcessArgs args;
        args.sampleRate = sampleRate;
        args.sampleTime = 1.f / sampleRate;
        bool sounding = false;
        float last = 0.f;
        auto bufferDue = std::chrono::steady_clock::now();
        long inBurst = 0;
        while (!stopping.load(std::memory_order_relaxed)) {
            if (burstFrames > 0 && inBurst++ == burstFrames) {
                // The device's clock, not the test's: its next buffer is due then.
                bufferDue += std::chrono::microseconds(long(1e6 * burstFrames / sampleRate));
                std::this_thread::sleep_until(bufferDue);
                inBurst = 1;
            }
            module.process(args);
            float v = module.outputs[0].getVoltage();
            sounding = sounding || v != 0.f;
            if (sounding) {
                ++heard.frames;
                heard.silentFrames += v == 0.f;
                heard.lowest = std::min(heard.lowest, v);
                heard.highest = std::max(heard.highest, v);
                if (heard.frames > 1)
                    heard.largestStep = std::max(heard.largestStep, std::fabs(v - last));
            }
            last = v;
            framesPlayed.fetch_add(1, std::memory_order_relaxed);
        }
        audioThreadRunning = false;
    }
};

// A patch state whose script file is gone: the module keeps its text awaiting consent.
void givePatchScript(Scriblet& module, const std::string& missingPath, const char* text) {
    json_t* patch = json_pack("{s:s, s:s}", "path", missingPath.c_str(), "script", text);
    module.dataFromJson(patch);
    json_decref(patch);
}

struct HandoverTest : ::testing::Test {
    TempDir dir;
    void SetUp() override {
        resetTestEngine();
        ConstantEngine::runsOnAudioThread = 0;
        ConstantEngine::destroyedOnAudioThread = 0;
        ConstantEngine::firstStepsOnAudioThread = 0;
    }
    void TearDown() override {
        EXPECT_EQ(ConstantEngine::runsOnAudioThread.load(), 0);
        EXPECT_EQ(ConstantEngine::firstStepsOnAudioThread.load(), 0);
        EXPECT_EQ(ConstantEngine::destroyedOnAudioThread.load(), 0);
    }
};

// Each way of starting a script again, while the same constant plays: never a silent frame.
struct Restart {
    const char* name;
    std::function<void(Scriblet&, const std::string& path)> start;
};

class RestartTest : public HandoverTest, public ::testing::WithParamInterface<Restart> {};

TEST_P(RestartTest, NeverPlaysASilentFrame) {
    std::string path = dir.write("constant.cst", "2");
    Scriblet module;
    module.setPath(path);
    AudioThread audio(module);
    for (int i = 0; i < 30; ++i) {
        long before = audio.frames();
        GetParam().start(module, path);
        ASSERT_EQ(module.scriptCopy(), "2");
        ASSERT_EQ(module.engineNameCopy(), "Constant");
        // Some frames play between starts, so that every start falls on a playing engine.
        waitFor([&] { return audio.frames() > before + 100; });
    }
    Heard heard = audio.stop();
    EXPECT_GT(heard.frames, 3000);
    EXPECT_EQ(heard.silentFrames, 0);
    EXPECT_EQ(heard.lowest, 2.f);
    EXPECT_EQ(heard.highest, 2.f);
}

INSTANTIATE_TEST_SUITE_P(
    Starts, RestartTest,
    ::testing::Values(
        Restart{"SetScript", [](Scriblet& m, const std::string&) { m.setScript("2"); }},
        Restart{"Reload", [](Scriblet& m, const std::string&) { m.loadPath(); }},
        Restart{"Reset", [](Scriblet& m, const std::string&) { m.onReset(); }},
        Restart{"DropOrLoad", [](Scriblet& m, const std::string& path) { m.setPath(path); }},
        Restart{"RateChange", [](Scriblet& m, const std::string&) { m.onSampleRateChange(); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HandoverTest, CrossfadeStepsAreSmallerThanTheScriptsDifference) {
    Scriblet module;
    module.setPath(dir.write("constant.cst", "1"));
    AudioThread audio(module);
    for (int i = 0; i < 20; ++i) {
        long before = audio.frames();
        module.setScript(i % 2 ? "1" : "3");
        waitFor([&] { return audio.frames() > before + 1000; });
    }
    Heard heard = audio.stop();
    EXPECT_EQ(heard.silentFrames, 0);
    EXPECT_GE(heard.lowest, 1.f);
    EXPECT_LE(heard.highest, 3.f);
    // The 2 V between the scripts is spread over 5 ms, 240 frames at 48 kHz.
    EXPECT_GT(heard.largestStep, 0.f);
    EXPECT_LT(heard.largestStep, 2.f / 100.f);
}

TEST_F(HandoverTest, AFailedStartAfterARunningScriptEndsInTheFailedState) {
    std::string path = dir.write("constant.cst", "2");
    Scriblet module;
    module.setPath(path);
    AudioThread audio(module);
    module.setScript("fail");
    EXPECT_EQ(module.playingEngine(), nullptr);
    EXPECT_EQ(module.scriptCopy(), "fail");
    EXPECT_EQ(module.engineNameCopy(), "");
    EXPECT_EQ(module.messageCopy(), "cannot start");
    // Faded out, then silent.
    long after = audio.frames();
    waitFor([&] { return audio.frames() > after + 2000; });
    EXPECT_EQ(module.outputs[0].getVoltage(), 0.f);
    Heard heard = audio.stop();
    EXPECT_LT(heard.largestStep, 2.f / 100.f);
}

TEST_F(HandoverTest, TheStateIsTheNewScriptsFromTheSwitchOn) {
    TestEngine::config.setFrameDividerCalled = true;
    TestEngine::config.frameDivider = 4;
    TestEngine::config.runMessage = "test engine";
    Scriblet module;
    module.setPath(dir.write("constant.cst", "2"));
    AudioThread audio(module);
    // Another engine, with the divider of every start's default.
    module.setPath(dir.write("other.xyz", "text"));
    EXPECT_EQ(module.stepDivider(), 32);
    EXPECT_EQ(module.messageCopy(), "No engine for .xyz extension");
    module.setPath(dir.write("t.tst", "test"));
    EXPECT_EQ(module.stepDivider(), 4);
    EXPECT_EQ(module.engineNameCopy(), "Test");
    EXPECT_EQ(module.messageCopy(), "test engine");
    module.setPath(dir.write("c2.cst", "3"));
    EXPECT_EQ(module.stepDivider(), 1);
    EXPECT_EQ(module.messageCopy(), "");
    EXPECT_EQ(TestEngine::liveEngines.load(), 0) << "each old engine is destroyed";
}

TEST_F(HandoverTest, AConsentedPatchScriptStartsOffTheAudioThreadAndStaysInThePatch) {
    Scriblet module;
    AudioThread audio(module);
    givePatchScript(module, dir.file("gone.cst"), "4");
    // A patch save at any moment of the start keeps the text.
    std::atomic<bool> saving{true};
    std::atomic<long> savesWithoutText{0};
    std::thread saver([&] {
        while (saving) {
            json_t* saved = module.dataToJson();
            const char* text = json_string_value(json_object_get(saved, "script"));
            if (!text || std::string(text) != "4") ++savesWithoutText;
            json_decref(saved);
        }
    });
    module.answerConsent(true);
    module.startConsentedScript();
    EXPECT_EQ(module.scriptCopy(), "4");
    EXPECT_TRUE(module.pendingScriptCopy().empty());
    long after = audio.frames();
    waitFor([&] { return audio.frames() > after + 1000; });
    EXPECT_EQ(module.outputs[0].getVoltage(), 4.f);
    saving = false;
    saver.join();
    EXPECT_EQ(savesWithoutText.load(), 0);
}

TEST_F(HandoverTest, AStartBesideLongSlowBuffersCrossfadesWheneverItComes) {
    // 8192 frames at 22050 Hz: 371 ms between buffers, whose frames come all at once.
    Scriblet module;
    module.setPath(dir.write("constant.cst", "1"));
    AudioThread audio(module, 22050.f, 8192);
    for (int i = 0; i < 4; ++i) {
        long before = audio.frames();
        module.setScript(i % 2 ? "1" : "3");
        // The next start comes in the gap after the buffer that switched.
        waitFor([&] { return audio.frames() > before + 8192; });
    }
    Heard heard = audio.stop();
    EXPECT_EQ(heard.silentFrames, 0);
    // The 2 V between the scripts is spread over 5 ms, 110 frames at 22050 Hz.
    EXPECT_LT(heard.largestStep, 2.f / 50.f);
}

// The switch falls on the old engine's period boundary, where its block has just begun to
// play: switched anywhere else, the old sine would jump back to its block's first frame.
TEST_F(HandoverTest, TheSwitchFallsOnTheOldEnginesPeriodBoundary) {
    Scriblet module;
    module.setPath(dir.write("tone.sin", "sine"));
    AudioThread audio(module);
    for (int i = 0; i < 30; ++i) {
        long before = audio.frames();
        module.setScript("sine");
        // Each start comes on some other frame of the old engine's period.
        waitFor([&] { return audio.frames() > before + 400 + 7 * i; });
    }
    Heard heard = audio.stop();
    // A sine of 100 Hz moves at most 0.013 a frame; the crossfade adds at most 2 / 241.
    EXPECT_LT(heard.largestStep, 0.03f);
}

// An editor that creates the file empty and writes it a moment later: the script plays on
// throughout, since a file found empty is looked at again before it stops anything.
TEST_F(HandoverTest, AnEditorThatCreatesTheFileEmptyFirstNeverSilencesTheScript) {
    std::string path = dir.write("constant.cst", "2");
    Scriblet module;
    module.setPath(path);
    AudioThread audio(module);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(::unlink(path.c_str()), 0);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0);
        ::close(fd);
        // The editor's own pause between creating and writing.
        ::usleep(20000);
        testfiles::writeFile(path, "2.0" + std::string(size_t(i), '0'));
        ASSERT_TRUE(waitFor([&] { return module.scriptCopy().size() == size_t(3 + i); }));
    }
    Heard heard = audio.stop();
    EXPECT_EQ(heard.silentFrames, 0);
}

// A thread that stepped the module live and then destroys it (the host has stopped calling
// process by then, and may not have said so yet): the destructor lets the playing engine go.
TEST_F(HandoverTest, AModuleDestroyedOnTheThreadThatSteppedItLetsItsEngineGo) {
    {
        Scriblet module;
        module.setPath(dir.write("t.tst", "test"));
        ASSERT_EQ(TestEngine::liveEngines.load(), 1);
        norvo::engine::setAudioRunning(true);
        runFrames(module, 64);
    }
    norvo::engine::setAudioRunning(false);
    EXPECT_EQ(TestEngine::liveEngines.load(), 0);
}

// A host whose audio stops while a start waits for the switch: the start switches by itself.
TEST_F(HandoverTest, AStartThatWaitsForTheAudioThreadReturnsWhenTheAudioStops) {
    Scriblet module;
    module.setPath(dir.write("constant.cst", "1"));
    // The host says that its audio runs, but its thread steps the module no more.
    norvo::engine::setAudioRunning(true);
    std::atomic<bool> started{false};
    std::thread starter([&] {
        module.setScript("3");
        started = true;
    });
    ASSERT_FALSE(waitFor([&] { return started.load(); }, 0.2)) << "the start waits for the switch";
    norvo::engine::setAudioRunning(false);
    ASSERT_TRUE(finishesWithin(5.0, [&] { starter.join(); }));
    EXPECT_EQ(module.scriptCopy(), "3");
    runFrames(module, 32);
    EXPECT_EQ(module.outputs[0].getVoltage(), 3.f);
}

// A start asked for where it would wait for its own thread: from inside an engine's run or
// step, or from the audio thread itself. It is refused with a log line and the script plays on.
TEST_F(HandoverTest, AStartThatWouldWaitForItsOwnThreadIsRefused) {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    norvo::logger::setSink([&](int level, const char*, int, const char* message) {
        std::lock_guard<std::mutex> lock(linesMutex);
        if (level >= 2) lines.push_back(message);
    });
    Scriblet module;
    std::string path = dir.write("t.tst", "first");
    module.setPath(path);
    ASSERT_EQ(module.engineNameCopy(), "Test");
    // Inside the engine's step, on a thread that steps the module offline.
    TestEngine::config.onProcess = [&](ProcessBlock*, int) { module.setScript("from a step"); };
    EXPECT_DEBUG_DEATH(ASSERT_TRUE(finishesWithin(5.0, [&] { runFrames(module, 64); })), "");
    TestEngine::config.onProcess = nullptr;
    EXPECT_EQ(module.scriptCopy(), "first");
    // Inside the engine's run.
    TestEngine::config.onRun = [&] { module.onReset(); };
    EXPECT_DEBUG_DEATH(ASSERT_TRUE(finishesWithin(5.0, [&] { module.setScript("second"); })), "");
    TestEngine::config.onRun = nullptr;
#ifdef NDEBUG
    const std::string second = "second";
#else
    // A debug build's assertion ended the start in the death test's child process.
    const std::string second = "first";
#endif
    EXPECT_EQ(module.scriptCopy(), second);
    // On the audio thread, between two frames.
    norvo::engine::setAudioRunning(true);
    EXPECT_DEBUG_DEATH(ASSERT_TRUE(finishesWithin(5.0,
                                                  [&] {
                                                      runFrames(module, 64);
                                                      module.setScript("from the audio thread");
                                                  })),
                       "");
    norvo::engine::setAudioRunning(false);
    EXPECT_EQ(module.scriptCopy(), second);
    norvo::logger::setSink(nullptr);
#ifdef NDEBUG
    std::lock_guard<std::mutex> lock(linesMutex);
    ASSERT_GE(lines.size(), 3u);
    for (const std::string& line : lines)
        EXPECT_NE(line.find("refused"), std::string::npos) << line;
#endif
}

// A patch saved while a consented script compiles: the text is pending until the switch
// stores it as the script, and the save finds it in one or the other.
TEST_F(HandoverTest, APatchSavedWhileAConsentedScriptStartsKeepsItsText) {
    Scriblet module;
    givePatchScript(module, dir.file("gone.tst"), "kept text");
    std::atomic<bool> running{false}, release{false};
    TestEngine::config.onRun = [&] {
        running = true;
        waitFor([&] { return release.load(); });
    };
    module.answerConsent(true);
    std::thread starter([&] { module.startConsentedScript(); });
    ASSERT_TRUE(waitFor([&] { return running.load(); }));
    json_t* during = module.dataToJson();
    EXPECT_STREQ(json_string_value(json_object_get(during, "script")), "kept text");
    json_decref(during);
    release = true;
    ASSERT_TRUE(finishesWithin(5.0, [&] { starter.join(); }));
    EXPECT_EQ(module.scriptCopy(), "kept text");
    EXPECT_EQ(module.pendingScriptCopy(), "");
    json_t* after = module.dataToJson();
    EXPECT_STREQ(json_string_value(json_object_get(after, "script")), "kept text");
    json_decref(after);
}

// A patch given to a module that ran a consented script before must ask again.
TEST_F(HandoverTest, ANewPatchScriptNeedsItsOwnConsent) {
    Scriblet module;
    AudioThread audio(module);
    givePatchScript(module, dir.file("gone.cst"), "4");
    module.answerConsent(true);
    module.startConsentedScript();
    ASSERT_EQ(module.scriptCopy(), "4");
    givePatchScript(module, dir.file("gone2.cst"), "5");
    EXPECT_FALSE(module.isConsentGranted());
    module.startConsentedScript();
    long after = audio.frames();
    waitFor([&] { return audio.frames() > after + 1000; });
    EXPECT_EQ(module.scriptCopy(), "");
    EXPECT_EQ(module.playingEngine(), nullptr);
    EXPECT_EQ(module.outputs[0].getVoltage(), 0.f);
}

} // namespace

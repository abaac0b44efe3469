// The per-frame exchange between the module, its block and the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include <norvo/log_sink.hpp>
#include <norvo/logger.hpp>

#include "spine_test_engine.hpp"

namespace {

struct ProcessTest : ::testing::Test {
    TempDir dir;
    Scriblet module;
    void SetUp() override { resetTestEngine(); }
    void TearDown() override { norvo::logger::setSink(nullptr); }
    void start(int bufferSize, int frameDivider, const std::string& file = "s.tst") {
        TestEngine::config.setBufferSizeCalled = bufferSize > 0;
        TestEngine::config.bufferSize = bufferSize;
        TestEngine::config.setFrameDividerCalled = frameDivider > 0;
        TestEngine::config.frameDivider = frameDivider;
        module.setPath(dir.write(file, "script"));
        ASSERT_EQ(module.engineNameCopy(), "Test");
    }
    void frame() { runFrames(module, 1); }
};

TEST_F(ProcessTest, WithoutEngineClearsOutputsAndLightsOnEvery32ndFrame) {
    for (int round = 0; round < 2; ++round) {
        module.outputs[3].setVoltage(7.f);
        module.lights[20].setBrightness(1.f);
        runFrames(module, 31);
        EXPECT_EQ(module.outputs[3].getVoltage(), 7.f) << "frames between steps write nothing";
        EXPECT_EQ(module.lights[20].getBrightness(), 1.f);
        frame();
        EXPECT_EQ(module.outputs[3].getVoltage(), 0.f);
        EXPECT_EQ(module.lights[20].getBrightness(), 0.f);
    }
    EXPECT_EQ(module.blockIndex(), 0);
}

// The engine's first step is taken before the switch, on zero inputs, and plays as the
// period before the first frame: from the first frame on, every input reaches the engine with
// the steady timing.
struct TimingCase {
    int bufferSize;
    int frameDivider;
    std::vector<int> stepFrames;
};

TEST_F(ProcessTest, EveryInputFromTheFirstFrameOnPlaysWithTheSteadyTiming) {
    const TimingCase cases[] = {{1, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
                                {4, 1, {4, 8, 12}}};
    for (const TimingCase& c : cases) {
        SCOPED_TRACE("block of " + std::to_string(c.bufferSize));
        resetTestEngine();
        // A file of its own, so that no reload of the last case's file comes in between.
        start(c.bufferSize, c.frameDivider, "s" + std::to_string(c.bufferSize) + ".tst");
        std::vector<int> stepFrames;
        for (int f = 1; f <= 12; ++f) {
            int before = TestEngine::processCalls.load();
            module.inputs[0].setVoltage(float(f));
            frame();
            if (TestEngine::processCalls.load() != before) stepFrames.push_back(f);
            // Frame f plays the input of frame f - (bufferSize - 1), from the first step
            // after the switch on; the frames before it play the first step's zeros.
            bool stepped = !stepFrames.empty();
            float expected = stepped ? float(f - c.bufferSize + 1) : 0.f;
            ASSERT_EQ(module.outputs[0].getVoltage(), expected) << "frame " << f;
        }
        EXPECT_EQ(stepFrames, c.stepFrames);
        EXPECT_EQ(TestEngine::processCalls.load(), 1 + int(c.stepFrames.size()));
    }
}

TEST_F(ProcessTest, DefaultDividerSamplesOnlyEvery32ndFrame) {
    start(1, 0);
    ASSERT_EQ(module.stepDivider(), 32);
    std::vector<float> seen;
    TestEngine::config.onProcess = [&seen](ProcessBlock* b, int) {
        seen.push_back(b->inputs[1][0]);
    };
    for (int f = 1; f <= 128; ++f) {
        // A pulse on frames 40..60, between the steps at 32 and 64, is never seen.
        module.inputs[1].setVoltage(f >= 40 && f <= 60 ? 5.f : float(f));
        frame();
    }
    EXPECT_EQ(seen, (std::vector<float>{32.f, 64.f, 96.f, 128.f}));
}

TEST_F(ProcessTest, KnobsTheEngineChangesMoveAndOthersKeepTheUsersValue) {
    start(1, 1);
    TestEngine::config.onProcess = [this](ProcessBlock* b, int) {
        b->knobs[0] = 1.7f;
        // The user turns knob 2 while the step runs; the engine leaves it alone.
        module.params[2].setValue(0.9f);
        b->knobs[3] = std::numeric_limits<float>::quiet_NaN();
    };
    module.params[2].setValue(0.1f);
    frame();
    EXPECT_EQ(module.params[0].getValue(), 1.7f) << "written unclamped";
    EXPECT_EQ(module.params[2].getValue(), 0.9f);
    EXPECT_TRUE(std::isnan(module.params[3].getValue()));
}

// The switch moves only the knobs that the start's first step moved: one that the user turns
// while the script compiles keeps the user's value.
TEST_F(ProcessTest, TheSwitchKeepsAKnobThatTheUserTurnedDuringTheStart) {
    module.params[1].setValue(0.2f);
    TestEngine::config.onProcess = [this](ProcessBlock* b, int call) {
        if (call != 1) return;
        b->knobs[0] = 0.9f;
        // The user turns knob 1 after the first step was given the panel's values.
        module.params[1].setValue(0.7f);
    };
    start(1, 1);
    EXPECT_EQ(module.params[0].getValue(), 0.9f);
    EXPECT_EQ(module.params[1].getValue(), 0.7f);
}

TEST_F(ProcessTest, SwitchesReadTrueAboveZero) {
    start(1, 1);
    const float values[ROW_COUNT] = {0.5f, 0.f,   -1.f, std::numeric_limits<float>::quiet_NaN(),
                                     1.f,  1e-30f};
    const bool expected[ROW_COUNT] = {true, false, false, false, true, true};
    bool seen[ROW_COUNT] = {};
    TestEngine::config.onProcess = [&seen](ProcessBlock* b, int) {
        for (int i = 0; i < ROW_COUNT; ++i)
            seen[i] = b->switches[i];
    };
    for (int i = 0; i < ROW_COUNT; ++i)
        module.params[Scriblet::SWITCH_PARAM + i].setValue(values[i]);
    frame();
    for (int i = 0; i < ROW_COUNT; ++i)
        EXPECT_EQ(seen[i], expected[i]) << "switch " << i;
}

TEST_F(ProcessTest, APressReleasedBetweenTwoStepsReachesTheScriptForOneStep) {
    start(1, 0);
    std::vector<bool> seen;
    TestEngine::config.onProcess = [&seen](ProcessBlock* b, int) {
        seen.push_back(b->switches[2]);
    };
    runFrames(module, 32);
    ASSERT_EQ(seen, std::vector<bool>{false});
    // An instant click, as the panel makes it, between the steps at frames 32 and 64.
    norvo::engine::ParamQuantity* button = module.paramQuantities[Scriblet::SWITCH_PARAM + 2];
    runFrames(module, 10);
    button->setValue(1.f);
    button->setValue(0.f);
    EXPECT_EQ(module.params[Scriblet::SWITCH_PARAM + 2].getValue(), 0.f);
    runFrames(module, 3 * 32 - 10);
    EXPECT_EQ(seen, (std::vector<bool>{false, true, false, false}));
}

TEST_F(ProcessTest, LightsAreCopiedAfterEachStep) {
    start(1, 1);
    TestEngine::config.onProcess = [](ProcessBlock* b, int) {
        b->lights[2][1] = 0.75f;
        b->switchLights[5][0] = 2.5f;
    };
    EXPECT_EQ(module.lights[3 * 2 + 1].getBrightness(), 0.f);
    frame();
    EXPECT_EQ(module.lights[3 * 2 + 1].getBrightness(), 0.75f);
    EXPECT_EQ(module.lights[18 + 3 * 5].getBrightness(), 2.5f);
}

TEST_F(ProcessTest, FailedStepLogsOnceStopsTheEngineAndSilencesFromTheNextStep) {
    std::vector<std::string> lines;
    std::mutex linesMutex;
    norvo::logger::setSink([&](int level, const char* file, int, const char* message) {
        std::lock_guard<std::mutex> lock(linesMutex);
        if (level > norvo::logger::DEBUG_LEVEL)
            lines.push_back(std::to_string(level) + " " + file + " " + message);
    });
    TestEngine::config.runMessage = "engine says hi";
    TestEngine::config.failOnCall = 3;
    start(1, 1);
    module.inputs[0].setVoltage(2.f);
    frame();
    EXPECT_EQ(module.outputs[0].getVoltage(), 2.f);
    module.inputs[0].setVoltage(5.f);
    frame();
    EXPECT_EQ(module.outputs[0].getVoltage(), 2.f) << "the failing frame keeps the outputs";
    EXPECT_EQ(module.playingEngine(), nullptr);
    EXPECT_EQ(TestEngine::liveEngines.load(), 1) << "never destroyed on the audio thread";
    module.step();
    EXPECT_EQ(TestEngine::liveEngines.load(), 0) << "destroyed on the panel's next frame";
    frame();
    EXPECT_EQ(module.outputs[0].getVoltage(), 0.f);
    EXPECT_EQ(module.messageCopy(), "engine says hi");
    EXPECT_EQ(module.engineNameCopy(), "Test");
    std::string path = module.pathCopy();
    std::lock_guard<std::mutex> lock(linesMutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "2 src/Scriblet.cpp Script " + path + " process() failed. Stopped script.");
}

TEST_F(ProcessTest, ConsentedPendingScriptStartsWhenThePanelHasTheAnswer) {
    json_t* patch = json_pack("{s:s, s:s}", "path", dir.file("gone.tst").c_str(), "script", "text");
    module.dataFromJson(patch);
    json_decref(patch);
    ASSERT_TRUE(module.isConsentRequested());
    runFrames(module, 100);
    EXPECT_EQ(module.playingEngine(), nullptr) << "nothing starts without consent";
    EXPECT_FALSE(module.pendingScriptCopy().empty());
    module.answerConsent(true);
    runFrames(module, 100);
    EXPECT_EQ(module.playingEngine(), nullptr) << "the audio thread starts nothing";
    module.startConsentedScript();
    EXPECT_NE(module.playingEngine(), nullptr);
    EXPECT_EQ(module.scriptCopy(), "text");
    EXPECT_TRUE(module.pendingScriptCopy().empty());
    EXPECT_FALSE(module.isWatching());
}

} // namespace

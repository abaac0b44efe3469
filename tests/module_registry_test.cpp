// The engine registry and the operations that engines call on their module.
#include <gtest/gtest.h>

#include <memory>

#include "engine_registration.hpp"
#include "spine_test_engine.hpp"

namespace {

// Checks the extension registry and the limits a module puts on what an engine asks for. Registry
// tests create engines by key and tell them apart with dynamic_cast, which is what this second
// engine type is for. Module tests fill the shared TestEngine::config first, then load a script
// file and read back the playing block or divider, so each starts with resetTestEngine.
struct OtherEngine : ScriptEngine {
    std::string getEngineName() override { return "Other"; }
    bool run(const std::string&, const std::string&) override { return true; }
    bool process() override { return true; }
};

struct RegistryTest : ::testing::Test {
    void SetUp() override { resetTestEngine(); }
};

TEST_F(RegistryTest, LooksUpExtensionsByExactKey) {
    // The caller owns the engine it gets, hence the unique_ptr. Both stay alive together, so
    // different addresses prove two separate objects.
    std::unique_ptr<ScriptEngine> a(createScriptEngine("tst"));
    std::unique_ptr<ScriptEngine> b(createScriptEngine("tst"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a.get(), b.get());
    EXPECT_NE(dynamic_cast<TestEngine*>(a.get()), nullptr);
    // Near misses in case, leading dot, length and trailing space: the key must match exactly, and
    // a miss gives null.
    for (const char* missing : {"TST", ".tst", "", "ts", "tst "})
        EXPECT_EQ(createScriptEngine(missing), nullptr) << '"' << missing << '"';
}

TEST_F(RegistryTest, LaterRegistrationReplacesEarlier) {
    // A key other than "tst", so the replacement leaves the engine that the other tests load
    // alone.
    addScriptEngine<TestEngine>("replaced");
    addScriptEngine<OtherEngine>("replaced");
    std::unique_ptr<ScriptEngine> engine(createScriptEngine("replaced"));
    EXPECT_NE(dynamic_cast<OtherEngine*>(engine.get()), nullptr);
}

struct ClampCase {
    int given;
    int stored;
};

class BufferSizeTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(BufferSizeTest, IsClampedIntoTheBlock) {
    // This suite does not derive from RegistryTest, so it must reset the shared config itself.
    resetTestEngine();
    TestEngine::config.setBufferSizeCalled = true;
    TestEngine::config.bufferSize = GetParam().given;
    TempDir dir;
    Scriblet module;
    module.setPath(dir.write("a.tst", "x"));
    EXPECT_EQ(module.playingBlock().bufferSize, GetParam().stored);
}

// Covers both sides of each limit: 4096 is kept, 4097 becomes 4096, and 0 or -7 becomes 1.
INSTANTIATE_TEST_SUITE_P(Sizes, BufferSizeTest,
                         ::testing::Values(ClampCase{0, 1}, ClampCase{-7, 1}, ClampCase{1, 1},
                                           ClampCase{4096, 4096}, ClampCase{4097, 4096},
                                           ClampCase{100000, 4096}));

class FrameDividerTest : public ::testing::TestWithParam<ClampCase> {};

TEST_P(FrameDividerTest, IsAtLeastOne) {
    resetTestEngine();
    TestEngine::config.setFrameDividerCalled = true;
    TestEngine::config.frameDivider = GetParam().given;
    TempDir dir;
    Scriblet module;
    module.setPath(dir.write("a.tst", "x"));
    EXPECT_EQ(module.stepDivider(), GetParam().stored);
}

// Only the lower limit is tested: -3 becomes 1, while 1000 passes unchanged.
INSTANTIATE_TEST_SUITE_P(Dividers, FrameDividerTest,
                         ::testing::Values(ClampCase{0, 1}, ClampCase{-3, 1}, ClampCase{1, 1},
                                           ClampCase{1000, 1000}));

TEST_F(RegistryTest, ResetBlockIsAllZeroWithOneFrame) {
    TestEngine::config.setBufferSizeCalled = true;
    // Different from 1, so that the size of 1 expected at the end can only come from the reset.
    TestEngine::config.bufferSize = 8;
    TestEngine::config.onProcess = [](ProcessBlock* b, int) {
        b->outputs[2][3] = 4.f;
        b->lights[1][1] = 1.f;
        b->switchLights[5][2] = 1.f;
        b->knobs[0] = 0.25f;
    };
    TempDir dir;
    Scriblet module;
    module.inputs[0].setVoltage(3.f);
    module.setPath(dir.write("a.tst", "x"));
    runFrames(module, 64);
    module.setScript("");
    const ProcessBlock& b = module.playingBlock();
    EXPECT_EQ(b.bufferSize, 1);
    EXPECT_EQ(b.sampleRate, 0.f);
    EXPECT_EQ(b.sampleTime, 0.f);
    int nonZero = 0;
    for (int r = 0; r < ROW_COUNT; ++r) {
        for (int i = 0; i < BUFFER_CAPACITY; ++i)
            nonZero += b.inputs[r][i] != 0.f || b.outputs[r][i] != 0.f;
        // The whole condition adds 0 or 1, so a row with both knob and switch set counts once;
        // only a total of zero passes.
        nonZero += b.knobs[r] != 0.f || b.switches[r];
        for (int c = 0; c < 3; ++c)
            nonZero += b.lights[r][c] != 0.f || b.switchLights[r][c] != 0.f;
    }
    EXPECT_EQ(nonZero, 0);
}

} // namespace

// The rack: what a cable carries frame by frame, and the cables it refuses.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "cables.hpp"
#include "rack.hpp"

using norvo::host::Cable;
using norvo::host::Rack;

namespace {

// Out 1 is its frame counter plus 100 times its module number; out 2 copies in 1; out 3 adds
// in 1 and in 2, plus 1. What each module read at each frame is kept.
struct Probe : norvo::engine::Module {
    float number;
    std::vector<float> in1, in2;
    explicit Probe(int n) : number(float(n)) { config(0, 6, 6, 0); }
    void process(const ProcessArgs& args) override {
        float a = inputs[0].getVoltage(), b = inputs[1].getVoltage();
        in1.push_back(a);
        in2.push_back(b);
        outputs[0].setVoltage(float(args.frame) + 100.f * number);
        outputs[1].setVoltage(a);
        outputs[2].setVoltage(a + b + 1.f);
    }
};

struct ThreeModules {
    Probe one{1}, two{2}, three{3};
    Rack rack{{&one, &two, &three}};
    void steps(int frames) {
        norvo::engine::Module::ProcessArgs args;
        for (int f = 0; f < frames; ++f) {
            args.frame = f;
            rack.step(args);
        }
    }
};

Cable cable(const char* text) {
    Cable c;
    std::string problem;
    EXPECT_TRUE(norvo::host::parseCable(text, c, problem)) << text << ": " << problem;
    return c;
}

} // namespace

// A cable delays by one frame whichever way round the modules are, one output may feed several
// inputs, and an input without a cable reads 0 V.
TEST(Rack, ACableDelaysOneFrameFansOutAndLeavesOtherInputsAtZero) {
    ThreeModules m;
    std::string error;
    // Module 3 feeds module 1, which comes before it, and module 1 feeds two inputs.
    ASSERT_TRUE(m.rack.setCables(
        {cable("3.out1:1.in1"), cable("1.out1:2.in1"), cable("1.out1:3.in2")}, error))
        << error;
    m.steps(4);
    EXPECT_EQ(m.one.in1, (std::vector<float>{0, 300, 301, 302}));
    EXPECT_EQ(m.two.in1, (std::vector<float>{0, 100, 101, 102}));
    EXPECT_EQ(m.three.in2, (std::vector<float>{0, 100, 101, 102}));
    for (float v : m.one.in2)
        EXPECT_EQ(v, 0.f);
    for (float v : m.three.in1)
        EXPECT_EQ(v, 0.f);
    EXPECT_TRUE(m.two.inputs[0].isConnected());
    EXPECT_FALSE(m.two.inputs[1].isConnected());
}

// A loop through one module's own jacks: out 3 = in 1 + in 2 + 1 with out 3 into in 1 counts
// one up each frame, which also shows that the loop takes exactly one frame.
TEST(Rack, AFeedbackLoopTakesOneFramePerTurn) {
    ThreeModules m;
    std::string error;
    ASSERT_TRUE(m.rack.setCables({cable("2.out3:2.in1")}, error)) << error;
    m.steps(5);
    EXPECT_EQ(m.two.in1, (std::vector<float>{0, 1, 2, 3, 4}));
}

// Changed cables take effect at the next frame; an input that lost its cable reads 0 V from
// that frame on.
TEST(Rack, NewCablesTakeOverAtTheNextFrame) {
    ThreeModules m;
    std::string error;
    ASSERT_TRUE(m.rack.setCables({cable("1.out1:2.in1"), cable("1.out1:2.in2")}, error));
    m.steps(2);
    ASSERT_TRUE(m.rack.setCables({cable("3.out1:2.in1")}, error)) << error;
    norvo::engine::Module::ProcessArgs args;
    args.frame = 2;
    m.rack.step(args);
    EXPECT_EQ(m.two.in1, (std::vector<float>{0, 100, 301}));
    EXPECT_EQ(m.two.in2, (std::vector<float>{0, 100, 0}));
    EXPECT_FALSE(m.two.inputs[1].isConnected());
    EXPECT_EQ(m.rack.cables().size(), 1u);
}

TEST(Rack, BadCablesAreRefusedWithTheReasonAndTheCablesStay) {
    ThreeModules m;
    std::string error;
    ASSERT_TRUE(m.rack.setCables({cable("1.out1:2.in1")}, error));
    struct Bad {
        std::vector<Cable> cables;
        const char* reason;
    };
    const std::vector<Bad> bad = {
        {{cable("4.out1:1.in1")}, "cable 4.out1:1.in1: there is no module 4 (3 modules)"},
        {{cable("1.out7:2.in1")},
         "cable 1.out7:2.in1: module 1 has no output 7 (it has 6 outputs)"},
        {{cable("1.out1:2.in9")}, "module 2 has no input 9"},
        {{cable("1.out1:2.in1"), cable("3.out2:2.in1")},
         "input 1 of module 2 already takes the cable 1.out1:2.in1"},
    };
    for (const Bad& b : bad) {
        EXPECT_FALSE(m.rack.setCables(b.cables, error));
        EXPECT_NE(error.find(b.reason), std::string::npos) << error;
    }
    m.steps(2);
    EXPECT_EQ(m.two.in1, (std::vector<float>{0, 100}));
}

TEST(Rack, AModuleThatWasNotMadeTakesNoCable) {
    Probe one{1};
    Rack rack({&one, nullptr});
    std::string error;
    EXPECT_FALSE(rack.setCables({cable("1.out1:2.in1")}, error));
    EXPECT_NE(error.find("module 2 was not made"), std::string::npos) << error;
    norvo::engine::Module::ProcessArgs args;
    rack.step(args);
    EXPECT_EQ(one.in1.size(), 1u);
}

TEST(Cables, TextsThatAreNoCableAreRefused) {
    for (const char* text : {"", "1.out1", "1.out1:2.out1", "1.in1:2.in1", "0.out1:2.in1",
                             "1.out0:2.in1", "1.out1:2.in1:3.in1", "a.out1:2.in1", "1.out-1:2.in1",
                             "1.out1:2.inx", "1.out:2.in1", "1.out1:2.in 1"}) {
        Cable c;
        std::string problem;
        EXPECT_FALSE(norvo::host::parseCable(text, c, problem)) << text;
        EXPECT_NE(problem.find("MODULE.outN:MODULE.inM"), std::string::npos) << problem;
    }
    Cable c = cable("12.out3:4.in6");
    EXPECT_EQ(norvo::host::cableText(c), "12.out3:4.in6");
}

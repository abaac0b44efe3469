// The engine reaches its control channels through pointers obtained once; this compares it,
// frame by frame, with an engine that makes Csound's named channel calls every period.
#include <gtest/gtest.h>

#include <sstream>

#include "CsoundEngine.hpp"
#include "module_drivers.hpp"
#include "engine_registration.hpp"

using csoundtest::document;
using csoundtest::ModuleDriver;

namespace {

// The same exchange with every control value moved by name, as Csound's own hosts do.
struct NamedChannelEngine : ScriptEngine {
    std::unique_ptr<Csound> csound;
    int ksmps = 32;
    int compileResult = 1;
    double* outputChannels[ROW_COUNT] = {};
    double* inputChannels[ROW_COUNT] = {};

    std::string getEngineName() override { return "Csound"; }
    ~NamedChannelEngine() override {
        if (csound) csound->Reset();
    }

    bool run(const std::string&, const std::string& script) override {
        csound.reset(new Csound());
        csound->SetOption("-n");
        csound->SetOption("-d");
        csound->SetMessageCallback(ignoreMessage);
        csound->SetHostImplementedAudioIO(1, 0);
        compileResult = csound->CompileCsdText(script.c_str());
        csound->Start();
        for (int j = 0; j < ROW_COUNT; ++j) {
            std::string row = std::to_string(j + 1);
            csoundGetChannelPtr(csound->GetCsound(), &outputChannels[j], ("out" + row).c_str(),
                                CSOUND_AUDIO_CHANNEL | CSOUND_OUTPUT_CHANNEL);
            csoundGetChannelPtr(csound->GetCsound(), &inputChannels[j], ("in" + row).c_str(),
                                CSOUND_AUDIO_CHANNEL | CSOUND_INPUT_CHANNEL);
        }
        if (compileResult != 0) return true;
        // The panel's values are in their channels before the first period.
        setControls(getProcessBlock(), script);
        ksmps = csound->GetKsmps();
        setBufferSize(ksmps);
        setFrameDivider(1);
        return true;
    }

    bool process() override {
        ProcessBlock* block = getProcessBlock();
        if (compileResult != 0) return true;
        // The first period, performed at the start, plays from the step after.
        bool playsFirst = ++steps == 2;
        if (!playsFirst && csound->PerformKsmps() != 0) return true;
        for (int i = 0; i < ksmps; ++i) {
            for (int j = 0; j < ROW_COUNT; ++j)
                inputChannels[j][i] = block->inputs[j][i];
            for (int j = 0; j < ROW_COUNT; ++j)
                block->outputs[j][i] =
                    playsFirst ? first.outputs[j][i] : float(outputChannels[j][i]);
        }
        setControls(block);
        for (int r = 0; r < ROW_COUNT; ++r) {
            for (int c = 0; c < 3; ++c) {
                std::string name = std::to_string(r + 1) + "rgb"[c];
                block->lights[r][c] = playsFirst
                                          ? first.lights[r][c]
                                          : float(csound->GetControlChannel(("l" + name).c_str()));
                block->switchLights[r][c] =
                    playsFirst ? first.switchLights[r][c]
                               : float(csound->GetControlChannel(("sl" + name).c_str()));
            }
        }
        if (steps == 1) {
            std::swap(first.outputs, block->outputs);
            std::swap(first.lights, block->lights);
            std::swap(first.switchLights, block->switchLights);
        }
        return true;
    }
    int steps = 0;
    // The first period's outputs and lights until they play; zeros in the block meanwhile.
    ProcessBlock first;

    // Skips the names that the script declares as another kind of channel, which a control
    // channel of that name made before its first period would fail.
    void setControls(const ProcessBlock* block, const std::string& script = "") {
        auto declaredOtherwise = [&](const std::string& name) {
            return script.find("chn_a \"" + name + "\"") != std::string::npos ||
                   script.find("chn_S \"" + name + "\"") != std::string::npos;
        };
        for (int j = 0; j < ROW_COUNT; ++j) {
            std::string row = std::to_string(j + 1);
            if (!declaredOtherwise("k" + row))
                csound->SetControlChannel(("k" + row).c_str(), block->knobs[j]);
            if (!declaredOtherwise("s" + row))
                csound->SetControlChannel(("s" + row).c_str(), block->switches[j] ? 1.0 : 0.0);
        }
    }

    static void ignoreMessage(CSOUND*, int, const char*, va_list) {}
};

const bool namedEngineRegistered = (addScriptEngine<NamedChannelEngine>("named"), true);

// Reads the control inputs and writes 32 of the 36 lights, mixing them with a period count so
// that every period differs. k6 and l4g are declared as audio and sl5g as a string channel in
// the header, k5 as audio and l2b as a string channel by the instrument in its first period:
// both ways must skip all five. l6b and sl1b are never written.
std::string everyControlChannel() {
    std::ostringstream o;
    o << "chn_a \"k6\", 1\nchn_a \"l4g\", 2\nchn_S \"sl5g\", 2\n";
    o << "instr 1\n  chn_a \"k5\", 1\n  chn_S \"l2b\", 2\n  kcount init 0\n  kcount += 1\n";
    for (int n = 1; n <= 4; ++n)
        o << "  kk" << n << " chnget \"k" << n << "\"\n";
    o << "  kk5 = 0.25\n  kk6 = 0.5\n";
    for (int n = 1; n <= 6; ++n)
        o << "  ks" << n << " chnget \"s" << n << "\"\n";
    for (int n = 1; n <= 6; ++n) {
        int next = n % 6 + 1;
        o << "  chnset kk" << n << " + kcount * 0.001, \"l" << n << "r\"\n";
        if (n != 4) o << "  chnset ks" << n << " * 2 - 1, \"l" << n << "g\"\n";
        if (n != 6 && n != 2) o << "  chnset kk" << n << " * ks" << next << ", \"l" << n << "b\"\n";
        o << "  chnset kk" << next << " * 3, \"sl" << n << "r\"\n";
        if (n != 5) o << "  chnset kcount + ks" << n << ", \"sl" << n << "g\"\n";
        if (n != 1) o << "  chnset -kk" << n << ", \"sl" << n << "b\"\n";
        o << "  chnset a(kk" << n << " - ks" << next << "), \"out" << n << "\"\n";
    }
    o << "endin\n";
    return o.str();
}

TEST(CsoundChannelPaths, PointersGiveTheNamedCallsValues) {
    for (int ksmps : {1, 4, 32}) {
        SCOPED_TRACE("ksmps " + std::to_string(ksmps));
        std::string script = document(everyControlChannel(), ksmps);
        ModuleDriver pointers, named;
        pointers.load(script, "paths.csd");
        named.load(script, "paths.named");
        ASSERT_EQ(pointers.message().find("could not"), std::string::npos) << pointers.message();
        ASSERT_NE(pointers.engine(), nullptr);
        bool moved = false;
        for (int f = 0; f < 200 * 32; ++f) {
            for (ModuleDriver* d : {&pointers, &named}) {
                for (int r = 0; r < ROW_COUNT; ++r) {
                    d->setKnob(r, float((f / 7 + 3 * r) % 11) / 10.f);
                    d->setSwitch(r, (f / 13 + r) % 3 == 0);
                }
                d->run(1);
            }
            for (int r = 0; r < ROW_COUNT; ++r) {
                ASSERT_EQ(pointers.output(r), named.output(r)) << "frame " << f << " row " << r;
                for (int c = 0; c < 3; ++c) {
                    ASSERT_EQ(pointers.light(r, c), named.light(r, c))
                        << "frame " << f << " light " << r << c;
                    ASSERT_EQ(pointers.switchLight(r, c), named.switchLight(r, c))
                        << "frame " << f << " switch light " << r << c;
                }
            }
            moved = moved || pointers.light(0, 0) > 0.5f;
        }
        EXPECT_TRUE(moved);
        EXPECT_EQ(pointers.light(5, 2), 0.f);
        EXPECT_EQ(pointers.switchLight(0, 2), 0.f);
        EXPECT_EQ(pointers.light(3, 1), 0.f);
        EXPECT_EQ(pointers.light(1, 2), 0.f);
        // The script's instrument still runs: a channel it made another kind was skipped.
        EXPECT_EQ(pointers.message().find("INIT ERROR"), std::string::npos) << pointers.message();
        CsoundEngine* engine = pointers.engine();
        EXPECT_EQ(engine->knobChannels[5], &engine->skippedInput);
        EXPECT_EQ(engine->knobChannels[4], &engine->skippedInput);
        EXPECT_EQ(engine->lightChannels[3 * 3 + 1], &CsoundEngine::skippedOutput);
        EXPECT_EQ(engine->lightChannels[3 * 1 + 2], &CsoundEngine::skippedOutput);
        EXPECT_EQ(engine->switchLightChannels[3 * 4 + 1], &CsoundEngine::skippedOutput);
    }
}

} // namespace

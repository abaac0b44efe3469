// The Csound engine through the real Csound, driven by a module stepped on the test thread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include <sys/stat.h>

#include <csound/csound.h>

#include "CsoundEngine.hpp"
#include "module_drivers.hpp"

using csoundtest::document;
using csoundtest::ModuleDriver;

namespace {

// Every row: in -> out, knob -> red row light, switch -> green row light.
const char* const MIRROR_ORCHESTRA = R"(
instr 1
  ain1 chnget "in1"
  ain2 chnget "in2"
  ain3 chnget "in3"
  ain4 chnget "in4"
  ain5 chnget "in5"
  ain6 chnget "in6"
  chnset ain1, "out1"
  chnset ain2, "out2"
  chnset ain3, "out3"
  chnset ain4, "out4"
  chnset ain5, "out5"
  chnset ain6, "out6"
  chnset chnget:k("k1"), "l1r"
  chnset chnget:k("k2"), "l2r"
  chnset chnget:k("k3"), "l3r"
  chnset chnget:k("k4"), "l4r"
  chnset chnget:k("k5"), "l5r"
  chnset chnget:k("k6"), "l6r"
  chnset chnget:k("s1"), "l1g"
  chnset chnget:k("s2"), "l2g"
  chnset chnget:k("s3"), "l3g"
  chnset chnget:k("s4"), "l4g"
  chnset chnget:k("s5"), "l5g"
  chnset chnget:k("s6"), "l6g"
endin
)";

// Writes a constant to out1 and to some lights, so that a refused script would show.
const char* const CONSTANT_ORCHESTRA = R"(
instr 1
  chnset a(5), "out1"
  chnset 0.75, "l3g"
  chnset 1.5, "l1r"
  chnset -0.25, "sl6b"
  chnset 1000, "sl2r"
endin
)";

bool everyOutputAndLightIsZero(const ModuleDriver& driver) {
    for (int r = 0; r < ROW_COUNT; ++r) {
        if (driver.output(r) != 0.f) return false;
        for (int c = 0; c < 3; ++c)
            if (driver.light(r, c) != 0.f || driver.switchLight(r, c) != 0.f) return false;
    }
    return true;
}

TEST(CsoundEngine, MapsEveryRowBothWays) {
    ModuleDriver driver;
    driver.load(document(MIRROR_ORCHESTRA, 8));
    ASSERT_EQ(driver.engineName(), "Csound");
    const float inputs[ROW_COUNT] = {5.f, -3.25f, 10.f, 0.125f, -10.f, 1e-3f};
    const float knobs[ROW_COUNT] = {0.1f, 0.f, 1.f, 0.33f, 0.5f, 0.999f};
    const bool switches[ROW_COUNT] = {true, false, true, true, false, true};
    for (int r = 0; r < ROW_COUNT; ++r) {
        driver.setInput(r, inputs[r]);
        driver.setKnob(r, knobs[r]);
        driver.setSwitch(r, switches[r]);
    }
    driver.run(8 * 4);
    for (int r = 0; r < ROW_COUNT; ++r) {
        SCOPED_TRACE("row " + std::to_string(r + 1));
        EXPECT_EQ(driver.output(r), inputs[r]);
        EXPECT_EQ(driver.light(r, 0), knobs[r]);
        EXPECT_EQ(driver.light(r, 1), switches[r] ? 1.f : 0.f);
    }
    // The script reads the knobs without moving them.
    for (int r = 0; r < ROW_COUNT; ++r)
        EXPECT_EQ(driver.module->params[Scriblet::KNOB_PARAM + r].getValue(), knobs[r]);
}

TEST(CsoundEngine, BlockReachesTheScriptOnePeriodLater) {
    const int ksmps = 4;
    ModuleDriver driver;
    driver.load(document(MIRROR_ORCHESTRA, ksmps));
    // Frame f's input is f: a frame's input comes back one block plus one period later.
    for (int f = 0; f < 40 * ksmps; ++f) {
        driver.setInput(0, float(f));
        driver.run(1);
        float expected = f >= 2 * ksmps - 1 ? float(f - 2 * ksmps + 1) : 0.f;
        ASSERT_EQ(driver.output(0), expected) << "frame " << f;
    }
    // A knob moved during a block shows after the step that follows the block's own step.
    driver.setKnob(0, 0.25f);
    driver.run(ksmps);
    EXPECT_EQ(driver.light(0, 0), 0.5f);
    driver.run(ksmps);
    EXPECT_EQ(driver.light(0, 0), 0.25f);
}

struct ScaleCase {
    const char* zeroDbfs;
    float expected;
};

TEST(CsoundEngine, ScalesOutputsByZeroDbfs) {
    // 2.5 truncates to 2, as stored scripts expect; below 1 the exact level divides.
    const ScaleCase cases[] = {{"1", 5.f},    {"10", 0.5f},   {"2.5", 2.5f},
                               {"0.5", 10.f}, {"0.25", 20.f}, {"32768", 5.f / 32768.f}};
    // A period of one frame takes a path of its own.
    for (int ksmps : {16, 1})
        for (const ScaleCase& c : cases) {
            SCOPED_TRACE("ksmps " + std::to_string(ksmps) + ", 0dbfs " + c.zeroDbfs);
            ModuleDriver driver;
            driver.load(document(CONSTANT_ORCHESTRA, ksmps, c.zeroDbfs));
            driver.run(16 * 3);
            EXPECT_FLOAT_EQ(driver.output(0), c.expected);
        }
}

TEST(CsoundEngine, PassesLightsUnchanged) {
    ModuleDriver driver;
    driver.load(document(CONSTANT_ORCHESTRA, 16, "10"));
    driver.run(16 * 3);
    EXPECT_EQ(driver.light(2, 1), 0.75f);
    EXPECT_EQ(driver.light(0, 0), 1.5f);
    EXPECT_EQ(driver.switchLight(5, 2), -0.25f);
    EXPECT_EQ(driver.switchLight(1, 0), 1000.f);
    // Lights that the script never writes read 0.
    EXPECT_EQ(driver.light(0, 1), 0.f);
    EXPECT_EQ(driver.switchLight(5, 0), 0.f);
}

struct RefusedCase {
    const char* what;
    std::string script;
    std::string message;
};

TEST(CsoundEngine, RefusedScriptStaysInert) {
    const RefusedCase cases[] = {
        {"syntax error",
         document(std::string(CONSTANT_ORCHESTRA) + "instr 2\n  a1 nosuchopcode 1\nendin\n"),
         "Csound could not compile\nerror: syntax error, unexpected T_IDENT (token "
         "\"nosuchopcode\") from file script.csd (1), line 19"},
        {"ksmps 5000", document(CONSTANT_ORCHESTRA, 5000),
         "ksmps 5000 is larger than the block of 4096 frames"},
        {"0dbfs 0", document(CONSTANT_ORCHESTRA, 16, "0"), "0dbfs 0 is not above 0"},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleDriver driver;
        driver.load(c.script);
        EXPECT_EQ(driver.engineName(), "Csound");
        EXPECT_EQ(driver.message(), c.message);
        driver.setInput(0, 3.f);
        driver.setKnob(2, 0.9f);
        for (int block = 0; block < 200; ++block) {
            driver.run(32);
            ASSERT_TRUE(everyOutputAndLightIsZero(driver));
        }
        // The engine stays (its process never fails) and the module's defaults stand.
        EXPECT_NE(driver.engine(), nullptr);
        EXPECT_EQ(driver.message(), c.message);
        EXPECT_EQ(driver.module->playingBlock().bufferSize, 1);
        EXPECT_EQ(driver.module->stepDivider(), 32);
    }
}

TEST(CsoundEngine, EndedScoreHoldsTheLastFrame) {
    // Ten periods of 32 frames, each one counted on a light, with a ramp on out3 that moves
    // every frame.
    const char* orchestra = R"(
instr 1
  kcount init 0
  kcount += 1
  chnset kcount, "l2b"
  chnset kcount * 2, "sl1g"
  aramp phasor 48000 / 32
  chnset aramp + kcount, "out3"
endin
)";
    ModuleDriver driver;
    driver.load(document(orchestra, 32, "1", "i1 0 " + std::to_string(320.0 / 48000)));
    driver.run(48000);
    const float lastCount = driver.light(1, 2);
    EXPECT_GE(lastCount, 9.f);
    EXPECT_LE(lastCount, 11.f);
    // The last frame of the last period: its count plus the ramp's top.
    const float held = driver.output(2);
    EXPECT_GT(held, lastCount + 0.9f);
    for (int frame = 0; frame < 100 * 32; ++frame) {
        driver.run(1);
        ASSERT_EQ(driver.output(2), held) << "frame " << frame;
        ASSERT_EQ(driver.light(1, 2), lastCount);
        ASSERT_EQ(driver.switchLight(0, 1), lastCount * 2);
    }
    EXPECT_NE(driver.engine(), nullptr);
    EXPECT_EQ(driver.engineName(), "Csound");
}

TEST(CsoundEngine, OutputsAreClearedAfterEachPeriod) {
    // Two voices mix into out1; a third, on out2, ends after a tenth of a second.
    const char* orchestra = R"(
instr 1
  chnmix a(0.25), "out1"
endin
instr 2
  chnmix a(0.5), "out1"
endin
instr 3
  chnmix a(1), "out2"
endin
)";
    // A period of one frame has a copy of its own.
    for (int ksmps : {1, 32}) {
        SCOPED_TRACE("ksmps " + std::to_string(ksmps));
        ModuleDriver driver;
        driver.load(document(orchestra, ksmps, "1", "i1 0 3600\ni2 0 3600\ni3 0 0.1"));
        driver.run(ksmps * 3);
        EXPECT_EQ(driver.output(0), 0.75f);
        EXPECT_EQ(driver.output(1), 1.f);
        driver.run(4800 + ksmps * 2);
        for (int frame = 0; frame < 32 * 100; ++frame) {
            driver.run(1);
            ASSERT_EQ(driver.output(0), 0.75f) << "frame " << frame;
            ASSERT_EQ(driver.output(1), 0.f) << "frame " << frame;
        }
    }
}

struct ErrorCase {
    const char* what;
    std::string orchestra;
    std::string options;
    const char* message;
};

TEST(CsoundEngine, ErrorsNameCsoundsFirstError) {
    // The orchestra starts on line 10 of the document.
    const ErrorCase cases[] = {
        {"unknown opcode",
         "instr 1\n  aosc oscili 0.5, 440\n  aout moogladdr aosc, 1000, 0.5\nendin\n", "",
         "Csound could not compile\nerror: syntax error, unexpected T_IDENT (token "
         "\"moogladdr\") from file script.csd (1), line 12"},
        {"syntax error", "instr 1\n  aout oscil 1,\n  chnset aout, \"out1\"\nendin\n", "",
         "Csound could not compile\nerror: syntax error, unexpected T_IDENT, expecting NEWLINE "
         "or ',' (token \"aout\") from file script.csd (1), line 12"},
        {"variable used before it is set", "instr 1\n  chnset a(kfoo), \"out1\"\nendin\n", "",
         "Csound could not compile\nerror: Variable 'kfoo' used before defined Line 10 from "
         "file script.csd (1)"},
        {"opcode of the wrong type, after the parser's bare error:",
         "instr 1\n  kx = 0\n  kn = ftlen(kx)\nendin\n", "",
         "Csound could not compile\nerror: opcode 'ftlen' for expression with arg types k not "
         "found, line 12 from file script.csd (1)"},
        {"MIDI device that does not open", "instr 1\nendin\n", "-M0",
         "Csound could not start\nALSA: error opening MIDI input device: '0' *** error "
         "opening MIDI in device: -1 (Unknown MIDI error)"},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleDriver driver;
        driver.load(document(c.orchestra, 32, "1", "i1 0 3600", c.options));
        EXPECT_EQ(driver.message(), c.message);
        // No colour codes from the terminal.
        EXPECT_EQ(driver.message().find('\033'), std::string::npos);
    }
    // A reason that names no error and no line: the engine finds the line.
    ModuleDriver driver;
    driver.load("<CsoundSynthesizer>\n<CsInstruments>\ninstr 1\nendin\n<CsScore>\ni1 0 1\n"
                "</CsScore>\n</CsoundSynthesizer>\n");
    EXPECT_EQ(driver.message(), "Csound could not compile\nline 8 (the last): Missing end tag "
                                "</CsInstruments> for the <CsInstruments> of line 2");
}

// What the script says stays on display through Csound's own progress messages: a new
// instrument's allocation, score events and the end of the score.
TEST(CsoundEngine, TheDisplayShowsTheScriptsVoiceNotCsoundsChatter) {
    const char* orchestra = R"(
instr 1
  prints "knob 1 sets the cutoff\n"
endin
instr 2
  chnset a(0.5), "out1"
endin
instr 3
  puts "a warning of the script's own", 1
endin
)";
    ModuleDriver driver;
    driver.load(document(orchestra, 32, "1", "i1 0 0.1\ni2 0.2 0.1\ni2 0.4 0.1"));
    EXPECT_EQ(driver.message(), "knob 1 sets the cutoff\n");
    // Past the second instrument's starts and the end of the score.
    driver.run(48000);
    EXPECT_EQ(driver.message(), "knob 1 sets the cutoff\n");
    // Each of the script's own messages replaces the one before.
    driver.load(document(orchestra, 32, "1", "i1 0 0.1\ni3 0.2 0.1"));
    driver.run(48000);
    EXPECT_EQ(driver.message(), "a warning of the script's own\n");
}

// The panel's values as the script's instrument reads them at i-time in its first period.
const char* const ITIME_CONTROLS_ORCHESTRA = R"(
instr 1
  ik1 chnget "k1"
  chnset ik1, "l1r"
  chnset chnget:i("k6"), "l6r"
  chnset chnget:i("s2"), "sl2g"
  chnset chnget:i("s3"), "sl3g"
endin
)";

TEST(CsoundEngine, KnobsAndSwitchesAreInTheirChannelsAtStart) {
    csoundtest::EngineDriver driver;
    // As after a reload: the second start sees the values of that moment.
    for (float knob : {0.25f, 0.75f}) {
        SCOPED_TRACE("knob " + std::to_string(knob));
        ProcessBlock* block = driver.block();
        block->sampleRate = 48000.f;
        block->knobs[0] = knob;
        block->knobs[5] = 1.f - knob;
        block->switches[1] = knob < 0.5f;
        block->switches[2] = knob > 0.5f;
        driver.start(document(ITIME_CONTROLS_ORCHESTRA, 32));
        ASSERT_EQ(driver.message().find("could not"), std::string::npos) << driver.message();
        // The first period is performed at the first step and plays from the second.
        driver.period();
        driver.period();
        EXPECT_EQ(block->lights[0][0], knob);
        EXPECT_EQ(block->lights[5][0], 1.f - knob);
        EXPECT_EQ(block->switchLights[1][1], knob < 0.5f ? 1.f : 0.f);
        EXPECT_EQ(block->switchLights[2][1], knob > 0.5f ? 1.f : 0.f);
    }
}

// Through the module's own start: the panel as it stands reaches i-time code at the start and
// at a reload, and a change of the host's rate restarts the script at the new rate.
TEST(CsoundEngine, AModuleStartGivesTheScriptThePanelAndTheHostsRate) {
    const char* orchestra = R"(
instr 1
  ival chnget "k1"
  isw chnget "s2"
  chnset a(ival), "out1"
  chnset a(isw), "out2"
  chnset a(sr / 100000), "out3"
endin
)";
    struct RestoreRate {
        float rate = norvo::engine::getSampleRate();
        ~RestoreRate() { norvo::engine::setSampleRate(rate); }
    } restore;
    norvo::engine::setSampleRate(44100.f);
    ModuleDriver driver;
    driver.setKnob(0, 0.75f);
    driver.setSwitch(1, true);
    driver.load(document(orchestra));
    driver.run(64);
    EXPECT_EQ(driver.output(0), 0.75f);
    EXPECT_EQ(driver.output(1), 1.f);
    EXPECT_FLOAT_EQ(driver.output(2), 0.441f);

    driver.setKnob(0, 0.25f);
    driver.setSwitch(1, false);
    driver.module->loadPath();
    driver.run(64);
    EXPECT_EQ(driver.output(0), 0.25f) << "after a reload";
    EXPECT_EQ(driver.output(1), 0.f);

    norvo::engine::setSampleRate(48000.f);
    driver.module->onSampleRateChange();
    driver.run(64);
    EXPECT_FLOAT_EQ(driver.output(2), 0.48f) << "restarted at the new rate";
    EXPECT_EQ(driver.output(0), 0.25f);
}

// Rising zero crossings of out1 per second over a second of periods at 48 kHz.
double measuredFrequency(csoundtest::EngineDriver& driver) {
    const int ksmps = driver.engine->ksmps;
    int crossings = 0;
    float previous = 0.f;
    for (int period = 0; period < 48000 / ksmps; ++period) {
        driver.period();
        for (int i = 0; i < ksmps; ++i) {
            float sample = driver.block()->outputs[0][i];
            crossings += previous < 0.f && sample >= 0.f;
            previous = sample;
        }
    }
    return crossings * 48000.0 / (48000 / ksmps * ksmps);
}

TEST(CsoundEngine, ScriptPlaysInTuneAtTheHostsRate) {
    // Written for 44.1 kHz; with kr, Csound would otherwise find the rates inconsistent.
    for (const char* rates : {"sr = 44100\nksmps = 32\n", "sr = 44100\nkr = 1378.125\nksmps = 32\n",
                              "sr = 44100\nkr = 4410\n"}) {
        SCOPED_TRACE(rates);
        csoundtest::EngineDriver driver;
        driver.block()->sampleRate = 48000.f;
        driver.start(std::string("<CsoundSynthesizer>\n<CsInstruments>\n") + rates +
                     "0dbfs = 1\ninstr 1\n  chnset oscili(1, 1000), \"out1\"\nendin\n"
                     "</CsInstruments>\n<CsScore>\ni1 0 3600\n</CsScore>\n</CsoundSynthesizer>\n");
        ASSERT_EQ(driver.message().find("could not"), std::string::npos) << driver.message();
        // The period that the script names, or that its kr gives at its own rate.
        EXPECT_EQ(driver.engine->ksmps, std::strstr(rates, "32") ? 32 : 10);
        EXPECT_NEAR(measuredFrequency(driver), 1000.0, 2.0);
    }
}

TEST(CsoundEngine, PeriodsFromOneFrameToAWholeBlock) {
    for (int ksmps : {1, 4096}) {
        SCOPED_TRACE("ksmps " + std::to_string(ksmps));
        ModuleDriver driver;
        driver.load(document(MIRROR_ORCHESTRA, ksmps));
        ASSERT_EQ(driver.module->playingBlock().bufferSize, ksmps);
        ASSERT_EQ(driver.module->stepDivider(), 1);
        for (int f = 0; f < 3 * ksmps + 8; ++f) {
            driver.setInput(0, float(f % 1000));
            driver.run(1);
            if (f >= 2 * ksmps - 1) {
                ASSERT_EQ(driver.output(0), float((f - 2 * ksmps + 1) % 1000)) << "frame " << f;
            }
        }
    }
}

TEST(CsoundEngine, CutsALongMessageTo4095Bytes) {
    const char* orchestra = R"(
instr 1
  Stext = ""
  icount = 0
  while icount < 500 do
    Stext strcat Stext, "abcdefghi-"
    icount += 1
  od
  puts Stext, 1
endin
)";
    ModuleDriver driver;
    driver.load(document(orchestra));
    driver.run(32);
    std::string expected;
    for (int i = 0; i < 500; ++i)
        expected += "abcdefghi-";
    std::string message = driver.message();
    EXPECT_EQ(message.size(), 4095u);
    EXPECT_EQ(message, expected.substr(0, 4095));
}

bool udpPortIsOpen(int port) {
    std::string text =
        csoundtest::readFile("/proc/net/udp") + csoundtest::readFile("/proc/net/udp6");
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    return text.find(hex) != std::string::npos;
}

TEST(CsoundEngine, ScriptNeverOpensTheUdpServer) {
    const int port = 47000 + int(getpid() % 1000);
    std::string script =
        document(MIRROR_ORCHESTRA, 32, "1", "i1 0 3600", "--port=" + std::to_string(port));
    // Left to itself, Csound opens the server that the script asks for.
    {
        Csound bare;
        bare.SetOption("-n");
        bare.SetHostImplementedAudioIO(1, 0);
        ASSERT_EQ(bare.CompileCsdText(script.c_str()), 0);
        bare.Start();
        ASSERT_GE(csoundUDPServerStatus(bare.GetCsound()), 0);
        ASSERT_TRUE(udpPortIsOpen(port));
        bare.Reset();
    }
    ModuleDriver driver;
    driver.load(script);
    driver.run(32 * 10);
    ASSERT_NE(driver.engine(), nullptr);
    EXPECT_EQ(csoundUDPServerStatus(driver.engine()->csound->GetCsound()), CSOUND_ERROR);
    EXPECT_FALSE(udpPortIsOpen(port));
}

TEST(CsoundEngine, FindsTheFilesThatAScriptNamesBesideIt) {
    // The test's own folder is elsewhere; the script's folder has a space in its name.
    ModuleDriver driver;
    std::string folder = driver.folder.file("my sounds");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    testfiles::writeFile(folder + "/lib.inc", "giLevel init 0.5\n");
    testfiles::writeFile(folder + "/sample.wav",
                         testfiles::monoWav(std::vector<int16_t>(48000, 8192)));
    const char* orchestra = R"(
#include "lib.inc"
giTable ftgen 1, 0, 0, -1, "sample.wav", 0, 0, 0
instr 1
  chnset a(giLevel), "out1"
  aLoop diskin2 "sample.wav", 1, 0, 1
  chnset aLoop, "out2"
  chnset a(tab:k(100, giTable)), "out3"
endin
)";
    driver.load(document(orchestra), "my sounds/script.csd");
    ASSERT_NE(driver.message(), "Csound could not compile");
    driver.run(32 * 4);
    EXPECT_EQ(driver.output(0), 0.5f);
    EXPECT_EQ(driver.output(1), 0.25f);
    EXPECT_EQ(driver.output(2), 0.25f);
}

TEST(CsoundEngine, StartStopCyclesKeepMemoryFlat) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers hold on to freed memory; AddressSanitizer's leak check "
                    "covers this instead";
#endif
    ModuleDriver driver;
    std::string script = document(MIRROR_ORCHESTRA);
    driver.load(script);
    auto cycle = [&] {
        driver.module->setScript(script);
        driver.run(32 * 4);
    };
    for (int i = 0; i < 20; ++i)
        cycle();
    long before = csoundtest::residentKilobytes();
    for (int i = 0; i < 200; ++i)
        cycle();
    long after = csoundtest::residentKilobytes();
    ASSERT_GT(before, 0);
    RecordProperty("resident_growth_kb", std::to_string(after - before));
    // One leaked Csound instance a cycle would add well over this.
    EXPECT_LT(after - before, 32 * 1024) << "before " << before << " kB, after " << after << " kB";
}

} // namespace

// Common Csound idioms through the module, each twinned against the csound program on the same
// script: the program plays the host's part with an instrument that feeds in1 from the same
// input (instr 1) and one that writes the out channels to its sound file (instr 999), and the
// module's outputs must be the program's, delayed, to the last bit.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CsoundEngine.hpp"
#include "module_drivers.hpp"

using csoundtest::document;
using csoundtest::ModuleDriver;

namespace {

const char* const CSOUND_PROGRAM = "/usr/bin/csound";
const int FRAMES = 9600;

// How the script uses one jack's channel.
enum Rate { UNUSED, AUDIO, CONTROL };

struct Idiom {
    const char* what;
    int ksmps;
    std::string orchestra;
    // The script's use of in1 and of out1..out6.
    Rate input;
    Rate outputs[ROW_COUNT];
    std::string options = "";
    // Knob 1 as the panel holds it from before the start.
    float knob1 = 0.5f;
    // What the csound program needs besides the host's rate to play the script as the host
    // does.
    std::vector<std::string> programOptions = {};
    // The script's 0dbfs, by which the module divides its outputs and the program's host part
    // the samples it writes.
    const char* zeroDbfs = "1";
};

// The input that the host feeds to in1: a ramp that wraps, different in every frame.
float inputAt(int frame) {
    return float(frame % 777) / 100.f - 3.f;
}

using Rows = std::vector<std::vector<float>>;

// The host runs at 48 kHz, as the module is stepped.
struct HostAt48k {
    float rate = norvo::engine::getSampleRate();
    HostAt48k() { norvo::engine::setSampleRate(48000.f); }
    ~HostAt48k() { norvo::engine::setSampleRate(rate); }
};

// The first frame of the module's blocks, modulo ksmps: a control-rate read takes the input
// of that frame, and the program's input is shifted to match.
int blockPhase(int ksmps) {
    HostAt48k host;
    ModuleDriver driver;
    driver.load(document("instr 10\n  chnset upsamp(chnget:k(\"in1\")), \"out1\"\nendin\n", ksmps,
                         "1", "i10 0 3600"));
    for (int frame = 0; frame < 8 * ksmps; ++frame) {
        driver.setInput(0, float(frame));
        driver.run(1);
    }
    return int(driver.output(0)) % ksmps;
}

// The module's outputs, frame by frame, with the input fed to in1.
Rows moduleOutputs(const Idiom& idiom, const std::string& script) {
    HostAt48k host;
    ModuleDriver driver;
    driver.setKnob(0, idiom.knob1);
    driver.load(script);
    EXPECT_EQ(driver.message().find("could not"), std::string::npos) << driver.message();
    Rows rows(ROW_COUNT);
    for (int frame = 0; frame < FRAMES; ++frame) {
        driver.setInput(0, inputAt(frame));
        driver.run(1);
        for (int r = 0; r < ROW_COUNT; ++r)
            rows[r].push_back(driver.output(r));
    }
    return rows;
}

// The host's part for the csound program: in1 from the input file, the panel's knob, and
// the out channels into the program's sound file.
std::string hostInstruments(const Idiom& idiom) {
    std::string host = "instr 1\n  ain diskin2 \"input.wav\", 1\n";
    if (idiom.input == AUDIO) host += "  chnset ain, \"in1\"\n";
    if (idiom.input == CONTROL) host += "  chnset downsamp(ain), \"in1\"\n";
    host += "endin\ninstr 999\n";
    for (int r = 0; r < ROW_COUNT; ++r) {
        std::string n = std::to_string(r + 1);
        if (idiom.outputs[r] == AUDIO)
            host += "  outch " + n + ", chnget:a(\"out" + n + "\") / 0dbfs\n  chnclear \"out" + n +
                    "\"\n";
        if (idiom.outputs[r] == CONTROL)
            host += "  outch " + n + ", upsamp(chnget:k(\"out" + n + "\") / 0dbfs)\n";
    }
    return host + "endin\n";
}

// The csound program's outputs on the same script with the host's part added.
Rows programOutputs(const Idiom& idiom) {
    csoundtest::TempFolder folder;
    std::vector<float> input;
    int phase = blockPhase(idiom.ksmps);
    for (int frame = phase; frame < FRAMES; ++frame)
        input.push_back(inputAt(frame));
    folder.write("input.wav", testfiles::monoWav(input));
    char knob[64];
    std::snprintf(knob, sizeof knob, "chnset %.9g, \"k1\"\n", idiom.knob1);
    std::string seconds = std::to_string(double(FRAMES) / 48000);
    std::string text =
        document(knob + idiom.orchestra + hostInstruments(idiom), idiom.ksmps, idiom.zeroDbfs,
                 "i1 0 " + seconds + "\ni10 0 " + seconds + "\ni999 0 " + seconds, idiom.options);
    std::string path = folder.write("twin.csd", text);
    std::vector<std::string> args{"-d", "-r", "48000", "--nchnls=6", "-h", "-f", "-o", "out.raw"};
    args.insert(args.end(), idiom.programOptions.begin(), idiom.programOptions.end());
    args.push_back(path);
    csoundtest::ProgramResult result =
        csoundtest::runProgram(CSOUND_PROGRAM, args, {}, {}, 60, folder.path);
    EXPECT_EQ(result.status, 0) << result.err;
    std::string raw = csoundtest::readFile(folder.file("out.raw"));
    size_t frames = raw.size() / (4 * ROW_COUNT);
    Rows rows(ROW_COUNT, std::vector<float>(frames));
    for (size_t f = 0; f < frames; ++f)
        for (int r = 0; r < ROW_COUNT; ++r)
            std::memcpy(&rows[r][f], raw.data() + 4 * (f * ROW_COUNT + r), 4);
    return rows;
}

// The frames by which the module plays what the program plays: what the script makes by itself
// plays from the frame that completes the first block (ksmps - 1 frames on), and an input comes
// out a period later than the script reads it (2 * ksmps - 1 frames on), in the host's
// process and apart alike.
int expectedDelay(const Idiom& idiom) {
    return idiom.input != UNUSED ? 2 * idiom.ksmps - 1 : idiom.ksmps - 1;
}

// The frames at which the module's row is not the program's row delayed by delay frames, with
// silence before it, from the first frame on.
int framesDiffering(const std::vector<float>& module, const std::vector<float>& program,
                    int delay) {
    int differing = 0;
    for (int f = 0; f < int(module.size()) && f - delay < int(program.size()); ++f)
        differing += module[f] != (f < delay ? 0.f : program[f - delay]);
    return differing;
}

bool moves(const std::vector<float>& row) {
    for (float v : row)
        if (v != row.back()) return true;
    return false;
}

TEST(CsoundIdioms, EachPlaysAsTheCsoundProgramPlaysIt) {
    ASSERT_EQ(csoundtest::runProgram(CSOUND_PROGRAM, {"--version"}).status, 0)
        << "the csound program is not installed";
    const Idiom idioms[] = {
        {"in1 and out1 at audio rate",
         32,
         "instr 10\n  chnset chnget:a(\"in1\") * 2, \"out1\"\nendin\n",
         AUDIO,
         {AUDIO}},
        {"in1 read at control rate",
         32,
         "instr 10\n  kcv chnget \"in1\"\n  chnset upsamp(kcv), \"out1\"\nendin\n",
         CONTROL,
         {AUDIO}},
        {"a gate written at control rate beside audio outputs",
         16,
         "instr 10\n  kgate = lfo(1, 300, 3) > 0 ? 1 : 0\n  chnset kgate, \"out2\"\n"
         "  chnset oscili(0.5, 440), \"out1\"\n  chnset oscili(0.25, 110), \"out3\"\nendin\n",
         UNUSED,
         {AUDIO, CONTROL, AUDIO}},
        {"channels that the header declares",
         8,
         "chn_k \"in1\", 1\nchn_a \"out4\", 2\nchn_k \"out5\", 2\ninstr 10\n"
         "  kcv chnget \"in1\"\n  chnset a(kcv), \"out4\"\n  chnset kcv * 0.5, \"out5\"\nendin\n",
         CONTROL,
         {UNUSED, UNUSED, UNUSED, AUDIO, CONTROL}},
        {"control rate at one frame a period",
         1,
         "instr 10\n  kcv chnget \"in1\"\n  chnset kcv, \"out6\"\nendin\n",
         CONTROL,
         {UNUSED, UNUSED, UNUSED, UNUSED, UNUSED, CONTROL}},
        {"an impulse train from the first sample on",
         32,
         "instr 10\n  chnset mpulse(1, 100 / sr), \"out1\"\nendin\n",
         UNUSED,
         {AUDIO}},
        {"an impulse train at one frame a period",
         1,
         "instr 10\n  chnset mpulse(1, 100 / sr), \"out1\"\nendin\n",
         UNUSED,
         {AUDIO}},
        {"outputs at both rates at a 0dbfs of 4",
         16,
         "instr 10\n  chnset lfo(4, 300, 3), \"out2\"\n  chnset oscili(2.5, 440), "
         "\"out1\"\nendin\n",
         UNUSED,
         {AUDIO, CONTROL},
         "",
         0.5f,
         {},
         "4"},
        {"the header reads the knob",
         32,
         "giKnob chnget \"k1\"\ninstr 10\n  chnset a(giKnob) + oscili(0.1, 100), \"out1\"\nendin\n",
         UNUSED,
         {AUDIO},
         "",
         0.75f},
        {"the script's sample and control rates as options",
         32,
         "instr 10\n  chnset oscili(1, 1000), \"out1\"\n  chnset oscili:k(1, 10), "
         "\"out2\"\nendin\n",
         UNUSED,
         {AUDIO, CONTROL},
         "-r 44100 -k 1378.125",
         0.5f,
         {"-k", "1500"}},
    };
    for (const Idiom& idiom : idioms) {
        for (bool apart : {false, true}) {
            SCOPED_TRACE(std::string(idiom.what) + (apart ? ", apart" : ", in process"));
            csoundtest::RunApart placement(apart);
            std::string script =
                document(idiom.orchestra, idiom.ksmps, idiom.zeroDbfs, "i10 0 3600", idiom.options);
            Rows module = moduleOutputs(idiom, script);
            Rows program = programOutputs(idiom);
            for (int r = 0; r < ROW_COUNT; ++r) {
                SCOPED_TRACE("out" + std::to_string(r + 1));
                if (idiom.outputs[r] == UNUSED) {
                    EXPECT_FALSE(moves(module[r]));
                    continue;
                }
                ASSERT_GE(program[r].size(), size_t(FRAMES / 2));
                EXPECT_TRUE(moves(program[r]));
                EXPECT_EQ(framesDiffering(module[r], program[r], expectedDelay(idiom)), 0);
            }
        }
    }
}

struct ErrorIdiom {
    const char* what;
    std::string orchestra;
    std::string score;
    // The line of the failing opcode in the document, as Csound names it.
    const char* line;
};

// Csound's error line as the csound program prints it, on one line, or empty.
std::string programError(const std::string& err) {
    std::string text;
    for (char c : err) {
        if (c == '\033') continue;
        text += c;
    }
    for (const char* marker : {"INIT ERROR", "PERF ERROR"}) {
        size_t at = text.find(marker);
        if (at == std::string::npos) continue;
        std::string line = text.substr(at, text.find('\n', at) - at);
        // Colour resets that followed the escape characters.
        for (size_t reset; (reset = line.find("[m")) != std::string::npos;)
            line.erase(reset, 2);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r'))
            line.pop_back();
        return line;
    }
    return "";
}

TEST(CsoundIdioms, RunTimeErrorsReachTheModuleAsTheCsoundProgramPrintsThem) {
    const ErrorIdiom idioms[] = {
        {"an init error",
         "instr 10\n  aL diskin2 \"missing.wav\", 1\n  chnset aL, \"out1\"\nendin\n", "i10 0.1 1",
         " line 11:"},
        {"a performance error",
         "instr 10\n  kArr[] init 4\n  kIndex = 7\n  chnset kArr[kIndex], \"out1\"\nendin\n",
         "i10 0.1 1", " line 13:"},
    };
    for (const ErrorIdiom& idiom : idioms) {
        SCOPED_TRACE(idiom.what);
        std::string script = document(idiom.orchestra, 32, "1", idiom.score);
        csoundtest::TempFolder folder;
        std::string path = folder.write("twin.csd", script);
        csoundtest::ProgramResult program =
            csoundtest::runProgram(CSOUND_PROGRAM, {"-n", "-d", path}, {}, {}, 60, folder.path);
        std::string expected = programError(program.err);
        ASSERT_FALSE(expected.empty()) << program.err;
        EXPECT_NE(expected.find(idiom.line), std::string::npos) << expected;

        ModuleDriver driver;
        driver.load(script);
        driver.run(48000);
        EXPECT_EQ(driver.message(), expected);
        // Chatter after the error does not replace it, and the host hears of it once.
        driver.run(48000);
        EXPECT_EQ(driver.message(), expected);
        std::vector<std::string> errors;
        EXPECT_EQ(driver.module->takeScriptErrors(errors), 1u);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], expected);
    }
}

} // namespace

// norvo render plays a script in a process of its own (the default) frame for frame as in the
// host's process: every column of the CSV file, from frame 0 on, at every period.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "csound_support.hpp"
#include "program_process.hpp"

using namespace program_test;

namespace {

struct TwinCase {
    const char* what;
    int ksmps;
    std::string orchestra;
    std::vector<std::string> options;
};

// Renders script with options in the placement that the settings choose; the CSV's lines.
std::vector<std::string> renderCsv(const std::string& script,
                                   const std::vector<std::string>& options, bool apart,
                                   std::string& err) {
    TempDir dir;
    std::vector<std::string> env = norvoEnvironment(dir);
    writeFile(dir.file("user/Ostrel-Scriblet.json"),
              std::string("{\"runScriptsInOwnProcess\": ") + (apart ? "true" : "false") + "}");
    writeFile(dir.file("twin.csd"), script);
    std::vector<std::string> args{"render", dir.file("twin.csd"), "--frames", "6000",
                                  "--csv",  dir.file("twin.csv")};
    args.insert(args.end(), options.begin(), options.end());
    ProgramResult r = runProgram(NORVO_PROGRAM, args, env);
    err = r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    return lines(readFile(dir.file("twin.csv")));
}

const char* const PASS_THROUGH = "instr 1\n  chnset chnget:a(\"in1\"), \"out1\"\nendin\n";

// A voice: a pitch CV on in1, a gate on in2, the knob as its cutoff and a switch as an accent,
// with a light that follows the gate.
const char* const VOICE = R"(instr 1
  kcv chnget "in1"
  kgate chnget "in2"
  kcut chnget "k1"
  kacc chnget "s1"
  kenv port kgate > 1 ? 1 : 0, 0.002
  asig vco2 0.3 + 0.2 * kacc, 110 * 2 ^ kcv
  asig moogladder asig, 200 + 4000 * kcut, 0.4
  chnset asig * kenv, "out1"
  chnset kenv * 5, "out2"
  chnset kenv, "l1g"
  chnset kacc, "sl1r"
endin
)";

// Knob steps and switch pulses of one and five frames, each landing on its own frame.
const char* const CONTROLS = R"(instr 1
  chnset a(chnget:k("k1")), "out1"
  chnset a(chnget:k("s3")), "out2"
  chnset a(chnget:k("s4")), "out3"
  chnset chnget:k("k1"), "l2r"
endin
)";

// Bursts of 90 frames every 200 on a sound file, so that whole periods of the input and of the
// output fall silent and sound again: apart, silent rows are left out of the exchange, and a
// row left with the period before's samples would differ.
std::string burstsFile(const TempDir& dir) {
    std::vector<float> bursts(6000, 0.f);
    for (size_t start = 40; start + 90 <= bursts.size(); start += 200)
        for (size_t k = 0; k < 90; ++k)
            bursts[start + k] = 0.1f * float(k % 5);
    return dir.write("bursts.wav", testfiles::monoWav(bursts));
}

TEST(ProgramRenderTwins, ApartRendersEveryColumnAsTheHostsProcessFromFrameZero) {
    TempDir sounds;
    const std::string bursts = "1=" + burstsFile(sounds);
    const TwinCase cases[] = {
        {"pass-through at ksmps 1", 1, PASS_THROUGH, {"--input", "1=sine:441"}},
        {"pass-through at ksmps 4", 4, PASS_THROUGH, {"--input", "1=sine:441"}},
        {"pass-through at ksmps 32", 32, PASS_THROUGH, {"--input", "1=sine:441"}},
        {"pass-through at ksmps 64", 64, PASS_THROUGH, {"--input", "1=sine:441"}},
        {"rows that fall silent and sound again", 32, PASS_THROUGH, {"--input", bursts}},
        {"knob steps and short switch pulses",
         1,
         CONTROLS,
         {"--knob", "1=0,0.5@0.01,0.25@0.05", "--switch", "3=0,1@0.02,0@0.0200208333", "--switch",
          "4=0,1@0.03,0@0.0301041667"}},
        {"knob steps and short switch pulses at ksmps 16",
         16,
         CONTROLS,
         {"--knob", "1=0,0.5@0.01,0.25@0.05", "--switch", "3=0,1@0.02,0@0.0200208333", "--switch",
          "4=0,1@0.03,0@0.0301041667"}},
        {"a voice with CV, gate and knob steps",
         16,
         VOICE,
         {"--input", "1=square:3", "--input", "2=square:40:10", "--knob", "1=0.2,0.8@0.05",
          "--switch", "1=0,1@0.04,0@0.08"}},
    };
    for (const TwinCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string script = csoundtest::document(c.orchestra, c.ksmps);
        std::string err;
        std::vector<std::string> inProcess = renderCsv(script, c.options, false, err);
        std::vector<std::string> apart = renderCsv(script, c.options, true, err);
        ASSERT_EQ(inProcess.size(), 6001u) << err;
        ASSERT_EQ(apart.size(), inProcess.size()) << err;
        int differing = 0;
        size_t first = 0;
        for (size_t i = 0; i < apart.size(); ++i) {
            if (apart[i] == inProcess[i]) continue;
            if (differing++ == 0) first = i;
        }
        EXPECT_EQ(differing, 0) << "first at line " << first << ":\n  apart      " << apart[first]
                                << "\n  in process " << inProcess[first];
        // The cases move their outputs: a render of silence would pass too.
        EXPECT_NE(inProcess[size_t(4 * c.ksmps + 200)].substr(0, 12), inProcess[2].substr(0, 12));
    }
}

} // namespace

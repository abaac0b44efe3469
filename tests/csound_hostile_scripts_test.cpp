// Scripts that Csound rejects or that misbehave, and parameter values no knob should hold:
// none may crash the module, stall its audio, or keep the next script from running.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "CsoundEngine.hpp"
#include "csound_hostile_cases.hpp"
#include "module_drivers.hpp"

using csoundtest::document;
using csoundtest::HostileCase;
using csoundtest::KNOWN_GOOD_ORCHESTRA;
using csoundtest::ModuleDriver;

namespace {

// Runs work on an audio thread of its own; work that stalls it for two minutes ends the test
// program rather than hanging it.
void onAudioThreadOrAbort(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread audio([&] {
        work();
        done = true;
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (!done.load()) {
        std::fprintf(stderr, "the audio thread hung\n");
        std::abort();
    }
    audio.join();
}

void runOrAbort(ModuleDriver& driver, int64_t frames) {
    onAudioThreadOrAbort([&] { driver.run(frames); });
}

bool everyOutputIsFinite(const ModuleDriver& driver) {
    for (int r = 0; r < ROW_COUNT; ++r) {
        if (!std::isfinite(driver.output(r))) return false;
    }
    return true;
}

// After whatever came before, a known-good script loaded into the same module runs.
void expectKnownGoodScriptRuns(ModuleDriver& driver) {
    driver.module->setPath(driver.folder.write("good.csd", document(KNOWN_GOOD_ORCHESTRA, 16)));
    driver.setKnob(0, 0.75f);
    runOrAbort(driver, 4800);
    EXPECT_EQ(driver.output(0), 0.75f);
    EXPECT_EQ(driver.output(1), 0.25f);
    EXPECT_EQ(driver.light(0, 1), 0.5f);
}

TEST(CsoundHostileScripts, NoneCrashesStallsOrKeepsTheNextScriptFromRunning) {
    for (const HostileCase& c : csoundtest::hostileCases()) {
        SCOPED_TRACE(c.what);
        ModuleDriver driver;
        driver.load(c.script, "hostile.csd");
        EXPECT_EQ(driver.engineName(), "Csound");
        runOrAbort(driver, 48000);
        EXPECT_TRUE(everyOutputIsFinite(driver));
        std::string message = driver.message();
        EXPECT_LE(message.size(), 4095u);
        // A refusal's headline; Csound's own error may follow on the next line.
        if (c.message) {
            EXPECT_EQ(message.substr(0, std::strlen(c.message)), c.message);
        }
        if (!std::isnan(c.out2)) {
            EXPECT_EQ(driver.output(1), c.out2);
        }
        // The script's own state survives a reset and a save.
        driver.module->onReset();
        runOrAbort(driver, 4800);
        json_decref(driver.module->dataToJson());
        expectKnownGoodScriptRuns(driver);
    }
}

// A save while a script plays: the ending script's first period runs on the saving thread and
// the rest on the audio thread, where Csound's exit jump must land in a live frame.
TEST(CsoundHostileScripts, AScriptThatEndsAfterALiveSaveLeavesTheHostPlaying) {
    for (const HostileCase& c : csoundtest::endingCases()) {
        SCOPED_TRACE(c.what);
        ModuleDriver driver;
        driver.load(document(KNOWN_GOOD_ORCHESTRA, 16));
        std::atomic<bool> stop{false};
        std::thread audio([&] {
            while (!stop.load())
                driver.run(64);
        });
        driver.module->setScript(c.script);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (driver.message().rfind(c.message, 0) != 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        stop = true;
        audio.join();
        EXPECT_EQ(driver.message().substr(0, std::strlen(c.message)), c.message);
        // The ended script's last frame holds.
        EXPECT_EQ(driver.output(1), c.out2);
        expectKnownGoodScriptRuns(driver);
    }
}

TEST(CsoundHostileScripts, RowsBesideAChannelOfTheWrongKindStillPlay) {
    ModuleDriver driver;
    driver.load(document("chn_S \"out1\", 3\ninstr 1\n  chnset \"text\", \"out1\"\n"
                         "  chnset a(0.5), \"out2\"\nendin\n"));
    runOrAbort(driver, 4800);
    EXPECT_EQ(driver.output(0), 0.f);
    EXPECT_EQ(driver.output(1), 0.5f);
}

TEST(CsoundHostileScripts, ParameterValuesOutsideTheirRangeEveryFrame) {
    // Every knob and switch goes to the script and back out to outputs and lights. upsamp,
    // not a(): Csound's a() keeps a NaN in its interpolation state for good, which is the
    // script's own affair and the next script does not inherit.
    std::string orchestra = "instr 1\n";
    for (int row = 1; row <= ROW_COUNT; ++row) {
        std::string n = std::to_string(row);
        orchestra += "  chnset chnget:k(\"k" + n + "\") * 2, \"l" + n + "r\"\n";
        orchestra += "  chnset chnget:k(\"s" + n + "\"), \"sl" + n + "g\"\n";
    }
    orchestra += "  chnset upsamp(chnget:k(\"k1\")), \"out1\"\n";
    orchestra += "  chnset upsamp(chnget:k(\"k6\") + chnget:k(\"s6\")), \"out6\"\nendin\n";
    const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            FLT_MAX,
                            -FLT_MAX,
                            1e30f,
                            -1e30f,
                            FLT_MIN / 4,
                            -0.f,
                            2.f,
                            -1.f};
    const int valueCount = sizeof values / sizeof values[0];
    for (int ksmps : {1, 32}) {
        SCOPED_TRACE("ksmps " + std::to_string(ksmps));
        ModuleDriver driver;
        driver.load(document(orchestra, ksmps));
        ASSERT_NE(driver.message(), "Csound could not compile");
        onAudioThreadOrAbort([&] {
            for (int frame = 0; frame < 48000; ++frame) {
                for (int p = 0; p < Scriblet::PARAM_COUNT; ++p)
                    driver.module->params[p].setValue(values[(frame + 3 * p) % valueCount]);
                driver.run(1);
            }
        });
        // Sane values again: the script follows them.
        for (int row = 0; row < ROW_COUNT; ++row) {
            driver.setKnob(row, 0.25f);
            driver.setSwitch(row, true);
        }
        runOrAbort(driver, 4800);
        EXPECT_EQ(driver.output(0), 0.25f);
        EXPECT_EQ(driver.output(5), 1.25f);
        for (int row = 0; row < ROW_COUNT; ++row) {
            EXPECT_EQ(driver.light(row, 0), 0.5f) << "row " << row + 1;
            EXPECT_EQ(driver.switchLight(row, 1), 1.f) << "row " << row + 1;
        }
        expectKnownGoodScriptRuns(driver);
    }
}

const char* const PLAYING_ORCHESTRA = "instr 1\n  chnset a(0.25), \"out1\"\nendin\n";
// Sends a program change to the MIDI output as instrument 2 starts.
const char* const MIDI_OUT_ORCHESTRA = "instr 2\n  midiout 192, 1, 21, 0\nendin\n";

struct ProcessCase {
    const char* what;
    std::string options;
    // The message that the render reports for a refused script; null for one that plays.
    const char* message;
    std::string extraOrchestra = "";
    std::string score = "i1 0 3600";
    // Csound raises an error while the script plays, which the render may report with its
    // status as well.
    bool raisesError = false;
};

// Each script is rendered by the norvo program in a process of its own, so that one that
// crashes the host or stalls it fails its own case instead of ending the test program.
TEST(CsoundHostileScripts, NoneEndsOrStallsTheHostProcess) {
    const char* const cannotStart = "Csound could not start";
    const ProcessCase cases[] = {
        {"a MIDI device that cannot open", "-M0", cannotStart},
        {"a MIDI device that does not exist", "-M hw:9", cannotStart},
        {"a MIDI file that does not exist", "-F missing.mid", cannotStart},
        {"a utility", "-U sndinfo", "Csound option -U is not available here"},
        {"a utility among other flags", "-dU sndinfo", "Csound option -U is not available here"},
        {"a utility by its long name", "--utility=sndinfo",
         "Csound option --utility is not available here"},
        {"the version", "--version", "Csound option --version is not available here"},
        {"the system's sample rate", "--use-system-sr",
         "Csound option --use-system-sr is not available here"},
        {"an output flag without its file", "-d -o", "Csound option -o needs a value"},
        {"a value flag before another flag", "-o -d", "Csound option -o needs a value"},
        {"a score through Cscore", "-C", "Csound option -C is not available here"},
        {"an option that this Csound does not know", "--nosuch=3",
         "Csound option --nosuch is not available here"},
        {"a documented option that this Csound lacks", "--opcode-omit=libx",
         "Csound option --opcode-omit is not available here"},
        {"a long option without its value",
         "--sample-rate=", "Csound option --sample-rate needs a value"},
        {"an exact long option with text after it", "--nodisplaysx",
         "Csound option --nodisplaysx is not available here"},
        {"the control rate without its value", "-k", "Csound option -k needs a value"},
        {"an unknown sound-file format", "--format=mp3",
         "Csound option --format=mp3 is not available here"},
        {"an environment setting without a value", "--env:SSDIR",
         "Csound option --env:SSDIR needs a value"},
        {"standard output as the input", "-i stdout",
         "Csound option -i stdout is not available here"},
        {"standard input as the output", "-ostdin", "Csound option -o stdin is not available here"},
        {"Cscore by its long name", "--cscore", "Csound option --cscore is not available here"},
        {"a sound-file type and sample format", "--format=wav:float", nullptr},
        {"an environment setting", "--env:SSDIR+=/tmp", nullptr},
        {"the device lists", "--devices --midi-devices=in", nullptr},
        {"an unknown option in quotes", "\"--nosuch\"", nullptr},
        {"the help", "--help", nullptr},
        {"the opcode list", "-z", nullptr},
        {"an output file whose name starts with U", "-o Untitled.wav", nullptr},
        {"a value joined to its flag and another flag", "-m0d", nullptr},
        {"a long option with a value", "--midi-key=4", nullptr},
        {"a utility in a comment", "-d ; -U sndinfo\n-m0 # --version", nullptr},
        {"a comment glued to an option", "-d --limiter=0.95;;;realtime audio out & limiter",
         "Csound option & is not available here"},
        {"the two file names that Csound takes", "-d orchestra.orc score.sco", nullptr},
        {"a MIDI output device that does not exist", "-Q 9",
         "Csound option -Q 9 is not available here", MIDI_OUT_ORCHESTRA, "i1 0 3600\ni2 0 1"},
        {"a MIDI output device through the module that writes nowhere", "-+rtmidi=null -Q9",
         nullptr, MIDI_OUT_ORCHESTRA, "i1 0 3600\ni2 0 1"},
        {"exitnow while an instrument plays", "", nullptr, "instr 2\n  exitnow\nendin\n",
         "i1 0 z\ni2 0.5 1"},
        {"exitnow in an included file", "", nullptr, "#include \"exit.inc\"\n", "i1 0 z\ni2 0.5 1"},
        {"exitnow in a string compiled at run time", "", nullptr,
         "instr 2\n  ires compilestr strcat(\"instr 3\\n\", strcat(\"exit\", \"now\\nendin\\n\"))\n"
         "  schedule 3, 0, 1\nendin\n",
         "i1 0 z\ni2 0.5 1"},
    };
    std::vector<ProcessCase> all(std::begin(cases), std::end(cases));
    all.push_back({"a fatal error while an instrument plays", "", nullptr,
                   "instr 2\n  a1 delayr 1e9\n  delayw a(0)\nendin\n", "i1 0 z\ni2 0.5 1", true});
    csoundtest::TempFolder folder;
    folder.write("exit.inc", "instr 2\n  exitnow\nendin\n");
    for (const ProcessCase& c : all) {
        SCOPED_TRACE(c.what);
        std::string path =
            folder.write("script.csd", document(std::string(PLAYING_ORCHESTRA) + c.extraOrchestra,
                                                32, "1", c.score, c.options));
        csoundtest::ProgramResult result =
            csoundtest::runProgram(NORVO_PROGRAM, {"render", path, "--seconds", "1"}, {}, {}, 60);
        // A refused script renders silence and says so with status 1.
        int expected = c.message ? 1 : 0;
        if (c.raisesError && result.status == 1) expected = 1;
        EXPECT_EQ(result.status, expected) << result.out << result.err;
        if (result.status != expected) continue;
        if (c.message) {
            EXPECT_NE(result.out.find(std::string("\n") + c.message + "\n"), std::string::npos)
                << result.out;
            EXPECT_NE(result.out.find("out1: peak 0 V"), std::string::npos) << result.out;
        } else {
            EXPECT_NE(result.out.find("out1: peak 0.25 V"), std::string::npos) << result.out;
        }
    }
}

// An ordinary value for each long option that the engine lets through.
std::string exampleOption(const CsoundLongOption& option) {
    std::string name = option.name;
    if (option.form != CsoundOptionForm::VALUE) return "--" + name;
    if (name == "format=") return "--format=wav:24bit";
    if (name == "env:") return "--env:SSDIR+=/tmp";
    if (name == "omacro:" || name == "smacro:") return "--" + name + "X=1";
    if (name == "udp-console=" || name == "udp-mirror-console=") return "--" + name + "127.0.0.1:9";
    for (const char* file : {"input=", "output=", "logfile=", "midifile=", "midioutfile=",
                             "score-in=", "extract-score=", "keep-sorted-score=",
                             "simple-sorted-score=", "opcode-dir=", "opcode-lib="})
        if (name == file) return "--" + name + "/nonexistent/x";
    return "--" + name + "1";
}

// Whether a fresh Csound instance takes the option without ending the process that set it.
bool csoundTakesWithoutCrashing(const std::string& option) {
    pid_t child = ::fork();
    if (child == 0) {
        // The engine's load-time set-up (signal handlers, omitted libraries) has run here.
        CSOUND* instance = csoundCreate(nullptr);
        csoundSetMessageCallback(instance, [](CSOUND*, int, const char*, va_list) {});
        csoundSetOption(instance, option.c_str());
        ::_exit(0);
    }
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The engine's list of long options is checked against Csound itself: every option that it
// lets through, with an ordinary value, is one that Csound takes rather than one that makes it
// give up by a jump that a host cannot catch.
TEST(CsoundHostileScripts, EveryLongOptionLetThroughIsOneCsoundTakes) {
    for (const CsoundLongOption* option = CSOUND_LONG_OPTIONS; option->name; ++option) {
        std::string example = exampleOption(*option);
        SCOPED_TRACE(example);
        EXPECT_TRUE(csoundTakesWithoutCrashing(example));
    }
    // The check itself tells a crash from a pass.
    EXPECT_FALSE(csoundTakesWithoutCrashing("--nosuch"));
}

} // namespace

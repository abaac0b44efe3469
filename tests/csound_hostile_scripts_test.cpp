// Scripts that Csound rejects or that misbehave, and parameter values no knob should hold:
// none may crash the module, stall its audio, or keep the next script from running.
#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <thread>

#include "csound_support.hpp"

using csoundtest::document;
using csoundtest::ModuleDriver;

namespace {

// The script every case must hand over to: row 1 plays its knob, row 2 a constant.
const char* const KNOWN_GOOD_ORCHESTRA = R"(
instr 1
  chnset a(chnget:k("k1")), "out1"
  chnset a(0.25), "out2"
  chnset 0.5, "l1g"
endin
)";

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

std::string longMessageOrchestra() {
    std::string orchestra = "instr 1\n  prints \"";
    orchestra += std::string(20000, 'y');
    orchestra += "\\n\"\nendin\n";
    return orchestra;
}

// Csound grows its copy of a script in small steps, which AddressSanitizer's realloc turns
// into quadratic copying: ten megabytes take many minutes there, one takes seconds.
#if defined(__SANITIZE_ADDRESS__)
const size_t BIG_SCRIPT_BYTES = 1024 * 1024;
#else
const size_t BIG_SCRIPT_BYTES = 10 * 1024 * 1024;
#endif

// A valid document with BIG_SCRIPT_BYTES of comment lines in its orchestra.
std::string bigScript() {
    std::string padding;
    std::string line = "; " + std::string(98, 'z') + "\n";
    while (padding.size() < BIG_SCRIPT_BYTES)
        padding += line;
    return document(padding + KNOWN_GOOD_ORCHESTRA);
}

struct HostileCase {
    const char* what;
    std::string script;
    // The message the script leaves after its first second, when it is one of ours or a
    // script's own.
    const char* message;
    // What out2 plays after the first second, for scripts that still run the known-good
    // orchestra; NaN for no check.
    float out2 = std::nanf("");
};

TEST(CsoundHostileScripts, NoneCrashesStallsOrKeepsTheNextScriptFromRunning) {
    const char* everyPeriod = "instr 1\n  printks \"tick\\n\", 0\nendin\n";
    const char* outOneAsControl = "chn_k \"out1\", 3\ninstr 1\n  chnset 3, \"out1\"\n"
                                  "  chnset a(0.5), \"out2\"\nendin\n";
    const HostileCase cases[] = {
        {"syntax error", document("instr 1\n  aout oscil 1,\nendin\n"), "Csound could not compile"},
        {"unterminated document", "<CsoundSynthesizer><CsInstruments>instr 1\n", nullptr},
        {"empty orchestra", document(""), nullptr},
        {"score that ends at once", document(KNOWN_GOOD_ORCHESTRA, 32, "1", "e"), nullptr, 0.f},
        {"ksmps 0", document(KNOWN_GOOD_ORCHESTRA, 0), nullptr},
        {"ksmps 1", document(KNOWN_GOOD_ORCHESTRA, 1), nullptr, 0.25f},
        {"ksmps 4097", document(KNOWN_GOOD_ORCHESTRA, 4097),
         "ksmps 4097 is larger than the block of 4096 frames"},
        // Csound itself refuses a period this long.
        {"ksmps 100000", document(KNOWN_GOOD_ORCHESTRA, 100000), "Csound could not compile"},
        {"0dbfs 0.001", document(KNOWN_GOOD_ORCHESTRA, 32, "0.001"), nullptr, 250.f},
        {"a message every period", document(everyPeriod, 1), "tick\n"},
        {"a message of 20000 bytes", document(longMessageOrchestra()), nullptr},
        {"out1 declared as a control channel", document(outOneAsControl), nullptr},
        {"invalid UTF-8",
         document("; \xff\xfe\xc3\x28 comment\n" + std::string(KNOWN_GOOD_ORCHESTRA) +
                  "instr 2\n  prints \"\xe2\x82 \xf0\x9f\"\nendin\n"),
         nullptr, 0.25f},
        {"NUL bytes", std::string("<CsoundSynthesizer>\0\0\0<CsInstruments>", 37), nullptr},
        {"ten megabytes (one under AddressSanitizer)", bigScript(), nullptr, 0.25f},
    };
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.what);
        ModuleDriver driver;
        driver.load(c.script, "hostile.csd");
        EXPECT_EQ(driver.engineName(), "Csound");
        runOrAbort(driver, 48000);
        EXPECT_TRUE(everyOutputIsFinite(driver));
        std::string message = driver.message();
        EXPECT_LE(message.size(), 4095u);
        if (c.message) {
            EXPECT_EQ(message, c.message);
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

TEST(CsoundHostileScripts, RowsBesideAChannelOfTheWrongKindStillPlay) {
    ModuleDriver driver;
    driver.load(document("chn_k \"out1\", 3\ninstr 1\n  chnset 3, \"out1\"\n"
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

} // namespace

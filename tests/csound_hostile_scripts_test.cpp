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

#include "csound_hostile_cases.hpp"
#include "csound_support.hpp"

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

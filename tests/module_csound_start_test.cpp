// Starts and reloads of real Csound scripts through the module: the inputs' timing from the
// first frame on, and a save that does not compile while a script plays.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "module_drivers.hpp"
#include "spine_test_engine.hpp"

using csoundtest::document;
using csoundtest::ModuleDriver;

namespace {

const char* const ECHO_ORCHESTRA = "instr 1\n  chnset chnget:a(\"in1\"), \"out1\"\nendin\n";

// Frames at which row 1 sounds over the first frames of a start, with in1 fed by input.
std::vector<int> soundingFrames(const std::string& script, int frames,
                                const std::function<float(int)>& input) {
    ModuleDriver driver;
    driver.load(script);
    EXPECT_EQ(driver.engineName(), "Csound") << driver.message();
    std::vector<int> sounding;
    for (int f = 0; f < frames; ++f) {
        driver.setInput(0, input(f));
        driver.run(1);
        if (driver.output(0) != 0.f) sounding.push_back(f);
    }
    return sounding;
}

// A start from silence plays the script's sample s at frame s + ksmps - 1, sample 0 included,
// and an input at frame f comes out at f + 2·ksmps - 1, on the start's very first frame as on
// every later one, in the host's process and apart alike.
TEST(ModuleCsoundStart, EverySampleOfAStartPlaysWithTheSteadyLatency) {
    for (bool apart : {false, true}) {
        for (int ksmps : {1, 4, 32}) {
            SCOPED_TRACE(std::string(apart ? "apart" : "in process") + ", ksmps " +
                         std::to_string(ksmps));
            csoundtest::RunApart placement(apart);
            auto none = [](int) { return 0.f; };
            std::vector<int> impulses = soundingFrames(
                document("instr 1\n  chnset mpulse(1, 100 / sr), \"out1\"\nendin\n", ksmps),
                ksmps + 250, none);
            EXPECT_EQ(impulses, (std::vector<int>{ksmps - 1, ksmps + 99, ksmps + 199}));
            std::vector<int> echoed = soundingFrames(document(ECHO_ORCHESTRA, ksmps), 4 * ksmps + 4,
                                                     [](int f) { return f == 0 ? 1.f : 0.f; });
            EXPECT_EQ(echoed, std::vector<int>{2 * ksmps - 1});
        }
    }
}

// The jacks' channels are found as the script makes them: an output first written by a note
// that comes late plays, also when every input was found from the start.
TEST(ModuleCsoundStart, AJackThatTheScriptFirstUsesLatePlays) {
    std::string orchestra = "instr 1\n  asum = 0\n";
    for (int n = 1; n <= 6; ++n)
        orchestra += "  asum += chnget:a(\"in" + std::to_string(n) + "\")\n";
    orchestra += "  chnset asum, \"out1\"\nendin\ninstr 2\n  chnset a(0.5), \"out2\"\nendin\n";
    for (bool apart : {false, true}) {
        SCOPED_TRACE(apart ? "apart" : "in process");
        csoundtest::RunApart placement(apart);
        ModuleDriver driver;
        driver.load(document(orchestra, 32, "1", "i1 0 3600\ni2 0.1 3600"));
        driver.run(9600);
        EXPECT_EQ(driver.output(1), 0.5f) << driver.message();
    }
}

std::string constantScript(const std::string& value) {
    return document("instr 1\n  chnset a(" + value + "), \"out1\"\nendin\n");
}

// Runs frames until predicate holds, as the audio thread would go on playing meanwhile.
bool playUntil(ModuleDriver& driver, const std::function<bool()>& predicate) {
    return waitFor([&] {
        driver.run(64);
        return predicate();
    });
}

TEST(ModuleCsoundStart, ASaveThatDoesNotCompileKeepsTheMusicAndTheNextGoodSaveSwitches) {
    ModuleDriver driver;
    driver.load(constantScript("0.25"));
    driver.run(256);
    ASSERT_EQ(driver.output(0), 0.25f) << driver.message();
    std::string path = driver.module->pathCopy();

    // Line 5 of the document: the orchestra's second line.
    std::string broken = document("instr 1\n  chnset a(0.5, \"out1\"\nendin\n");
    testfiles::writeFile(path, broken);
    ASSERT_TRUE(playUntil(driver, [&] { return driver.module->scriptCopy() == broken; }));
    std::string message = driver.message();
    EXPECT_NE(message.find("could not compile"), std::string::npos) << message;
    EXPECT_NE(message.find("line"), std::string::npos) << message;
    EXPECT_NE(message.find("The previous version still plays."), std::string::npos) << message;
    driver.run(256);
    EXPECT_EQ(driver.output(0), 0.25f) << "the last script that compiled plays on";
    EXPECT_EQ(driver.engineName(), "Csound");
    std::string reason;
    EXPECT_FALSE(driver.module->failedToRun(reason)) << reason;
    // The patch holds the text that the file holds.
    json_t* saved = driver.module->dataToJson();
    EXPECT_EQ(json_string_value(json_object_get(saved, "script")), broken);
    json_decref(saved);

    std::string fixed = constantScript("0.75");
    testfiles::writeFile(path, fixed);
    ASSERT_TRUE(playUntil(driver, [&] { return driver.output(0) == 0.75f; }));
    EXPECT_EQ(driver.module->scriptCopy(), fixed);
    EXPECT_EQ(driver.message().find("previous version"), std::string::npos) << driver.message();
}

TEST(ModuleCsoundStart, AScriptThatDoesNotCompileWithNothingPlayingFails) {
    ModuleDriver driver;
    driver.load(document("instr 1\n  chnset a(0.5, \"out1\"\nendin\n"));
    driver.run(256);
    std::string reason;
    EXPECT_TRUE(driver.module->failedToRun(reason));
    EXPECT_NE(reason.find("could not compile"), std::string::npos) << reason;
    EXPECT_EQ(reason.find("previous version"), std::string::npos) << reason;
    EXPECT_EQ(driver.output(0), 0.f);
}

} // namespace

// Numbers the host writes read the same in every locale: a decimal point, never a comma, also
// in a locale whose decimal separator is a comma and after Csound has started.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "program_process.hpp"

using namespace program_test;

namespace {

// Builds a German locale in dir (no root needed) and checks that it writes decimal commas;
// false where the locale sources are not installed.
bool makeGermanLocale(const TempDir& dir) {
    ProgramResult made =
        runProgram("/usr/bin/localedef", {"-i", "de_DE", "-f", "UTF-8", dir.file("de_DE.UTF-8")});
    if (made.status != 0 && made.status != 1) // 1: warnings only, the locale is usable
        return false;
    ProgramResult probe = runProgram("/usr/bin/printf", {"%.1f", "2.5"},
                                     {"LOCPATH=" + dir.path, "LC_ALL=de_DE.UTF-8"});
    return probe.out == "2,5";
}

std::vector<std::string> split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, separator))
        fields.push_back(field);
    return fields;
}

TEST(ProgramLocale, CsvPatchAndReportUseADecimalPointInAGermanLocale) {
    TempDir dir;
    if (!makeGermanLocale(dir)) GTEST_SKIP() << "localedef cannot build de_DE here";
    std::vector<std::string> env = norvoEnvironment(dir);
    env.push_back("LOCPATH=" + dir.path);
    env.push_back("LC_ALL=de_DE.UTF-8");
    ProgramResult result = runProgram(
        NORVO_PROGRAM,
        {"render", std::string(SCRIBLET_PLUGIN_DIR) + "/examples/lfo_bank.csd", "--frames", "4800",
         "--knob", "1=0.75", "--csv", dir.file("out.csv"), "--save-patch", dir.file("patch.json")},
        env);
    ASSERT_EQ(result.status, 0) << result.err;

    std::stringstream csv(readFile(dir.file("out.csv")));
    std::string header, line;
    std::getline(csv, header);
    size_t columns = split(header, ',').size();
    bool sawFraction = false;
    while (std::getline(csv, line)) {
        ASSERT_EQ(split(line, ',').size(), columns) << line;
        sawFraction = sawFraction || line.find('.') != std::string::npos;
    }
    EXPECT_TRUE(sawFraction) << "the LFOs give values between whole volts";

    std::string patch = readFile(dir.file("patch.json"));
    EXPECT_NE(patch.find("0.75"), std::string::npos) << patch;
    EXPECT_EQ(patch.find("0,75"), std::string::npos) << patch;
    // The LFO on output 1 has an RMS level of a few volts with a fraction.
    EXPECT_NE(result.out.find("out1: peak"), std::string::npos) << result.out;
    for (const std::string& row : split(result.out, '\n')) {
        if (row.rfind("out", 0) == 0) {
            EXPECT_EQ(row.find_first_of(','), row.find(", rms")) << row;
        }
    }
}

} // namespace

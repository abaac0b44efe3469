// Every script in the plug-in's examples folder, rendered by the norvo program through the
// built plugin.so: it must start and move its outputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "csound_support.hpp"

namespace {

// The frames of a CSV that norvo render wrote, as columns by header name.
struct Columns {
    std::map<std::string, std::vector<double>> values;

    explicit Columns(const std::string& text) : values(testfiles::csvColumns(text)) {}
    double range(const std::string& name) const {
        const std::vector<double>& v = values.at(name);
        auto [low, high] = std::minmax_element(v.begin(), v.end());
        return *high - *low;
    }
    double last(const std::string& name) const { return values.at(name).back(); }
};

struct Rendered {
    csoundtest::ProgramResult program;
    std::string csv;
};

Rendered render(const std::string& file, const std::vector<std::string>& options) {
    csoundtest::TempFolder folder;
    std::string csv = folder.path + "/frames.csv";
    std::vector<std::string> args{"render", file, "--seconds", "2", "--csv", csv};
    args.insert(args.end(), options.begin(), options.end());
    Rendered result;
    result.program = csoundtest::runProgram(NORVO_PROGRAM, args, {{"NORVO_USER_DIR", folder.path}});
    result.csv = csoundtest::readFile(csv);
    return result;
}

std::vector<std::string> exampleScripts() {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(SCRIBLET_PLUGIN_DIR "/examples"))
        if (entry.path().extension() == ".csd") files.push_back(entry.path().string());
    std::sort(files.begin(), files.end());
    return files;
}

TEST(CsoundExamples, EveryExampleStartsAndMovesItsOutputs) {
    std::vector<std::string> files = exampleScripts();
    ASSERT_FALSE(files.empty());
    for (const std::string& file : files) {
        std::string name = std::filesystem::path(file).filename().string();
        SCOPED_TRACE(name);
        // A 2 V input gives the clocked and triggered scripts an edge and the effect a signal.
        Rendered rendered = render(file, {"--input", "1=2"});
        ASSERT_EQ(rendered.program.status, 0) << rendered.program.err;
        std::istringstream out(rendered.program.out);
        std::string fileRow, messageRow;
        std::getline(out, fileRow);
        std::getline(out, messageRow);
        EXPECT_EQ(fileRow, "Csound: " + name);
        EXPECT_NE(messageRow, "Csound could not compile");
        Columns columns(rendered.csv);
        double widest = 0;
        for (int n = 1; n <= 6; ++n)
            widest = std::max(widest, columns.range("out" + std::to_string(n)));
        EXPECT_GT(widest, 0.1) << "no output moved";
    }
}

TEST(CsoundExamples, TemplateUsesEveryKindOfChannel) {
    Rendered rendered = render(SCRIBLET_PLUGIN_DIR "/examples/template.csd",
                               {"--input", "1=2", "--knob", "1=0.75", "--switch", "1=1"});
    ASSERT_EQ(rendered.program.status, 0) << rendered.program.err;
    Columns columns(rendered.csv);
    EXPECT_GT(columns.range("out1"), 1.0);
    // The input shifts the output's sine up by its 2 V.
    const std::vector<double>& out1 = columns.values.at("out1");
    double sum = 0;
    for (double v : out1)
        sum += v;
    EXPECT_NEAR(sum / out1.size(), 2.0, 0.1);
    EXPECT_EQ(columns.last("l1g"), 0.75);
    EXPECT_EQ(columns.last("sl1r"), 1.0);
}

} // namespace

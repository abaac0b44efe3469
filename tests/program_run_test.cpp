// norvo run without a device or a window: stopping cleanly, and the autosave that brings a
// patch back after a crash.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>

#include <jansson.h>

#include "program_process.hpp"

using namespace program_test;

namespace {

struct LiveNorvo {
    TempDir dir;
    std::vector<std::string> env = norvoEnvironment(dir);
    std::string autosave() const { return dir.file("user/autosave.json"); }
};

std::string savedData(const std::string& patchPath, const char* key) {
    json_t* root = json_load_file(patchPath.c_str(), 0, nullptr);
    json_t* module = json_array_get(json_object_get(root, "modules"), 0);
    const char* text = json_string_value(json_object_get(json_object_get(module, "data"), key));
    std::string out = text ? text : "<none>";
    json_decref(root);
    return out;
}

bool endsWithSummary(const std::string& out) {
    std::vector<std::string> all = lines(out);
    long long frames = 0, underruns = 0;
    double percent = 0;
    return !all.empty() &&
           std::sscanf(all.back().c_str(), "frames %lld, underruns %lld, worst callback %lf%%",
                       &frames, &underruns, &percent) == 3 &&
           frames > 0;
}

} // namespace

TEST(ProgramRun, StopSignalsEndTheRunCleanlyAfterAnAutosave) {
    for (int signal : {SIGINT, SIGTERM}) {
        LiveNorvo norvo;
        std::string script = norvo.dir.file("live.scr");
        writeFile(script, "live text");
        Background run = startProgram(
            NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "60", script},
            norvo.env, norvo.dir.file("run"));
        ASSERT_GT(run.pid, 0);
        // The autosave appears while it runs, within about a second.
        ASSERT_TRUE(waitFor([&] { return savedData(norvo.autosave(), "path") == script; },
                            std::chrono::seconds(20)))
            << run.err();
        ::kill(run.pid, signal);
        EXPECT_EQ(run.wait(std::chrono::seconds(20)), 0) << "signal " << signal << run.err();
        EXPECT_TRUE(endsWithSummary(run.out())) << run.out();
        EXPECT_EQ(savedData(norvo.autosave(), "script"), "live text");
    }
}

TEST(ProgramRun, WithoutFileReopensTheAutosaveScriptIncluded) {
    LiveNorvo norvo;
    std::string script = norvo.dir.file("lost.scr");
    writeFile(script, "only copy");
    ProgramResult first = runProgram(
        NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "0.3", script},
        norvo.env);
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(endsWithSummary(first.out)) << first.out;
    EXPECT_EQ(savedData(norvo.autosave(), "path"), script);

    // The script file is gone, as after a crash that took the editor's work with it.
    std::remove(script.c_str());
    ProgramResult second = runProgram(
        NORVO_PROGRAM, {"run", "--no-window", "--audio", "none", "--seconds", "0.3"}, norvo.env);
    ASSERT_EQ(second.status, 0) << second.err;
    // The reopened module still holds the path and its text (waiting for consent), and the
    // autosave written at exit keeps both.
    EXPECT_EQ(savedData(norvo.autosave(), "path"), script);
    EXPECT_EQ(savedData(norvo.autosave(), "script"), "only copy");
}

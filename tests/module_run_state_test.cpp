// Whether the module tells the host that its script did not run, and why.
#include <gtest/gtest.h>

#include <norvo/log_sink.hpp>

#include "spine_test_engine.hpp"

namespace {

struct RunStateCase {
    const char* what;
    const char* file; // written with content; null for no path at all
    const char* content;
    int runResult;
    const char* runMessage;
    int failOnCall; // the engine step that fails, 0 for none
    bool failed;
    const char* reason;
};

TEST(ModuleRunState, FailedToRunOnlyWhenAGivenScriptDoesNotRun) {
    // A stopped engine is logged; the log is not what this checks.
    norvo::logger::setSink([](int, const char*, int, const char*) {});
    const RunStateCase cases[] = {
        {"running", "a.tst", "text", 0, "", 0, false, ""},
        {"no engine for the extension", "a.xyz", "text", 0, "", 0, true,
         "No engine for .xyz extension"},
        {"start failure", "b.tst", "text", 3, "bad script", 0, true, "bad script"},
        {"stopped by failure", "c.tst", "text", 0, "", 2, true, ""},
        {"empty file", "e.tst", "", 0, "", 0, false, ""},
        {"no script", nullptr, nullptr, 0, "", 0, false, ""},
    };
    for (const RunStateCase& c : cases) {
        SCOPED_TRACE(c.what);
        resetTestEngine();
        TestEngine::config.runResult = c.runResult;
        TestEngine::config.runMessage = c.runMessage;
        TestEngine::config.failOnCall = c.failOnCall;
        // An engine's last words on its way out never replace why it did not run.
        TestEngine::config.destructorMessage = "engine closed";
        TempDir dir;
        Scriblet module;
        if (c.file) module.setPath(dir.write(c.file, c.content));
        runFrames(module, 4 * 32);
        std::string reason = "untouched";
        EXPECT_EQ(module.failedToRun(reason), c.failed);
        EXPECT_EQ(reason, c.failed ? std::string(c.reason) : "untouched");
    }
    norvo::logger::setSink(nullptr);
}

} // namespace

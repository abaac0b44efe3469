// Which script runs: setPath, loadPath, setScript, reset and the patch state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <norvo/log_sink.hpp>

#include "spine_test_engine.hpp"

namespace {

// Fixture for the tests below: each test gets its own directory, a test engine put back to its
// defaults in SetUp, and a log sink that turns log calls into text lines a test can compare whole.
struct LifecycleTest : ::testing::Test {
    TempDir dir;
    std::vector<std::string> logLines;
    std::mutex logMutex;
    void SetUp() override {
        resetTestEngine();
        // The sink holds a pointer to this fixture. The lock is needed because some tests run the
        // module on a second thread, which may log while the test thread reads.
        norvo::logger::setSink([this](int level, const char*, int, const char* message) {
            std::lock_guard<std::mutex> lock(logMutex);
            // A line is the level, a space and the message, so a warning of level 1 starts with "1
            // ". The source file and line number are dropped and cannot be compared here.
            logLines.push_back(std::to_string(level) + " " + message);
        });
    }
    // The sink must go before the fixture does, or a later log call would write into a destroyed
    // vector. A module local to a test body is already destroyed by now.
    void TearDown() override { norvo::logger::setSink(nullptr); }
    // Returns a copy made under the lock, so a caller can walk the lines while another thread adds
    // to them.
    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> lock(logMutex);
        return logLines;
    }
};

struct PathCase {
    const char* name;
    const char* file; // created with the content below unless null
    const char* content;
    const char* engineName; // expected
    const char* message;
    // True where the module should hold the file's text afterwards, even if the engine failed to
    // start. It also decides whether a log line is expected.
    bool scriptKept;
    bool watched;
};

class SetPathTest : public LifecycleTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(SetPathTest, LeavesTheModuleInTheExpectedState) {
    const PathCase& c = GetParam();
    // The row is picked by its name, so renaming "start failure" in the table would leave the
    // engine starting normally and the row failing. The settings must be in place before setPath,
    // which starts the engine.
    if (std::string(c.name) == "start failure") {
        TestEngine::config.runResult = 3;
        TestEngine::config.runMessage = "bad script";
    }
    std::string path = c.file ? dir.file(c.file) : dir.file("missing.tst");
    // An empty content still creates a file, while a null one creates none: that is the difference
    // between the "empty file" and "missing file" rows.
    if (c.file && c.content) dir.write(c.file, c.content);
    Scriblet module;
    module.setPath(path);
    EXPECT_EQ(module.pathCopy(), path);
    EXPECT_EQ(module.engineNameCopy(), c.engineName);
    EXPECT_EQ(module.messageCopy(), c.message);
    // The && binds before the ?:, so this reads (scriptKept && content) ? content : "". A null
    // content is never compared.
    EXPECT_EQ(module.scriptCopy(), c.scriptKept && c.content ? c.content : "");
    EXPECT_EQ(module.isWatching(), c.watched);
    EXPECT_EQ(module.playingEngine() != nullptr, std::string(c.engineName) == "Test");
    // Only the start's own message reaches the log, as a debug line.
    std::vector<std::string> expected;
    // An empty file starts nothing, so its message is not a start's.
    if (*c.message && c.scriptKept) expected.push_back("0 Script " + path + ": " + c.message);
    // Only the "start failure" row expects a line, "0 Script <path>: bad script". The "running"
    // row has no message, and the others keep no script.
    EXPECT_EQ(logged(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    States, SetPathTest,
    ::testing::Values(
        PathCase{"running", "a.tst", "text", "Test", "", true, true},
        // A file that no engine runs is not read, so nothing of it is kept or watched.
        PathCase{"no engine", "a.xyz", "text", "", "No engine for .xyz extension", false, false},
        PathCase{"no extension", "noext", "text", "",
                 "No engine for noext: its name has no extension", false, false},
        PathCase{"start failure", "b.tst", "text", "", "bad script", true, true},
        PathCase{"missing file", nullptr, nullptr, "", "Script file missing.tst not found", false,
                 false},
        PathCase{"empty file", "e.tst", "", "", "Script file e.tst is empty", false, false}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so "no
        // engine" becomes "no_engine". Names must also stay distinct within the suite.
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ') ch = '_';
        return n;
    });

TEST_F(LifecycleTest, EmptyPathStopsAndClearsEverything) {
    Scriblet module;
    module.setPath(dir.write("a.tst", "text"));
    // Without this check, the count of 0 after the empty path would also hold if no engine had
    // ever started.
    ASSERT_EQ(TestEngine::liveEngines.load(), 1);
    module.setPath("");
    EXPECT_EQ(TestEngine::liveEngines.load(), 0);
    EXPECT_EQ(module.pathCopy(), "");
    EXPECT_EQ(module.scriptCopy(), "");
    EXPECT_EQ(module.engineNameCopy(), "");
    EXPECT_FALSE(module.isWatching());
}

TEST_F(LifecycleTest, SettingTheSamePathRestartsWithAFreshEngine) {
    Scriblet module;
    std::string path = dir.write("a.tst", "one");
    module.setPath(path);
    ScriptEngine* first = module.playingEngine();
    // At a divider of 32, 40 frames end 8 frames past a step. The count is then not zero before
    // the second setPath, so the 0 checked at the end has to come from the restart.
    runFrames(module, 40);
    dir.write("a.tst", "two");
    module.setPath(path);
    EXPECT_NE(module.playingEngine(), nullptr);
    // One live engine means that the second start also destroyed the engine of the first.
    EXPECT_EQ(TestEngine::liveEngines.load(), 1);
    EXPECT_EQ(module.scriptCopy(), "two");
    EXPECT_EQ(module.framesSinceStep(), 0);
    (void)first;
}

TEST_F(LifecycleTest, LoadPathOfAVanishedFileKeepsTheRunningScript) {
    Scriblet module;
    std::string path = dir.write("a.tst", "text");
    module.setPath(path);
    // Changed after the first start, so this message would show up in messageCopy only if loadPath
    // started an engine again. The empty message below proves that it did not.
    TestEngine::config.runMessage = "started again";
    ::unlink(path.c_str());
    // Unlike setPath, which clears the script when the file is missing, loadPath leaves text,
    // engine and message as they were.
    module.loadPath();
    EXPECT_EQ(module.scriptCopy(), "text");
    EXPECT_NE(module.playingEngine(), nullptr);
    EXPECT_EQ(module.messageCopy(), "");
}

TEST_F(LifecycleTest, DevicesPipesAndDirectoriesAreNotReadAndSayWhy) {
    std::string fifo = dir.file("pipe.tst");
    // Nothing ever opens this pipe for writing, so a plain blocking open for reading would wait
    // forever.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::mkdir(dir.file("folder.tst").c_str(), 0700);
    const struct {
        std::string path;
        std::string message;
    } cases[] = {{"/dev/zero", "zero is a device, not a script file"},
                 {fifo, "pipe.tst is a named pipe (FIFO), not a script file"},
                 {dir.file("folder.tst"), "folder.tst is a folder, not a script file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Scriblet module;
        // Reading a pipe or a device would block or never end: setPath must return at once.
        // The call runs on a thread of its own, which stands in for the host's interface.
        ASSERT_TRUE(finishesWithin(5.0, [&] {
            module.declareUserInterfaceThread();
            module.setPath(c.path);
        }));
        // The worker thread was declared the interface thread inside the lambda. The role is taken
        // back here, as the checks and the module's destructor run on the test's thread.
        module.declareUserInterfaceThread();
        EXPECT_EQ(module.pathCopy(), c.path);
        EXPECT_EQ(module.scriptCopy(), "");
        EXPECT_EQ(module.messageCopy(), c.message);
        EXPECT_FALSE(module.isWatching());
    }
}

// A file of size bytes that starts with text and holds nothing after it, taking no room.
void writeSparse(const std::string& path, const std::string& text, off_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // A failed ASSERT leaves only this helper, not the test that called it, and it compiles only
    // because the helper returns void.
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
    // Growing the file past the written text leaves a hole that reads as zeros and needs no disk
    // blocks, so even a 3 GB file is made at once.
    ASSERT_EQ(::ftruncate(fd, size), 0) << path;
    ASSERT_EQ(::close(fd), 0);
}

// While it lives, the process can open no more files: its limit is lowered to the
// descriptors it has, and every free one below it is taken.
class NoFreeDescriptors {
public:
    NoFreeDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &before);
        // open returns the lowest free number, so all numbers below this one are in use at that
        // moment.
        int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        taken.push_back(highest);
        rlimit lowered = before;
        // The limit is one more than the largest number allowed: if the open gave 7, the limit is
        // 8 and 0 to 7 are all taken. Only the soft limit drops, so the destructor can raise it
        // again without special rights.
        lowered.rlim_cur = rlim_t(highest) + 1;
        ::setrlimit(RLIMIT_NOFILE, &lowered);
        // Takes numbers that were freed in the meantime and ends when open fails, which is the
        // state the class promises.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            taken.push_back(fd);
    }
    // Gives back the descriptors and then the old limit. Both belong to the whole process, so
    // other threads are held back too for as long as the object lives.
    ~NoFreeDescriptors() {
        for (int fd : taken)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &before);
    }

private:
    rlimit before{};
    std::vector<int> taken;
};

// A patch may name any file at all. The module reads only a regular file of at most 16 MB that
// an engine exists for: of any other it keeps nothing, and the patch saved again holds nothing
// of it; the panel and the log say why the file was not read. The patch's own copy is offered
// (after consent) where an engine would run it, and dropped where none would.
TEST_F(LifecycleTest, APatchNamingAFileThatIsNoScriptKeepsNothingOfIt) {
    const std::string secret = "PRIVATE KEY 7f3a9c";
    std::string key = dir.write("id_ed25519", secret + "\n");
    std::string large = dir.file("large.tst");
    // 20 << 20 is 20971520 bytes, the "20.0 MB" of the expected message and above the 16 MB limit.
    writeSparse(large, secret, off_t(20) << 20);
    std::string huge = dir.file("huge.tst");
    // 3 << 30 is 3221225472, more than a 32-bit int holds, so the cast to off_t has to come before
    // the shift.
    writeSparse(huge, secret, off_t(3) << 30);
    std::string fifo = dir.file("pipe.tst");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // An ordinary readable file: it fails only because its case runs without free descriptors.
    std::string limited = dir.write("limited.tst", secret);
    std::string locked = dir.write("locked.tst", secret);
    ::chmod(locked.c_str(), 0);
    struct Case {
        std::string path;
        std::string reason;
        // Follows the name, not the kind of file: a .tst path has an engine, so the patch's copy
        // is offered. The key and the two devices have no extension, so their copy is dropped.
        bool copyOffered;
        bool withoutDescriptors;
    };
    std::vector<Case> cases = {
        {key, "No engine for id_ed25519: its name has no extension", false, false},
        {large,
         "large.tst is too large for a script file: 20.0 MB, over the 16 MB that one may hold",
         true, false},
        {huge, "huge.tst is too large for a script file: 3.0 GB, over the 16 MB that one may hold",
         true, false},
        {fifo, "pipe.tst is a named pipe (FIFO), not a script file", true, false},
        {"/dev/zero", "zero is a device, not a script file", false, false},
        {"/dev/null", "null is a device, not a script file", false, false},
        {limited, "Could not read limited.tst: Too many open files", true, true},
    };
    // Permissions do not hold root back.
    if (::geteuid() != 0)
        cases.push_back({locked, "Could not read locked.tst: Permission denied", true, false});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        {
            // The cases share one fixture, so the log is emptied for the search at the end to see
            // this case's lines only.
            std::lock_guard<std::mutex> lock(logMutex);
            logLines.clear();
        }
        Scriblet module;
        json_t* patch = json_pack("{s:s, s:s}", "path", c.path.c_str(), "script", "kept copy");
        // A pipe or a device must not hold the interface: the load runs on a thread that
        // stands in for it.
        ASSERT_TRUE(finishesWithin(5.0, [&] {
            module.declareUserInterfaceThread();
            // Declared in the lambda so that it is destroyed when the load returns. The limit is
            // then back before the test's thread goes on, and cases without the flag never touch
            // it.
            std::unique_ptr<NoFreeDescriptors> full;
            if (c.withoutDescriptors) full = std::make_unique<NoFreeDescriptors>();
            module.dataFromJson(patch);
        }));
        module.declareUserInterfaceThread();
        json_decref(patch);
        EXPECT_EQ(module.messageCopy(), c.reason);
        EXPECT_EQ(module.scriptCopy(), "");
        EXPECT_FALSE(module.isWatching());
        EXPECT_EQ(module.isConsentRequested(), c.copyOffered);
        std::string reason;
        // The two outcomes exclude each other: either the copy waits for consent, or the module
        // reports that it failed to run.
        EXPECT_EQ(module.failedToRun(reason), !c.copyOffered);
        json_t* saved = module.dataToJson();
        char* text = json_dumps(saved, JSON_ENCODE_ANY);
        // json_dumps returns null on failure, which std::string must not be given. The text is
        // allocated with malloc, hence the free.
        std::string savedText = text ? text : "";
        std::free(text);
        // Searching for the first 7 characters alone also catches a save that holds just the
        // beginning of the file.
        EXPECT_EQ(savedText.find(secret.substr(0, 7)), std::string::npos) << savedText;
        EXPECT_STREQ(json_string_value(json_object_get(saved, "path")), c.path.c_str());
        // The saved script is the text still waiting for consent, although scriptCopy is empty at
        // this point. These strings belong to the saved object, so they are compared before it is
        // released.
        EXPECT_STREQ(json_string_value(json_object_get(saved, "script")),
                     c.copyOffered ? "kept copy" : "");
        json_decref(saved);
        std::vector<std::string> lines = logged();
        // Path and reason must stand in the same log line. The panel's message has only the file's
        // name, so the full path is what tells files of one name apart in the log.
        bool named = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.find(c.path) != std::string::npos &&
                   line.find(c.reason) != std::string::npos;
        });
        EXPECT_TRUE(named) << ::testing::PrintToString(lines);
    }
}

TEST_F(LifecycleTest, ResetRestartsTheTextInMemoryNotTheFile) {
    Scriblet module;
    module.setPath(dir.write("a.tst", "on disk"));
    // The running text differs from the file, as after a change that raised no event.
    module.setScript("in memory");
    // Memory holds "in memory" and the disk "on disk", so the text after the reset shows which of
    // the two was started.
    module.onReset();
    EXPECT_EQ(module.scriptCopy(), "in memory");
    EXPECT_NE(module.playingEngine(), nullptr);
    EXPECT_EQ(TestEngine::liveEngines.load(), 1);
}

TEST_F(LifecycleTest, ResetWithoutScriptOnlyClears) {
    Scriblet module;
    module.onReset();
    EXPECT_EQ(module.playingEngine(), nullptr);
    // With no script to set a divider, the module is at 32 frames per step.
    EXPECT_EQ(module.stepDivider(), 32);
}

// Returns a new reference that the caller must release, or null if the text does not parse. With
// flags 0 the top level must be an object or an array, so "[1, 2]" still loads.
json_t* loadJson(const std::string& text) {
    json_error_t error;
    return json_loads(text.c_str(), 0, &error);
}

TEST_F(LifecycleTest, PatchWithAnExistingFileRunsTheFileWithoutConsent) {
    std::string path = dir.write("a.tst", "from file");
    Scriblet module;
    json_t* j = json_pack("{s:s, s:s}", "path", path.c_str(), "script", "from patch");
    module.dataFromJson(j);
    json_decref(j);
    // The two texts differ, so this shows that a readable file wins over the patch's copy, which
    // is then dropped rather than left pending.
    EXPECT_EQ(module.scriptCopy(), "from file");
    EXPECT_FALSE(module.isConsentRequested());
    EXPECT_TRUE(module.pendingScriptCopy().empty());
    EXPECT_TRUE(logged().empty());
}

TEST_F(LifecycleTest, PatchWithAMissingFileLogsAndAwaitsConsent) {
    std::string path = dir.file("gone.tst");
    Scriblet module;
    // A yes given before the load must not count for the patch that comes after it: loading takes
    // the consent back, as the check of isConsentGranted shows.
    module.answerConsent(true);
    json_t* j = json_pack("{s:s, s:s}", "path", path.c_str(), "script", "from patch");
    module.dataFromJson(j);
    json_decref(j);
    EXPECT_TRUE(module.isConsentRequested());
    EXPECT_FALSE(module.isConsentGranted());
    EXPECT_EQ(module.playingEngine(), nullptr);
    // Nothing says that the patch's copy is used before the user agrees.
    EXPECT_EQ(logged(), std::vector<std::string>{"1 Script file " + path +
                                                 " not found; the patch keeps a copy of it, "
                                                 "which runs only once the user agrees"});
    // Saved again before consent, the patch keeps the pending text.
    json_t* saved = module.dataToJson();
    EXPECT_STREQ(json_string_value(json_object_get(saved, "script")), "from patch");
    EXPECT_STREQ(json_string_value(json_object_get(saved, "path")), path.c_str());
    json_decref(saved);
}

TEST_F(LifecycleTest, PatchWithAnEmptyFileSaysSoAndAwaitsConsent) {
    std::string path = dir.write("empty.tst", "");
    Scriblet module;
    json_t* j = json_pack("{s:s, s:s}", "path", path.c_str(), "script", "from patch");
    module.dataFromJson(j);
    json_decref(j);
    // An empty file is treated like a missing one: the patch's copy is offered but not started.
    EXPECT_TRUE(module.isConsentRequested());
    EXPECT_EQ(module.messageCopy(), "Script file empty.tst is empty");
    EXPECT_EQ(logged(), std::vector<std::string>{"1 Script file " + path +
                                                 " is empty; the patch keeps a copy of it, "
                                                 "which runs only once the user agrees"});
}

struct PatchCase {
    const char* name;
    const char* json; // %s is replaced by a missing file's path
    bool expectPending;
};

class PatchInputTest : public LifecycleTest, public ::testing::WithParamInterface<PatchCase> {};

TEST_P(PatchInputTest, RestoresOnlyWhatItShould) {
    std::string text = GetParam().json;
    size_t at = text.find("%s");
    // Replaces the two characters of the first "%s" only. The path goes into the JSON unescaped,
    // so it must hold no quote or backslash.
    if (at != std::string::npos) text.replace(at, 2, dir.file("gone.tst"));
    json_t* j = loadJson(text);
    // A typing error in the table's JSON stops here, instead of passing as input that the module
    // ignored.
    ASSERT_NE(j, nullptr) << text;
    Scriblet module;
    module.dataFromJson(j);
    json_decref(j);
    // Pending text and the request for consent go together: both are set only for a non-empty
    // script string whose path names a missing file. No row starts an engine.
    EXPECT_EQ(!module.pendingScriptCopy().empty(), GetParam().expectPending);
    EXPECT_EQ(module.isConsentRequested(), GetParam().expectPending);
    EXPECT_EQ(module.playingEngine(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, PatchInputTest,
    ::testing::Values(PatchCase{"script_without_path", R"({"script": "x"})", false},
                      PatchCase{"empty_path", R"({"path": "", "script": "x"})", false},
                      PatchCase{"path_not_a_string", R"({"path": 5, "script": "x"})", false},
                      PatchCase{"script_not_a_string", R"({"path": "%s", "script": 7})", false},
                      PatchCase{"empty_script", R"({"path": "%s", "script": ""})", false},
                      PatchCase{"missing_file", R"({"path": "%s", "script": "x"})", true},
                      PatchCase{"not_an_object", R"([1, 2])", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, DataToJsonWritesBothKeysAlways) {
    Scriblet module;
    json_t* j = module.dataToJson();
    EXPECT_STREQ(json_string_value(json_object_get(j, "path")), "");
    EXPECT_STREQ(json_string_value(json_object_get(j, "script")), "");
    // A module without a script still writes both keys, as empty strings, and nothing else.
    EXPECT_EQ(json_object_size(j), 2u);
    json_decref(j);
}

TEST_F(LifecycleTest, ScriptWithEmbeddedNulRoundTripsThroughThePatch) {
    // The length is given because a string built from the literal alone would end at the NUL and
    // hold just "a".
    std::string text("a\0b", 3);
    std::string path = dir.write("n.tst", text);
    Scriblet module;
    module.setPath(path);
    json_t* j = module.dataToJson();
    json_t* script = json_object_get(j, "script");
    ASSERT_NE(script, nullptr);
    // The comparison needs the stored length for the same reason: read as a C string, the value
    // would stop after one character.
    EXPECT_EQ(std::string(json_string_value(script), json_string_length(script)), text);
    json_decref(j);
}

TEST_F(LifecycleTest, DestructorDeletesTheEngine) {
    {
        // The inner block ends the module's life before the last check, which would otherwise
        // still count its engine.
        Scriblet module;
        module.setPath(dir.write("a.tst", "text"));
        EXPECT_EQ(TestEngine::liveEngines.load(), 1);
    }
    EXPECT_EQ(TestEngine::liveEngines.load(), 0);
}

} // namespace

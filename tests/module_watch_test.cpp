// Reloading the script when an editor saves it, with real files and the real watcher.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ScriptWatcher.hpp"
#include "module_drivers.hpp"
#include "spine_test_engine.hpp"

namespace {

using Texts = std::vector<std::string>;

struct WatchTest : ::testing::Test {
    TempDir dir;
    std::string path;
    void SetUp() override {
        resetTestEngine();
        path = dir.write("s.tst", "v0");
    }
    // Waits until the engine has been started with exactly these texts, in this order.
    ::testing::AssertionResult ranExactly(const Texts& expected) {
        waitFor([&] { return TestEngine::runScripts().size() >= expected.size(); });
        Texts seen = TestEngine::runScripts();
        if (seen == expected) return ::testing::AssertionSuccess();
        std::string text;
        for (auto& s : seen)
            text += "[" + s + "] ";
        return ::testing::AssertionFailure() << "ran " << text;
    }
};

// Writes text in pieces, as a slow editor or a large file would, then closes.
void saveInPieces(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    for (char c : text)
        ASSERT_EQ(::write(fd, &c, 1), 1);
    ::close(fd);
}

TEST_F(WatchTest, PlainSaveReloadsOncePerSave) {
    Scriblet module;
    module.setPath(path);
    saveInPieces(path, "version one");
    ASSERT_TRUE(ranExactly({"v0", "version one"}));
    // Had the save above reloaded more than once, an extra run would come before this one.
    saveInPieces(path, "version two");
    EXPECT_TRUE(ranExactly({"v0", "version one", "version two"}));
}

TEST_F(WatchTest, AtomicRenameSaveReloads) {
    Scriblet module;
    module.setPath(path);
    std::string temporary = dir.write(".s.tst.swp", "renamed in");
    ASSERT_EQ(std::rename(temporary.c_str(), path.c_str()), 0);
    EXPECT_TRUE(ranExactly({"v0", "renamed in"}));
}

// An editor that saves through a symbolic link changes the file it points to, which may sit
// in another folder or beside the link under another name.
TEST_F(WatchTest, SavesThroughASymbolicLinkReload) {
    ASSERT_EQ(::mkdir(dir.file("elsewhere").c_str(), 0755), 0);
    for (const char* target : {"elsewhere/real.tst", "beside.txt"}) {
        resetTestEngine();
        std::string real = dir.write(target, "v0");
        std::string link = dir.file(std::string("link-") + (target[0] == 'e' ? "a" : "b") + ".tst");
        ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
        Scriblet module;
        module.setPath(link);
        saveInPieces(real, "edited");
        EXPECT_TRUE(ranExactly({"v0", "edited"})) << target;
    }
}

// Editors that save by creating the file anew: each save reloads once, with the whole text.
struct RecreatingSave {
    const char* name;
    void (*save)(const std::string& path, const std::string& text);
};

void deleteThenWrite(const std::string& path, const std::string& text) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    saveInPieces(path, text);
}

// Creates the file empty and closes it, then writes it a moment later.
void createThenWrite(const std::string& path, const std::string& text) {
    ASSERT_EQ(::unlink(path.c_str()), 0);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The editor's own pause between creating and writing.
    ::usleep(20000);
    saveInPieces(path, text);
}

class RecreatingSaveTest : public WatchTest,
                           public ::testing::WithParamInterface<RecreatingSave> {};

TEST_P(RecreatingSaveTest, ReloadsOnceWithTheWholeText) {
    Scriblet module;
    module.setPath(path);
    GetParam().save(path, "whole new text");
    ASSERT_TRUE(ranExactly({"v0", "whole new text"}));
    // Had the save reloaded an empty or a partial text as well, it would come before this.
    saveInPieces(path, "next");
    EXPECT_TRUE(ranExactly({"v0", "whole new text", "next"}));
    EXPECT_NE(module.playingEngine(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Saves, RecreatingSaveTest,
                         ::testing::Values(RecreatingSave{"DeleteThenWrite", deleteThenWrite},
                                           RecreatingSave{"CreateThenWrite", createThenWrite}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatchTest, DeletedScriptKeepsRunningAndReloadsWhenCreatedAgain) {
    Scriblet module;
    module.setPath(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    EXPECT_FALSE(waitFor([] { return TestEngine::runScripts().size() > 1; }, 0.3));
    EXPECT_NE(module.playingEngine(), nullptr);
    saveInPieces(path, "back again");
    EXPECT_TRUE(ranExactly({"v0", "back again"}));
    EXPECT_TRUE(waitFor([&] { return module.scriptCopy() == "back again"; }));
}

// A deleted file leaves nothing to read: deleting a file that the script includes reloads
// nothing, and neither does a folder put where the script was.
TEST_F(WatchTest, DeletingAnIncludedFileReloadsNothing) {
    const std::string text = "#include \"part.inc\"\nbody";
    saveInPieces(path, text);
    dir.write("part.inc", "a");
    Scriblet module;
    module.setPath(path);
    ASSERT_EQ(::unlink(dir.file("part.inc").c_str()), 0);
    EXPECT_FALSE(waitFor([] { return TestEngine::runScripts().size() > 1; }, 0.3));
    saveInPieces(path, "next");
    EXPECT_TRUE(ranExactly({text, "next"}));
}

TEST_F(WatchTest, AFolderInPlaceOfTheScriptLeavesItRunning) {
    Scriblet module;
    module.setPath(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    // A folder is no text: the script is neither stopped nor started again.
    EXPECT_FALSE(waitFor([&] { return module.scriptCopy() != "v0"; }, 0.5));
    EXPECT_NE(module.playingEngine(), nullptr);
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    saveInPieces(path, "back again");
    EXPECT_TRUE(ranExactly({"v0", "back again"}));
}

// A path through ".." to a link beside its file names one folder twice over.
TEST_F(WatchTest, ALinkReachedThroughDotDotReloadsOncePerSave) {
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(path.c_str(), dir.file("link.tst").c_str()), 0);
    Scriblet module;
    module.setPath(dir.file("sub/../link.tst"));
    saveInPieces(path, "edited");
    ASSERT_TRUE(ranExactly({"v0", "edited"}));
    saveInPieces(path, "edited again");
    EXPECT_TRUE(ranExactly({"v0", "edited", "edited again"}));
}

TEST_F(WatchTest, SavingAnIncludedFileReloadsTheScriptOnce) {
    const std::string text = "#include \"part.inc\"\n#include \"./other.inc\"\nbody";
    saveInPieces(path, text);
    dir.write("part.inc", "a");
    dir.write("other.inc", "b");
    Scriblet module;
    module.setPath(path);
    saveInPieces(dir.file("part.inc"), "a2");
    ASSERT_TRUE(ranExactly({text, text}));
    saveInPieces(dir.file("other.inc"), "b2");
    EXPECT_TRUE(ranExactly({text, text, text}));
}

TEST_F(WatchTest, OtherFilesInTheDirectoryAreIgnored) {
    Scriblet module;
    module.setPath(path);
    saveInPieces(dir.file("other.tst"), "not mine");
    saveInPieces(dir.file("s.tst.bak"), "not mine either");
    saveInPieces(path, "mine");
    EXPECT_TRUE(ranExactly({"v0", "mine"}));
}

TEST_F(WatchTest, NoReloadAfterThePathChanges) {
    Scriblet module;
    module.setPath(path);
    std::string second = dir.write("t.tst", "second");
    module.setPath(second);
    saveInPieces(path, "old file saved");
    saveInPieces(second, "second saved");
    EXPECT_TRUE(ranExactly({"v0", "second", "second saved"}));
}

// Ways in which the script's folder goes and a folder of the same name comes back, with the
// script's new text in it; the test's folder is the one above "outer".
struct FolderReturn {
    const char* name;
    void (*replace)(const std::string& outer, const std::string& text);
};

void removeAll(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    ASSERT_FALSE(error) << path << ": " << error.message();
}

// As "rm -rf scripts; mkdir scripts" and an editor's save.
void removedAndMadeAgain(const std::string& outer, const std::string& text) {
    removeAll(outer + "/scripts");
    ASSERT_EQ(::mkdir((outer + "/scripts").c_str(), 0755), 0);
    saveInPieces(outer + "/scripts/s.tst", text);
}

// As a checkout that moves the old folder aside and makes a new one.
void movedAwayAndMadeAgain(const std::string& outer, const std::string& text) {
    ASSERT_EQ(std::rename((outer + "/scripts").c_str(), (outer + "/scripts.old").c_str()), 0);
    ASSERT_EQ(::mkdir((outer + "/scripts").c_str(), 0755), 0);
    saveInPieces(outer + "/scripts/s.tst", text);
}

// A folder made elsewhere, with the script already in it, renamed into the old one's place:
// no change happens inside the new folder once it is there.
void replacedByAFolderMovedIn(const std::string& outer, const std::string& text) {
    ASSERT_EQ(::mkdir((outer + "/new").c_str(), 0755), 0);
    saveInPieces(outer + "/new/s.tst", text);
    removeAll(outer + "/scripts");
    ASSERT_EQ(std::rename((outer + "/new").c_str(), (outer + "/scripts").c_str()), 0);
}

// The folder above goes too, so that nothing is left to tell when they come back.
void removedWithTheFolderAbove(const std::string& outer, const std::string& text) {
    removeAll(outer);
    std::error_code error;
    ASSERT_TRUE(std::filesystem::create_directories(outer + "/scripts", error)) << error.message();
    saveInPieces(outer + "/scripts/s.tst", text);
}

class FolderReturnTest : public WatchTest, public ::testing::WithParamInterface<FolderReturn> {};

// In the host's process a script folder that is deleted and made again is watched again: the
// script comes back with its new text, and later saves in the new folder reload it.
TEST_P(FolderReturnTest, TheNewFolderIsWatched) {
    std::string outer = dir.file("outer");
    ASSERT_TRUE(std::filesystem::create_directories(outer + "/scripts"));
    std::string script = outer + "/scripts/s.tst";
    saveInPieces(script, "v0");
    resetTestEngine();
    Scriblet module;
    module.setPath(script);
    GetParam().replace(outer, "back");
    ASSERT_TRUE(ranExactly({"v0", "back"}));
    saveInPieces(script, "saved in the new folder");
    EXPECT_TRUE(ranExactly({"v0", "back", "saved in the new folder"}));
    EXPECT_TRUE(module.isWatching());
    EXPECT_TRUE(waitFor([&] { return module.scriptCopy() == "saved in the new folder"; }));
}

INSTANTIATE_TEST_SUITE_P(
    Returns, FolderReturnTest,
    ::testing::Values(FolderReturn{"RemovedAndMadeAgain", removedAndMadeAgain},
                      FolderReturn{"MovedAwayAndMadeAgain", movedAwayAndMadeAgain},
                      FolderReturn{"ReplacedByAFolderMovedIn", replacedByAFolderMovedIn},
                      FolderReturn{"RemovedWithTheFolderAbove", removedWithTheFolderAbove}),
    [](const auto& info) { return std::string(info.param.name); });

// The same with Csound in the host's process ("runScriptsInOwnProcess": false), as a user
// editing a script meets it: the new folder's script plays.
TEST(WatchCsound, AScriptFolderMadeAgainPlaysItsNewScriptInTheHostsProcess) {
    csoundtest::RunApart inTheHostsProcess(false);
    csoundtest::ModuleDriver driver;
    std::string scripts = driver.folder.file("scripts");
    ASSERT_EQ(::mkdir(scripts.c_str(), 0755), 0);
    auto level = [](const char* volts) {
        return csoundtest::document(std::string("instr 1\n  chnset a(") + volts +
                                    "), \"out1\"\nendin\n");
    };
    saveInPieces(scripts + "/level.csd", level("1"));
    driver.module->setPath(scripts + "/level.csd");
    // This thread steps the module while the watcher's reload starts the new script, as a
    // host's render thread would: the reload leaves the switch to it.
    struct SteppedOffline {
        SteppedOffline() { norvo::engine::setSteppedOffline(true); }
        ~SteppedOffline() { norvo::engine::setSteppedOffline(false); }
    } stepping;
    driver.run(256);
    ASSERT_FLOAT_EQ(driver.output(0), 1.f) << driver.message();
    removeAll(scripts);
    ASSERT_EQ(::mkdir(scripts.c_str(), 0755), 0);
    saveInPieces(scripts + "/level.csd", level("2"));
    EXPECT_TRUE(waitFor([&] {
        driver.run(256);
        return driver.output(0) == 2.f;
    })) << driver.message();
}

TEST_F(WatchTest, MissingFileIsNotWatched) {
    Scriblet module;
    module.setPath(dir.file("later.tst"));
    EXPECT_FALSE(module.isWatching());
    saveInPieces(dir.file("later.tst"), "created later");
    saveInPieces(path, "unrelated");
    // Nothing starts: no watcher exists, so there is no event to wait for; the module
    // stays empty.
    EXPECT_EQ(module.scriptCopy(), "");
    EXPECT_TRUE(TestEngine::runScripts().empty());
}

// A clock that stands still until the test moves it, so that the watcher's settling is seen
// without a timing window: nothing is read before the time moves past the last event.
class HandClock : public SettleClock {
public:
    TimePoint now() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return time;
    }
    void waitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                   TimePoint) override {
        {
            std::lock_guard<std::mutex> guard(mutex);
            watcherWake = &wake;
            watcherMutex = lock.mutex();
            ++timedWaits;
        }
        // Woken by the watcher's events and stop, and by move.
        wake.wait(lock);
    }
    // The times the reloader has begun to wait for the clock.
    int waits() const {
        std::lock_guard<std::mutex> lock(mutex);
        return timedWaits;
    }
    void move(std::chrono::milliseconds by) {
        std::condition_variable* wake;
        std::mutex* reloaderMutex;
        {
            std::lock_guard<std::mutex> lock(mutex);
            time += by;
            wake = watcherWake;
            reloaderMutex = watcherMutex;
        }
        if (!wake) return;
        std::lock_guard<std::mutex> lock(*reloaderMutex);
        wake->notify_all();
    }

private:
    mutable std::mutex mutex;
    TimePoint time;
    int timedWaits = 0;
    std::condition_variable* watcherWake = nullptr;
    std::mutex* watcherMutex = nullptr;
};

// The events of one save (as an editor that replaces the file gives them) reload the whole
// text once, after the save has settled, and none of them reloads at once.
TEST(ScriptWatcherSettling, OneSavesEventsReloadTheWholeTextOnceTheyHaveSettled) {
    TempDir dir;
    std::string path = dir.write("s.tst", "the whole text");
    HandClock clock;
    std::mutex reloadsMutex;
    Texts reloads;
    auto reloaded = [&] {
        std::lock_guard<std::mutex> lock(reloadsMutex);
        return reloads;
    };
    ScriptWatcher watcher(
        [&](const std::string& text) {
            std::lock_guard<std::mutex> lock(reloadsMutex);
            reloads.push_back(text);
        },
        &clock);
    watcher.watch(path, "the whole text");
    for (efsw_action action : {EFSW_DELETE, EFSW_ADD, EFSW_MODIFIED}) {
        int waitsBefore = clock.waits();
        watcher.noteChange("s.tst", action);
        if (action == EFSW_DELETE) continue;
        // The reloader has taken the event: it waits for the clock, or it has reloaded.
        ASSERT_TRUE(waitFor([&] { return clock.waits() > waitsBefore || !reloaded().empty(); }))
            << "the reloader never took the event";
        EXPECT_EQ(reloaded(), Texts{}) << "reloaded before the save settled";
    }
    clock.move(std::chrono::seconds(1));
    ASSERT_TRUE(waitFor([&] { return !reloaded().empty(); }));
    watcher.unwatch();
    EXPECT_EQ(reloaded(), Texts{"the whole text"});
}

} // namespace

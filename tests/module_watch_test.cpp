// Reloading the script when an editor saves it, with real files and the real watcher.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

TEST_F(WatchTest, DeletedScriptKeepsRunningAndReloadsWhenCreatedAgain) {
    Scriblet module;
    module.setPath(path);
    ASSERT_EQ(::unlink(path.c_str()), 0);
    saveInPieces(path, "back again");
    // The delete, the creation and the close each name the file; however many of them find
    // it complete, the last start runs the new text.
    EXPECT_TRUE(waitFor([] {
        Texts seen = TestEngine::runScripts();
        return seen.size() >= 2 && seen.back() == "back again";
    }));
    EXPECT_EQ(TestEngine::runScripts().front(), "v0");
    EXPECT_TRUE(waitFor([&] { return module.scriptCopy() == "back again"; }));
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

TEST_F(WatchTest, MissingFileIsNotWatched) {
    Scriblet module;
    module.setPath(dir.file("later.tst"));
    EXPECT_EQ(module.watcher, nullptr);
    saveInPieces(dir.file("later.tst"), "created later");
    saveInPieces(path, "unrelated");
    // Nothing starts: no watcher exists, so there is no event to wait for; the module
    // stays empty.
    EXPECT_EQ(module.scriptCopy(), "");
    EXPECT_TRUE(TestEngine::runScripts().empty());
}

} // namespace

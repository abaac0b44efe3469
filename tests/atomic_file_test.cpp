// Saving a file atomically where it is a link, read-only or has permissions of its own.
#include <gtest/gtest.h>
#include <norvo/atomic_file.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include "temp_files.hpp"

namespace {

using norvo::host::writeFileAtomically;
using testfiles::readFile;
using testfiles::TempDir;

// Checks file saving through the real file system: each test builds its files in a temporary
// folder, calls writeFileAtomically, then compares content, link status and mode bits with what
// was there before. The helpers query a path afresh at each call, so a target replaced during
// saving is seen as it now is.
mode_t permissions(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// lstat looks at the link itself; stat would follow it and miss a link replaced by a plain file.
bool isLink(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

TEST(AtomicFile, LinksAreWrittenThroughToTheFileTheyName) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("real").c_str(), 0755), 0);
    std::string target = dir.write("real/patch.json", "old");
    std::string link = dir.file("link.json"), chain = dir.file("chain.json");
    std::string dangling = dir.file("dangling.json");
    // A relative target is resolved from the folder that holds the link, not from the working
    // directory.
    ASSERT_EQ(::symlink("real/patch.json", link.c_str()), 0);
    ASSERT_EQ(::symlink(link.c_str(), chain.c_str()), 0);
    // Names a file that does not exist yet, so the save has to create it.
    ASSERT_EQ(::symlink("real/new.json", dangling.c_str()), 0);
    struct Case {
        std::string written;
        std::string target;
    };
    const Case cases[] = {{link, target}, {chain, target}, {dangling, dir.file("real/new.json")}};
    for (const Case& c : cases) {
        // The text differs per case: link and chain share a target, and an earlier save must not
        // pass for a later one.
        std::string error;
        ASSERT_TRUE(writeFileAtomically(c.written, "new " + c.written, error)) << error;
        EXPECT_TRUE(isLink(c.written)) << c.written;
        EXPECT_EQ(readFile(c.target), "new " + c.written);
    }
    // Links that loop are refused with a reason rather than followed for ever.
    std::string loop = dir.file("loop.json");
    ASSERT_EQ(::symlink(loop.c_str(), loop.c_str()), 0);
    std::string error;
    EXPECT_FALSE(writeFileAtomically(loop, "text", error));
    EXPECT_NE(error.find("cannot write " + loop), std::string::npos) << error;
}

TEST(AtomicFile, KeepsPermissionsAndRefusesAReadOnlyFile) {
    TempDir dir;
    std::string own = dir.write("own.json", "old");
    ASSERT_EQ(::chmod(own.c_str(), 0640), 0);
    std::string error;
    ASSERT_TRUE(writeFileAtomically(own, "new", error)) << error;
    EXPECT_EQ(readFile(own), "new");
    EXPECT_EQ(permissions(own), mode_t(0640));

    std::string locked = dir.write("locked.json", "old");
    // Renaming over a file needs no write permission on it, so the refusal must come from a check
    // of the mode.
    ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
    EXPECT_FALSE(writeFileAtomically(locked, "new", error));
    EXPECT_NE(error.find("locked.json: the file is read-only"), std::string::npos) << error;
    EXPECT_EQ(readFile(locked), "old");
    EXPECT_EQ(permissions(locked), mode_t(0444));
}

} // namespace

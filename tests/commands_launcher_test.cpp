// The editor launcher: hostile script and application names reach a stand-in editor exactly,
// no shell runs, only the standard descriptors are inherited, the child leads its own
// session and is reaped; a program that cannot start is logged.
#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <norvo/host/dialogs.hpp>
#include <norvo/log_sink.hpp>
#include <norvo/string.hpp>
#include <norvo/ui/menu.hpp>

#include "Launcher.hpp"
#include "Scriblet.hpp"
#include "Settings.hpp"
#include "commands_fixture.hpp"

using namespace commands_test;
namespace host = norvo::host;

namespace {

// Blanks, both quotes, a semicolon, command substitutions of both kinds and a newline; a
// shell that read the name would create a file whose name starts with "pwned".
const std::string HOSTILE = " \"dq\" 'sq' ; touch pwned-semi $(touch pwned-sub) `touch pwned-back`"
                            " |touch pwned-pipe & touch pwned-amp\nnext line";

struct Record {
    std::vector<std::string> argv;
    std::vector<int> fds;
    bool sessionLeader = false;
    bool complete = false;
};

// Reads the record line by line, except that an argument is taken by its length, because the
// hostile names contain a newline. Lines of an unknown kind are skipped.
Record parseRecord(const std::string& text) {
    Record record;
    size_t at = 0;
    // Returns the text up to the next newline and moves at past it; a last line without a newline
    // moves at to the end, which stops the loop.
    auto line = [&]() {
        size_t end = text.find('\n', at);
        std::string result =
            text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        return result;
    };
    while (at < text.size()) {
        std::string l = line();
        if (l.rfind("arg ", 0) == 0) {
            size_t length = std::stoul(l.substr(4));
            // For "arg 5", a newline, "ab", a newline, "cd" and a newline, at stands on "a": five
            // characters are taken, inner newline included, and the extra one skips the newline
            // that ends the argument.
            record.argv.push_back(text.substr(at, length));
            at += length + 1;
        } else if (l.rfind("fd ", 0) == 0) {
            record.fds.push_back(std::stoi(l.substr(3)));
        } else if (l == "session-leader 1") {
            record.sessionLeader = true;
        } else if (l == "end") {
            record.complete = true;
        }
    }
    return record;
}

void copyExecutable(const std::string& from, const std::string& to) {
    ASSERT_TRUE(writeExecutable(to, readFile(from))) << to;
}

// Every name under folder that a shell command in HOSTILE would have created.
std::vector<std::string> shellTraces(const std::string& folder) {
    std::vector<std::string> found;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened yields no entries, and so an empty result.
    while (struct dirent* entry = dir ? ::readdir(dir) : nullptr) {
        std::string name = entry->d_name;
        // Following "." or ".." would make the recursion below endless.
        if (name == "." || name == "..") continue;
        if (name.rfind("pwned", 0) == 0) found.push_back(folder + "/" + name);
        if (entry->d_type == DT_DIR)
            for (const std::string& inner : shellTraces(folder + "/" + name))
                found.push_back(inner);
    }
    if (dir) ::closedir(dir);
    return found;
}

class Launcher : public CommandsFixture {
protected:
    // The base class goes first, because temp is used from here on. The hostile text then goes
    // into the folder, program and script names alike, so each part of both paths is tested.
    void SetUp() override {
        CommandsFixture::SetUp();
        char cwd[4096];
        ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
        // Kept for TearDown, and also searched for traces in case a command ran in the original
        // folder.
        savedCwd = cwd;
        // A shell started by mistake would work here.
        ASSERT_EQ(::chdir(temp->path.c_str()), 0);
        record = temp->file("record");
        // The recorder learns where to write through the environment it inherits, so its arguments
        // stay exactly those of the launcher.
        ASSERT_EQ(::setenv("ARGV_RECORDER_OUT", record.c_str(), 1), 0);
        hostileFolder = temp->file("folder" + HOSTILE);
        ASSERT_EQ(::mkdir(hostileFolder.c_str(), 0755), 0);
        application = hostileFolder + "/editor" + HOSTILE;
        copyExecutable(ARGV_RECORDER_PROGRAM, application);
        scriptPath = hostileFolder + "/script" + HOSTILE + ".qsx";
        writeFile(scriptPath, "script text");
    }
    void TearDown() override {
        ::unsetenv("ARGV_RECORDER_OUT");
        // Leaves the temporary folder before the base class tears down.
        EXPECT_EQ(::chdir(savedCwd.c_str()), 0);
        CommandsFixture::TearDown();
    }
    // Waits for the file to appear, then parses it once; a test that needs the whole record checks
    // complete itself.
    Record waitForRecord() {
        EXPECT_TRUE(waitFor([&] { return fileExists(record); })) << "the editor never ran";
        return parseRecord(readFile(record));
    }

    std::string savedCwd, record, hostileFolder, application, scriptPath;
};

TEST_F(Launcher, HostileNamesOpenExactlyThatFileInExactlyThatProgram) {
    // Descriptors that the host holds open and that a child would inherit by default.
    int pipeFds[2];
    // Plain pipe and open set no close-on-exec flag, so these descriptors would show up in the
    // child's list if the launcher did not keep them back.
    ASSERT_EQ(::pipe(pipeFds), 0);
    int fileFd = ::open(scriptPath.c_str(), O_RDONLY);
    // A number below 3 would be hidden among the standard descriptors expected further down.
    ASSERT_GE(fileFd, 3);

    Scriblet module;
    module.setPath(scriptPath);
    // Must be queued before setEditorDialog, which asks for the program and takes this answer.
    host::pushFileAnswer(application);
    setEditorDialog();
    norvo::ui::Menu menu;
    ScriptCommands(module).appendContextMenu(&menu);
    norvo::ui::MenuItem* edit = nullptr;
    // The entry is found by its text rather than its place, so the test survives a new order of
    // the menu.
    for (norvo::widget::Widget* child : menu.children)
        if (auto* item = dynamic_cast<norvo::ui::MenuItem*>(child))
            if (item->text == "Edit script") edit = item;
    ASSERT_NE(edit, nullptr);
    ASSERT_FALSE(edit->disabled);
    norvo::event::Button press;
    edit->onButton(press);

    Record result = waitForRecord();
    ASSERT_TRUE(result.complete);
    // Exactly two arguments: a name split at a blank or stripped of a quote would change the count
    // or the text.
    EXPECT_EQ(result.argv, (std::vector<std::string>{application, scriptPath}));
    EXPECT_EQ(result.fds, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(result.sessionLeader);
    EXPECT_EQ(shellTraces(temp->path), std::vector<std::string>{});
    EXPECT_EQ(shellTraces(savedCwd), std::vector<std::string>{});
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::close(fileFd);
}

TEST_F(Launcher, FinishedEditorIsReaped) {
    // The setting wraps the program in double quotes, although its own name contains double quotes
    // as well.
    pid_t pid = openInApplication("\"" + application + "\"", scriptPath);
    ASSERT_GT(pid, 0);
    waitForRecord();
    // A zombie still answers signal 0; a reaped child is gone.
    EXPECT_TRUE(waitFor([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; }))
        << "process " << pid << " was left as a zombie";
}

// Covers four ways to fail: a missing file, a text file without an interpreter line, a file
// without execute permission, and a directory. The second matters because the execvp family would
// hand such a file to a shell, which would then create pwned-noexec.
TEST_F(Launcher, ProgramThatCannotStartIsLoggedAndNothingRuns) {
    std::string noShebang = temp->file("no shebang");
    ASSERT_TRUE(writeExecutable(noShebang, "touch pwned-noexec\n"));
    std::string notExecutable = temp->file("not executable");
    writeFile(notExecutable, "#!/bin/sh\ntouch pwned-notexec\n");
    std::string directory = hostileFolder;

    std::mutex logMutex;
    std::vector<std::string> logged;
    // The sink holds references to locals of this test, so it has to be removed before they go out
    // of scope. The lock allows for messages from other threads.
    norvo::logger::setSink([&](int level, const char*, int, const char* message) {
        std::lock_guard<std::mutex> lock(logMutex);
        if (level == norvo::logger::INFO_LEVEL) logged.push_back(message);
    });
    for (const std::string& program :
         {temp->file("missing editor"), noShebang, notExecutable, directory}) {
        SCOPED_TRACE(program);
        EXPECT_EQ(openInApplication("\"" + program + "\"", scriptPath), -1);
        // Taken only after the launch has returned: the sink locks the same mutex, so holding it
        // during the call would deadlock.
        std::lock_guard<std::mutex> lock(logMutex);
        ASSERT_FALSE(logged.empty());
        // Named as text: the folder's line break shows as an escape.
        EXPECT_NE(logged.back().find(norvo::string::printable(program)), std::string::npos)
            << logged.back();
        // Emptied so that the next program must produce a message of its own.
        logged.clear();
    }
    norvo::logger::setSink(nullptr);
    EXPECT_FALSE(fileExists(record));
    EXPECT_EQ(shellTraces(temp->path), std::vector<std::string>{});
}

TEST(LauncherQuotes, OnlyEnclosingDoubleQuotesAreRemoved) {
    struct Case {
        const char* setting;
        const char* program;
    };
    // Quotes go only as a pair around the whole text, so inner ones stay and a quote at just one
    // end is kept. A lone quote is not a pair, while two quotes alone leave an empty path.
    for (Case c : {Case{"\"/usr/bin/ed\"", "/usr/bin/ed"}, Case{"/usr/bin/ed", "/usr/bin/ed"},
                   Case{"\"/a \"b\" c\"", "/a \"b\" c"}, Case{"\"/half", "\"/half"},
                   Case{"/half\"", "/half\""}, Case{"\"", "\""}, Case{"\"\"", ""}}) {
        EXPECT_EQ(unquoteApplicationPath(c.setting), c.program) << c.setting;
    }
}

} // namespace

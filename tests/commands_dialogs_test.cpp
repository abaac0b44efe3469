// The host's dialogs: filter lists, scripted answers, and the backend chosen at run time --
// nothing to ask (no display, no terminal) and a terminal (a pseudo-terminal here).
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <norvo/host/dialogs.hpp>
#include <norvo/ui/pickbox.h>

#include "commands_fixture.hpp"

// Checks the host's dialogs both inside the test process and from outside it. The first tests
// parse filter text and queue scripted answers, then read back the calls that the host recorded.
// The later ones start a probe program through runProbe, with its standard descriptors on
// /dev/null and a pipe or on a pseudo-terminal, and compare the RESULT line it prints. Scripted
// mode is shared by the whole process, so the code that turns it on also turns it off before it
// ends.
extern char** environ;

using namespace commands_test;
namespace host = norvo::host;

namespace {

// The recorded filters of one scripted file dialog given the parsed text.
std::string parsedFilters(const char* text) {
    // No answer is queued, so the dialog cancels, yet the call is still recorded. Reading calls[0]
    // below relies on this switch starting an empty record, because the cases run one after
    // another.
    host::setScriptedDialogs(true);
    pickbox_filters* filters = pickbox_filters_parse(text);
    char* answer = pickbox_file(PICKBOX_OPEN, "/", nullptr, filters);
    pickbox_filters_free(filters);
    EXPECT_EQ(answer, nullptr);
    auto calls = host::fileDialogCalls();
    host::setScriptedDialogs(false);
    return calls.empty() ? "(no call)" : calls[0].filters;
}

TEST(Dialogs, FilterListsParse) {
    // Empty and null text both give a null list, which a caller can pass on as "no filters".
    EXPECT_EQ(pickbox_filters_parse(""), nullptr);
    EXPECT_EQ(pickbox_filters_parse(nullptr), nullptr);
    struct Case {
        const char* text;
        const char* parsed;
    };
    // A name without a colon keeps an empty pattern list, printed as "Name only:". Empty entries
    // and empty patterns vanish, so ";;Gaps:a,,b,;" becomes "Gaps:a,b", and an entry without a
    // name is dropped with its patterns.
    for (Case c : {Case{"Application:app", "Application:app"},
                   Case{"Csound:csd,orc;Text:txt", "Csound:csd,orc;Text:txt"},
                   Case{"Name only", "Name only:"}, Case{";;Gaps:a,,b,;", "Gaps:a,b"},
                   Case{":nameless;Kept:k", "Kept:k"}}) {
        EXPECT_EQ(parsedFilters(c.text), c.parsed) << c.text;
    }
    // The result is a linked list of filters, each with its own linked list of patterns: A holds x
    // then y, and B follows A. Freeing the head is the caller's one duty.
    pickbox_filters* filters = pickbox_filters_parse("A:x,y;B:z");
    ASSERT_NE(filters, nullptr);
    EXPECT_STREQ(filters->name, "A");
    EXPECT_STREQ(filters->patterns->pattern, "x");
    EXPECT_STREQ(filters->patterns->next->pattern, "y");
    EXPECT_STREQ(filters->next->name, "B");
    EXPECT_EQ(filters->next->next, nullptr);
    pickbox_filters_free(filters);
}

TEST(Dialogs, ScriptedAnswersComeInOrderThenCancel) {
    host::setScriptedDialogs(true);
    EXPECT_EQ(host::dialogBackend(), host::DialogBackend::SCRIPTED);
    // File and message answers are consumed separately: the third file dialog below cancels
    // although the message answer is still waiting.
    host::pushFileAnswer("/first");
    host::pushFileCancel();
    host::pushMessageAnswer(true);
    char* first = pickbox_file(PICKBOX_SAVE, "/dir", "name.qsx", nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "/first");
    // The returned path belongs to the caller and is released with free.
    free(first);
    EXPECT_EQ(pickbox_file(PICKBOX_OPEN, nullptr, nullptr, nullptr), nullptr);
    // The queue is empty now: cancel, and no.
    EXPECT_EQ(pickbox_file(PICKBOX_OPEN, "/", nullptr, nullptr), nullptr);
    EXPECT_EQ(pickbox_message(PICKBOX_WARNING, PICKBOX_YES_NO, "Run it?"), 1);
    EXPECT_EQ(pickbox_message(PICKBOX_WARNING, PICKBOX_YES_NO, "Run it?"), 0);
    auto files = host::fileDialogCalls();
    // Cancelled dialogs are recorded too, so all three calls appear. hasFilename tells a null name
    // from a given one.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].action, PICKBOX_SAVE);
    EXPECT_EQ(files[0].dir, "/dir");
    EXPECT_EQ(files[0].filename, "name.qsx");
    EXPECT_TRUE(files[0].hasFilename);
    EXPECT_FALSE(files[1].hasFilename);
    auto messages = host::messageDialogCalls();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].level, PICKBOX_WARNING);
    EXPECT_EQ(messages[0].buttons, PICKBOX_YES_NO);
    EXPECT_EQ(messages[0].message, "Run it?");
    EXPECT_EQ(host::pendingDialogAnswers(), 0u);
    host::setScriptedDialogs(false);
}

// The probe's environment: this one without any display.
std::vector<char*> environmentWithoutDisplay(std::vector<std::string>& storage) {
    // The names are compared with their "=", so a variable that merely begins with DISPLAY is
    // kept.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0 && std::strncmp(*e, "WAYLAND_DISPLAY=", 16) != 0)
            storage.push_back(*e);
    std::vector<char*> pointers;
    // Pointers are taken only once storage is full, since a later push_back could move the
    // strings. They point into storage, which the caller must keep alive until the spawn.
    for (std::string& s : storage)
        pointers.push_back(&s[0]);
    pointers.push_back(nullptr);
    return pointers;
}

// Runs the probe with standard input from inputFd and standard output and error to outputFd,
// writes typed to writeFd (when not -1), reads its output from readFd and returns the RESULT
// line, or "(timeout)".
std::string runProbe(const std::vector<std::string>& args, int inputFd, int outputFd, int readFd,
                     int writeFd, const std::string& typed) {
    std::vector<std::string> argv = {PICKBOX_PROBE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    // As with the environment, argv is complete before its characters are pointed to. posix_spawn
    // needs both arrays to end in a null pointer.
    for (std::string& a : argv)
        argp.push_back(&a[0]);
    argp.push_back(nullptr);
    std::vector<std::string> envStorage;
    std::vector<char*> envp = environmentWithoutDisplay(envStorage);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 lose close-on-exec, so the callers' descriptors reach the probe as
    // 0, 1 and 2 although the originals are marked to close.
    posix_spawn_file_actions_adddup2(&actions, inputFd, 0);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, outputFd, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return "(spawn failed)";
    // The probe may not be reading yet; the terminal holds the typed text until it does.
    if (writeFd >= 0 && !typed.empty()) {
        EXPECT_EQ(::write(writeFd, typed.data(), typed.size()), (ssize_t)typed.size());
    }
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string result = "(timeout)";
    // The answer counts only once its newline has arrived, since a read may end in the middle of
    // the line. Prompts and echoed typing before "RESULT " are skipped by the search.
    while (std::chrono::steady_clock::now() < deadline) {
        size_t at = output.find("RESULT ");
        if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
            result = output.substr(at, output.find('\n', at) - at);
            // A terminal turns "\n" into "\r\n" on output, which a pipe does not.
            if (!result.empty() && result.back() == '\r') result.pop_back();
            break;
        }
        // The short wait lets a silent probe reach the deadline check. The caller still holds
        // outputFd open, so a probe that exits without an answer gives no end of file and runs
        // into the deadline.
        struct pollfd p = {readFd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        ssize_t n = ::read(readFd, buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, n);
    }
    // Without the kill, waitpid could block forever on a probe that is still asking.
    if (result == "(timeout)") ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return result;
}

TEST(Dialogs, WithoutDisplayOrTerminalEveryDialogCancels) {
    int nullInput = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nullInput, 0);
    for (auto c : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"file", "0", "/usr/bin/", ""}, "RESULT cancel"},
             {{"file", "2", "/tmp", "Untitled.qsx"}, "RESULT cancel"},
             {{"message", "2", "Run the script?"}, "RESULT no"}}) {
        // Each case gets a fresh pipe, so no output of an earlier probe can be taken for this
        // one's.
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        std::string result = runProbe(c.first, nullInput, out[1], out[0], -1, "");
        ::close(out[0]);
        ::close(out[1]);
        EXPECT_EQ(result, c.second) << c.first[0];
    }
    ::close(nullInput);
}

TEST(Dialogs, OnATerminalQuestionsAreTyped) {
    TempFolder temp;
    std::string existing = temp.file("existing.qsx");
    writeFile(existing, "keep");
    struct Case {
        std::vector<std::string> args;
        std::string typed;
        std::string result;
    };
    // A relative name is joined to the dialog's folder, and an empty line or end of input cancels.
    // For message kinds 1 and 2 just a yes in either case counts, so "maybe" gives no, while kind
    // 0 takes a bare Enter as yes.
    for (const Case& c : std::vector<Case>{
             {{"file", "0", temp.path, ""},
              "/abs/chosen file.qsx\n",
              "RESULT file /abs/chosen file.qsx"},
             {{"file", "0", temp.path, ""}, "\n", "RESULT cancel"},
             {{"file", "0", temp.path, ""}, "", "RESULT cancel"},
             {{"file", "2", temp.path, "Untitled.qsx"},
              "relative.qsx\n",
              "RESULT file " + temp.file("relative.qsx")},
             // The dialog names an existing file without a question of its own: the caller
             // asks one question, whatever the backend.
             {{"file", "2", temp.path, "Untitled.qsx"},
              "existing.qsx\n",
              "RESULT file " + existing},
             {{"message", "2", "Run the script?"}, "\n", "RESULT no"},
             {{"message", "2", "Run the script?"}, "n\n", "RESULT no"},
             {{"message", "2", "Run the script?"}, "maybe\n", "RESULT no"},
             {{"message", "2", "Run the script?"}, "y\n", "RESULT yes"},
             {{"message", "1", "Run the script?"}, "YES\n", "RESULT yes"},
             {{"message", "0", "Done."}, "\n", "RESULT yes"},
         }) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " typed \"" + c.typed + "\"");
        // The slave becomes the probe's three standard descriptors; the master both types the
        // answer and reads the output.
        int master = -1, slave = -1;
        ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        // At the end of input a terminal reads nothing more: end of file.
        std::string typed = c.typed.empty() ? std::string(1, '\x04') : c.typed;
        EXPECT_EQ(runProbe(c.args, slave, slave, master, master, typed), c.result);
        ::close(master);
        ::close(slave);
    }
    // Choosing the existing file must only return its path, never touch its content.
    EXPECT_EQ(readFile(existing), "keep");
}

} // namespace

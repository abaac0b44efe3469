#pragma once
// Running programs from tests as a user would: an argument vector, an environment, captured
// output, and waits on conditions with a time limit.
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "temp_files.hpp"

namespace program_test {

struct ProgramResult {
    int status = -1; // exit status, or 128 + signal
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs program with args (argv[1..]) and extra "NAME=VALUE" environment entries, stdin from
// /dev/null; kills it when it outlives timeout.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A program started in the background with its output going to files.
struct Background {
    pid_t pid = -1;
    std::string outPath;
    std::string errPath;
    Background() = default;
    Background(Background&& other) noexcept
        : pid(other.pid), outPath(std::move(other.outPath)), errPath(std::move(other.errPath)) {
        other.pid = -1;
    }
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    Background& operator=(Background&& other) noexcept {
        std::swap(pid, other.pid);
        outPath.swap(other.outPath);
        errPath.swap(other.errPath);
        return *this;
    }
    // Sends SIGTERM (then SIGKILL after a while) and reaps it; returns its status.
    int stop();
    // Waits for it to end; -1 when it is still running after timeout.
    int wait(std::chrono::seconds timeout);
    std::string out() const;
    std::string err() const;
    ~Background();
};

Background startProgram(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::string& logPrefix);
// The same with standard input, output and error on a terminal (a pseudo-terminal's side).
Background startProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, int terminal);

using testfiles::readFile;
using testfiles::TempDir;
using testfiles::waitFor;
using testfiles::writeFile;

// The environment a test gives the norvo program beside its own: a user folder under dir and
// the built plug-in. Sanitizer options (suppressions) pass through from the test's.
std::vector<std::string> norvoEnvironment(const TempDir& dir);

std::vector<std::string> lines(const std::string& text);

// The norvo program run in a folder of the test's own, with its user folder there.
struct Norvo {
    TempDir dir;
    std::vector<std::string> env = norvoEnvironment(dir);
    // Test thread. Runs norvo with args and waits for it (a minute at most).
    ProgramResult run(const std::vector<std::string>& args);
    // Test thread. Writes a file in the folder; its path.
    std::string write(const std::string& name, const std::string& contents);
    // Test thread. For frame-exact expectations: in a process of its own a script gets its
    // inputs, knobs and switches one exchange at a time, and its outputs one exchange later.
    void runScriptsInTheHostsProcess();
};

} // namespace program_test

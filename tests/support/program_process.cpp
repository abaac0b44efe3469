/*
 * Starts child programs with posix_spawnp, waits for them by polling and turns their wait status
 * into one number. runProgram does a whole run in one call, while startProgram and
 * startProgramOnTerminal hand back a Background that owns the process until wait or stop is done
 * with it. All three start the child through spawn, and the waits go through reap, where -1 means
 * that the child has not ended yet. A pid of -1 in a Background means that there is no child to
 * signal or wait for.
 */
#include "program_process.hpp"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace program_test {
namespace {

// An inherited entry is dropped when extra sets the same name: with HOME=/root inherited and
// HOME=/tmp/t in extra, the child gets the second alone. Appending without this would leave two
// entries and the choice to the child's getenv.
std::vector<std::string> mergedEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers lead into the strings themselves, so strings must outlive the result and stay
// unchanged. The null at the end is how exec finds the end of the list.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Standard input from /dev/null and the output into files, or all three on a terminal.
pid_t spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const std::string& outPath,
            const std::string& errPath, int terminal = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (terminal >= 0) {
        for (int fd = 0; fd < 3; ++fd)
            posix_spawn_file_actions_adddup2(&actions, terminal, fd);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = mergedEnvironment(env);
    std::vector<char*> argvP = pointers(argv), envP = pointers(envp);
    // posix_spawnp returns an error number instead of setting errno, and pid is unspecified after
    // a failure, hence the reset to the -1 that callers test for.
    pid_t pid = -1;
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argvP.data(), envP.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Exit code 3 gives 3 and death by SIGKILL (9) gives 137, so a child that has ended never yields a
// negative number.
int decodeStatus(int raw) {
    if (WIFEXITED(raw)) return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
    return -1;
}

// The child's status once it has ended within timeout, else -1 (still running).
int reap(pid_t pid, std::chrono::milliseconds timeout) {
    int raw = 0;
    bool ended = waitFor([&] { return ::waitpid(pid, &raw, WNOHANG) == pid; }, timeout);
    return ended ? decodeStatus(raw) : -1;
}

} // namespace

ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, std::chrono::seconds timeout) {
    TempDir logs;
    ProgramResult result;
    pid_t pid = spawn(program, args, env, logs.file("out"), logs.file("err"));
    if (pid < 0) {
        result.err = "cannot start " + program;
        return result;
    }
    result.status = reap(pid, timeout);
    if (result.status < 0) {
        result.timedOut = true;
        ::kill(pid, SIGKILL);
        // SIGKILL cannot be caught, so this second wait normally gives 137; timedOut is what tells
        // it from a kill by somebody else.
        result.status = reap(pid, std::chrono::seconds(10));
    }
    // Read before logs goes out of scope, which deletes both files.
    result.out = readFile(logs.file("out"));
    result.err = readFile(logs.file("err"));
    return result;
}

Background startProgram(const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::string& logPrefix) {
    Background b;
    b.outPath = logPrefix + ".out";
    b.errPath = logPrefix + ".err";
    b.pid = spawn(program, args, env, b.outPath, b.errPath);
    return b;
}

Background startProgramOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env, int terminal) {
    Background b;
    b.pid = spawn(program, args, env, "", "", terminal);
    return b;
}

int Background::wait(std::chrono::seconds timeout) {
    if (pid < 0) return -1;
    int status = reap(pid, timeout);
    // After a timeout pid is kept, so that wait can be called again or stop can still end the
    // child.
    if (status >= 0) pid = -1;
    return status;
}

int Background::stop() {
    if (pid < 0) return -1;
    ::kill(pid, SIGTERM);
    int status = reap(pid, std::chrono::seconds(10));
    if (status < 0) {
        ::kill(pid, SIGKILL);
        status = reap(pid, std::chrono::seconds(10));
    }
    pid = -1;
    return status;
}

std::string Background::out() const {
    return readFile(outPath);
}
std::string Background::err() const {
    return readFile(errPath);
}

Background::~Background() {
    if (pid >= 0) stop();
}

std::vector<std::string> norvoEnvironment(const TempDir& dir) {
    return {"NORVO_USER_DIR=" + dir.file("user"), "NORVO_PLUGIN_DIR=" SCRIBLET_PLUGIN_DIR};
}

ProgramResult Norvo::run(const std::vector<std::string>& args) {
    return runProgram(NORVO_PROGRAM, args, env);
}

std::string Norvo::write(const std::string& name, const std::string& contents) {
    writeFile(dir.file(name), contents);
    return dir.file(name);
}

void Norvo::runScriptsInTheHostsProcess() {
    ::mkdir(dir.file("user").c_str(), 0755);
    writeFile(dir.file("user/Ostrel-Scriblet.json"), "{\"runScriptsInOwnProcess\": false}");
}

// A final newline adds no empty entry, so two terminated lines give two strings; blank lines in
// between are kept.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace program_test

#pragma once
// Helpers shared by the whole-system benchmarks: the template script, bare Csound instances
// set up the way the engine sets up its own, clocks, child processes and resident memory.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <time.h>
#include <vector>

#include <csound/csound.hpp>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Scriblet.hpp"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// CPU seconds of the calling thread: unlike the wall clock, time that other processes of a
// shared machine take from this thread does not count.
inline double threadCpuSeconds() {
    struct timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

inline std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

inline std::string templatePath() {
    return SCRIBLET_SOURCE_DIR "/examples/template.csd";
}

inline void quiet(CSOUND*, int, const char*, va_list) {}

// A Csound instance on a script with the options the engine gives its own, performed by the
// caller one period at a time.
struct BareCsound {
    Csound csound;
    int compiled = -1;
    explicit BareCsound(const std::string& text) {
        csound.SetOption("-n");
        csound.SetOption("-d");
        csound.SetMessageCallback(quiet);
        csound.SetHostImplementedAudioIO(1, 0);
        compiled = csound.CompileCsdText(text.c_str());
        csound.SetOption("--port=0");
        csound.Start();
    }
    ~BareCsound() {
        csound.Reset();
        // Reset puts Csound's own printer back; destroying would report the end again.
        csound.SetMessageCallback(quiet);
    }
    int period() { return csound.PerformKsmps(); }
};

// A module running a script file, with the process arguments of a 48 kHz host.
struct RunningModule {
    Scriblet module;
    norvo::engine::Module::ProcessArgs args;
    explicit RunningModule(const std::string& path) {
        args.sampleRate = 48000.f;
        args.sampleTime = 1.f / 48000.f;
        module.setPath(path);
    }
    ~RunningModule() { module.setPath(""); }
    void frame() { module.process(args); }
};

inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The folder of the running program, where the build puts norvo and the benchmarks.
inline std::string programFolder() {
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return ".";
    std::string path(buffer, size_t(length));
    return path.substr(0, path.rfind('/'));
}

// What one child process took: wall-clock seconds from start to exit, CPU seconds, and its
// standard output.
struct ChildRun {
    bool ok = false;
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
    std::string output;
    // waitpid's status, or -1 when the program could not be started.
    int status = -1;
};

// Starts program with args (args[0] is the program's name), with the environment and the
// variables of settings ("NAME=VALUE", each in place of the same name's), waits for it, and
// returns what it printed on standard output; standard error goes to /dev/null.
inline ChildRun runChild(const std::vector<std::string>& args,
                         const std::vector<std::string>& settings = {}) {
    ChildRun run;
    std::string outPath = "/tmp/scriblet-bench-child-" + std::to_string(::getpid()) + ".out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> env;
    for (const std::string& s : settings)
        env.push_back(const_cast<char*>(s.c_str()));
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        for (const std::string& s : settings)
            replaced = replaced || std::strncmp(*e, s.c_str(), s.find('=') + 1) == 0;
        if (!replaced) env.push_back(*e);
    }
    env.push_back(nullptr);
    Clock::time_point start = Clock::now();
    pid_t pid = 0;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    struct rusage usage = {};
    if (::wait4(pid, &status, 0, &usage) != pid) return run;
    run.wallSeconds = secondsSince(start);
    run.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = status;
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    run.output = readText(outPath);
    ::unlink(outPath.c_str());
    return run;
}

// Resident memory of this process in kilobytes, from /proc/self/status.
inline long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Google Benchmark's flags, which ./scriblet bench passes to every benchmark, are not ours.
inline std::vector<std::string> ownArguments(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_", 12) != 0) args.push_back(argv[i]);
    }
    return args;
}

} // namespace bench

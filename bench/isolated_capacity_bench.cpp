// How many modules of the typical script (tests/scripts/six_saws.csd: six vco2 into a
// moogladder, ksmps 32) one audio thread carries in real time at 48 kHz in buffers of 64
// frames, with the scripts in the host's process and in processes of their own; and what one
// exchange with a helper costs against one period in process.
//
//   isolated_capacity_bench [--shared-core] [SECONDS]      capacity both ways, then the cost
//   isolated_capacity_bench [--shared-core] cost [SECONDS]  only the cost of an exchange
//   isolated_capacity_bench [--shared-core] run N apart|here [SECONDS]   one count one way
//
// The audio thread has the first allowed core to itself and every other thread (the helpers,
// the host's watchdogs) runs on the rest, as a real-time audio setup keeps a core for its audio
// thread; --shared-core lets every thread run on every core.
//
// The audio thread is paced by the clock as a device would pace it: a buffer is due every
// 64 / 48000 s. A run of N modules for SECONDS (default 3) counts as real time when the work
// of no more than one buffer in 500 took longer than a buffer and, apart, no more than one
// exchange in 500 came back late once the first half second had let the exchanges on their
// way settle (a shared machine takes the core now and then for reasons of its own). Run it under
// `taskset -c 0` for the figures on one core; the helpers inherit the affinity.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <norvo/engine.hpp>

#include "IsolatedEngine.hpp"
#include "bench_support.hpp"

namespace {

const int RATE = 48000;
const int BUFFER = 64;
const double WARM_UP_SECONDS = 0.5;

std::string typicalScript() {
    return SCRIBLET_SOURCE_DIR "/tests/scripts/six_saws.csd";
}

using Clock = std::chrono::steady_clock;

struct PacedRun {
    long buffers = 0;
    long overruns = 0;
    uint64_t lateExchanges = 0;
    double audioCpuSeconds = 0.0;
    long exchanges = 0;
    // The audio thread's work a buffer, in microseconds: the mean after the warm-up.
    double meanWorkUs = 0.0;
    double worstWorkUs = 0.0;
    // What the audio thread met after the warm-up: page faults, and the times the kernel took
    // its core from it.
    long pageFaults = 0;
    long preemptions = 0;
    // A shared machine takes the core now and then for reasons of its own: one buffer in 500
    // may overrun, and as many exchanges may come back late.
    bool realTime() const {
        return overruns * 500 <= buffers && long(lateExchanges) * 500 <= std::max(1L, exchanges);
    }
};

// The module's engine when its script runs apart, or null.
IsolatedEngine* isolatedEngine(const bench::RunningModule& m) {
    return dynamic_cast<IsolatedEngine*>(m.module.scriptEngine.load());
}

uint64_t lateExchanges(const std::vector<std::unique_ptr<bench::RunningModule>>& modules) {
    uint64_t late = 0;
    for (const auto& m : modules)
        if (auto* engine = isolatedEngine(*m)) late += engine->lateExchanges();
    return late;
}

// The audio thread's real-time priority while it plays, as a device's audio thread has it; the
// modules start at the ordinary priority, as a host starts them on other threads, so that
// neither the helpers nor the engines' own threads inherit it.
struct RealTimePriority {
    bool raised = false;
    RealTimePriority() {
        sched_param priority{};
        priority.sched_priority = 70;
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
    }
    ~RealTimePriority() {
        sched_param ordinary{};
        if (raised) pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    }
};

// Plays the modules buffer by buffer against the clock for seconds after the warm-up.
PacedRun playPaced(std::vector<std::unique_ptr<bench::RunningModule>>& modules, double seconds) {
    RealTimePriority realTime;
    norvo::engine::setAudioBufferFrames(BUFFER);
    norvo::engine::setAudioRunning(true);
    const auto period = std::chrono::nanoseconds(int64_t(1e9 * BUFFER / RATE));
    const long warmUp = long(WARM_UP_SECONDS * RATE / BUFFER);
    const long total = warmUp + long(seconds * RATE / BUFFER);
    PacedRun run;
    uint64_t lateBefore = 0;
    double cpuBefore = 0.0;
    rusage usageBefore{};
    auto due = Clock::now();
    for (long b = 0; b < total; ++b) {
        if (b == warmUp) {
            lateBefore = lateExchanges(modules);
            cpuBefore = bench::threadCpuSeconds();
            getrusage(RUSAGE_THREAD, &usageBefore);
        }
        // A buffer's work starts when the device asks for it, or when the thread got there.
        auto began = std::max(due, Clock::now());
        for (int f = 0; f < BUFFER; ++f)
            for (auto& m : modules)
                m->frame();
        norvo::engine::endBuffer();
        due += period;
        auto work = Clock::now() - began;
        if (b >= warmUp) {
            if (work > period) ++run.overruns;
            double workUs = std::chrono::duration<double, std::micro>(work).count();
            run.meanWorkUs += workUs;
            run.worstWorkUs = std::max(run.worstWorkUs, workUs);
        }
        // A late buffer is not made up for: the device would have played silence.
        if (Clock::now() > due) due = Clock::now();
        std::this_thread::sleep_until(due);
    }
    run.buffers = total - warmUp;
    run.meanWorkUs /= double(std::max(1L, run.buffers));
    run.exchanges = run.buffers * long(modules.size()) * BUFFER / 32;
    run.lateExchanges = lateExchanges(modules) - lateBefore;
    run.audioCpuSeconds = bench::threadCpuSeconds() - cpuBefore;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    run.pageFaults =
        (usage.ru_minflt - usageBefore.ru_minflt) + (usage.ru_majflt - usageBefore.ru_majflt);
    run.preemptions = usage.ru_nivcsw - usageBefore.ru_nivcsw;
    norvo::engine::setAudioRunning(false);
    return run;
}

std::vector<std::unique_ptr<bench::RunningModule>> startModules(int n, bool apart) {
    setScriptsRunApart(apart);
    std::vector<std::unique_ptr<bench::RunningModule>> modules;
    for (int i = 0; i < n; ++i)
        modules.push_back(std::make_unique<bench::RunningModule>(typicalScript()));
    return modules;
}

// Whether the audio thread has a core to itself (see reserveAudioCore).
bool reserveCore = true;

// The audio thread gets the first core that the run may use to itself, and the helpers and the
// host's other threads get the rest, as a real-time audio setup keeps a core for its audio
// thread: otherwise whatever runs while the audio thread sleeps between buffers takes its
// caches. With one core allowed, or --shared-core, every thread runs anywhere it may.
void reserveAudioCore(const std::vector<std::unique_ptr<bench::RunningModule>>& modules) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    if (!reserveCore || CPU_COUNT(&allowed) < 2) return;
    cpu_set_t audio, others = allowed;
    CPU_ZERO(&audio);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) {
            CPU_SET(c, &audio);
            CPU_CLR(c, &others);
            break;
        }
    for (const auto& m : modules)
        if (auto* engine = isolatedEngine(*m))
            sched_setaffinity(engine->helperPid(), sizeof others, &others);
    pid_t self = pid_t(syscall(SYS_gettid));
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            pid_t thread = pid_t(std::atoi(entry->d_name));
            if (thread > 0 && thread != self) sched_setaffinity(thread, sizeof others, &others);
        }
        closedir(tasks);
    }
    sched_setaffinity(0, sizeof audio, &audio);
}

// Puts the thread's affinity back as it was when made, for the next count's starts: helpers
// inherit the affinity of the thread that starts them.
struct AffinityKeeper {
    cpu_set_t allowed;
    AffinityKeeper() {
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof allowed, &allowed);
    }
    ~AffinityKeeper() { sched_setaffinity(0, sizeof allowed, &allowed); }
};

bool carries(int n, bool apart, double seconds) {
    AffinityKeeper keeper;
    auto modules = startModules(n, apart);
    reserveAudioCore(modules);
    PacedRun run = playPaced(modules, seconds);
    // A module that does not play would make the count meaningless.
    int silent = 0;
    std::vector<float> lowest(modules.size(), 1e9f), highest(modules.size(), -1e9f);
    for (int f = 0; f < 256; ++f)
        for (size_t i = 0; i < modules.size(); ++i) {
            modules[i]->frame();
            float v = modules[i]->module.outputs[0].getVoltage();
            lowest[i] = std::min(lowest[i], v);
            highest[i] = std::max(highest[i], v);
        }
    for (size_t i = 0; i < modules.size(); ++i) {
        std::string reason;
        if (modules[i]->module.failedToRun(reason) || lowest[i] == highest[i]) ++silent;
    }
    if (apart) {
        double done = 0;
        for (auto& m : modules)
            if (auto* engine = isolatedEngine(*m)) done += engine->exchangesDone();
        double expected = double(n) * (seconds + WARM_UP_SECONDS) * RATE / 32;
        double onTheirWay = 0;
        for (auto& m : modules)
            if (auto* engine = isolatedEngine(*m))
                onTheirWay += engine->exchangesOnTheirWay();
        expected -= onTheirWay;
        // Exchanges that the helpers never did (their inputs were dropped) count as late.
        if (done < expected * 0.99) {
            std::printf("  %-10s %4d modules: helpers did %.0f of %.0f exchanges\n", "apart", n,
                        done, expected);
            return false;
        }
    }
    if (silent) {
        std::printf("  %-10s %4d modules: %d do not play\n", apart ? "apart" : "in process", n,
                    silent);
        return false;
    }
    double depth = 0;
    for (auto& m : modules)
        if (auto* engine = isolatedEngine(*m)) depth += engine->exchangesOnTheirWay();
    std::printf("  %-10s %4d modules: %ld of %ld buffers late, %.0f us of work a buffer (%.2f a "
                "module, worst %.0f us, %ld page faults, %ld preemptions), %llu late exchanges, "
                "%.1f exchanges on their way\n",
                apart ? "apart" : "in process", n, run.overruns, run.buffers, run.meanWorkUs,
                run.meanWorkUs / std::max(1, n), run.worstWorkUs, run.pageFaults, run.preemptions,
                (unsigned long long)run.lateExchanges, n ? depth / n : 0.0);
    std::fflush(stdout);
    return run.realTime();
}

// The largest count that plays in real time: doubled from 1, then halved in between.
int capacity(bool apart, double seconds) {
    int low = 0, high = 1;
    while (carries(high, apart, seconds)) {
        low = high;
        high *= 2;
        if (high > 512) return low;
    }
    while (high - low > std::max(1, low / 16)) {
        int middle = (low + high) / 2;
        if (carries(middle, apart, seconds))
            low = middle;
        else
            high = middle;
    }
    return low;
}

// The CPU seconds (user and system) that process pid has used.
double processCpuSeconds(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// One module for seconds, paced: the audio thread's CPU time per exchange, and apart also the
// helper's, against one period in process.
void cost(double seconds) {
    const double exchanges = seconds * RATE / 32;
    // What the pacing itself costs the audio thread (its sleeps), taken off both sides.
    std::vector<std::unique_ptr<bench::RunningModule>> none;
    double pacingUs = 1e6 * playPaced(none, seconds).audioCpuSeconds / exchanges;
    AffinityKeeper keeper;
    auto inProcess = startModules(1, false);
    reserveAudioCore(inProcess);
    PacedRun here = playPaced(inProcess, seconds);
    sched_setaffinity(0, sizeof keeper.allowed, &keeper.allowed);
    auto apart = startModules(1, true);
    reserveAudioCore(apart);
    auto* engine = isolatedEngine(*apart[0]);
    int pid = engine ? engine->helperPid() : -1;
    double helperBefore = processCpuSeconds(pid);
    PacedRun there = playPaced(apart, seconds);
    double helperCpu = processCpuSeconds(pid) - helperBefore;
    double periodUs = 1e6 * here.audioCpuSeconds / exchanges - pacingUs;
    double hostUs = 1e6 * there.audioCpuSeconds / exchanges - pacingUs;
    double helperUs = 1e6 * helperCpu / exchanges;
    std::printf("cost of one exchange of 32 frames (CPU time, %g s paced, less the pacing's "
                "%.2f us):\n",
                seconds, pacingUs);
    std::printf("  in process, audio thread     %8.2f us\n", periodUs);
    std::printf("  apart, audio thread          %8.2f us\n", hostUs);
    std::printf("  apart, helper process        %8.2f us (clock ticks of 1/%ld s)\n", helperUs,
                sysconf(_SC_CLK_TCK));
    std::printf("  apart, both / in process     %8.2f\n", (hostUs + helperUs) / periodUs);
    std::printf("  late exchanges apart         %8llu\n", (unsigned long long)there.lateExchanges);
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = bench::ownArguments(argc, argv);
    if (!args.empty() && args[0] == "--shared-core") {
        reserveCore = false;
        args.erase(args.begin());
    }
    // As a device's audio thread runs, where the system allows it.
    bool realTimePriority = RealTimePriority().raised;
    if (args.size() >= 3 && args[0] == "run") {
        // One count one way: run N apart|here [SECONDS].
        bool apart = args[2] == "apart";
        double seconds = args.size() > 3 ? std::atof(args[3].c_str()) : 3.0;
        return carries(std::atoi(args[1].c_str()), apart, seconds) ? 0 : 1;
    }
    bool costOnly = !args.empty() && args[0] == "cost";
    if (costOnly) args.erase(args.begin());
    double seconds = args.empty() ? 3.0 : std::atof(args[0].c_str());
    if (seconds <= 0) {
        std::fprintf(stderr, "usage: isolated_capacity_bench [--shared-core] [cost] [SECONDS]\n");
        return 2;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::printf("%d cores online, %d allowed to this run; audio thread %s\n",
                int(sysconf(_SC_NPROCESSORS_ONLN)), CPU_COUNT(&allowed),
                realTimePriority ? "at real-time priority (SCHED_FIFO 70)" : "at normal priority");
    std::printf("audio thread %s\n", reserveCore && CPU_COUNT(&allowed) > 1
                                         ? "on a core of its own, every other thread on the rest"
                                         : "sharing the cores with every other thread");
    if (!costOnly) {
        int here = capacity(false, seconds);
        int apart = capacity(true, seconds);
        std::printf("capacity at 48 kHz in buffers of 64 frames, six_saws.csd, %g s a run:\n",
                    seconds);
        std::printf("  in process       %5d\n", here);
        std::printf("  apart            %5d\n", apart);
        std::printf("  apart / in proc  %7.2f\n", here ? double(apart) / here : 0.0);
    }
    cost(seconds);
    return 0;
}

// How many modules of the typical script (tests/scripts/six_saws.csd: six vco2 into a
// moogladder, ksmps 32) a host carries in real time at 48 kHz, with the scripts in the host's
// process and in processes of their own, against the limit: the same script performed by
// bare Csound instances in as many processes, each paced by the clock. And what one exchange
// with a helper costs against one period of Csound's own.
//
//   isolated_capacity_bench [OPTIONS] [SECONDS]
//          the three capacities for each buffer (default 64 and 256), then the cost
//   isolated_capacity_bench [OPTIONS] cost [SECONDS]
//          only the cost of an exchange
//   isolated_capacity_bench [OPTIONS] run N here|apart|bare [SECONDS]
//          one count one way, once
//
// OPTIONS: --buffer FRAMES (again for more buffers; the first for run), --own-core (below),
// --helpers-fifo PRIORITY (the helpers and the bare processes at SCHED_FIFO of that priority
// instead of the one just below the audio thread's, which the helpers take when the host says
// its audio thread's priority), --helpers-ordinary (both at the ordinary policy, as a host
// that does not say it).
//
// Run it under `taskset -c CORES` for the figures on those cores: every thread and process
// that the bench starts (the helpers, the bare processes) inherits the affinity.
//
// In process and apart, one audio thread at real-time priority (SCHED_FIFO 70) steps every
// module frame by frame, buffer by buffer, as a modular host does, paced by the clock as a
// device paces it: a buffer is due every FRAMES / 48000 s. The host has said its buffer's size
// (norvo::engine::setAudioBufferFrames) before the modules start, so that each engine plans
// its exchanges for it, and the audio thread calls norvo::engine::endBuffer() after the last
// frame of each buffer, which wakes the helpers. By default every thread may run on every
// allowed core; with --own-core the audio thread has the first allowed core to itself and
// every other thread (helpers, watchdogs) runs on the rest.
//
// A buffer is late when the audio thread finished it (endBuffer included) after the moment
// the next one was due, or when any exchange that it took back had not come back in time
// (the engine played that period as silence). A count is carried when a run of SECONDS
// (default 2) after a warm-up of half a second has no late buffer at all. A shared machine
// takes a core now and then for reasons of its own, so a count gets up to three runs and is
// carried when one of them has no late buffer; a count that the system cannot carry fails
// every one (a run with more than one buffer in ten late is not tried again). The
// capacity is the largest count carried, found by doubling from 1 and halving in between (to
// within a sixteenth); the three sides' searches take turns run by run, so that whatever else
// the machine does meanwhile falls on all three alike.
//
// The bare limit: N processes, each a bare Csound instance on the same text with the engine's
// options, each woken by the clock at every buffer's due time (all at the same moments, as the
// helpers are woken together at the end of the host's buffer) to perform that buffer's
// periods. Its buffer is late when its periods are done after the next buffer is due. This is
// what the cores can do with the script and nothing else: no host, no module, no exchange.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <norvo/engine.hpp>

#include "IsolatedEngine.hpp"
#include "bench_support.hpp"

extern char** environ;

namespace {

const int RATE = 48000;
const double WARM_UP_SECONDS = 0.5;
// Runs a count gets before it counts as not carried.
const int TRIES = 3;
// The largest count tried.
const int MOST = 512;
// The most buffers a bare run counts one by one.
const int MOST_BUFFERS = 1 << 16;

std::string typicalScript() {
    return SCRIBLET_SOURCE_DIR "/tests/scripts/six_saws.csd";
}

using Clock = std::chrono::steady_clock;

int64_t monotonicNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepUntilNs(int64_t ns) {
    timespec at{time_t(ns / 1000000000), long(ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

int64_t bufferNs(int frames) {
    return int64_t(1e9 * frames / RATE);
}

enum Side { HERE, APART, BARE };
const char* sideName(Side side) {
    return side == HERE ? "in process" : side == APART ? "apart" : "bare";
}

// What a paced run of a count met after its warm-up.
struct PacedRun {
    long buffers = 0;
    // Buffers late for either reason, and of them those that the audio thread (or, bare, the
    // process) finished after the next one was due.
    long lateBuffers = 0;
    long overruns = 0;
    uint64_t lateExchanges = 0;
    // The work of a buffer in microseconds (bare: of a process's buffer), mean and worst.
    double meanWorkUs = 0.0;
    double worstWorkUs = 0.0;
    // How late the clock woke the audio thread (bare: a process), at worst.
    double worstWakeUs = 0.0;
    // Of the audio thread's work a buffer, the mean that endBuffer took (the helpers' wakes).
    double meanEndBufferUs = 0.0;
    // The audio thread's page faults, and the times the kernel took its core from it.
    long pageFaults = 0;
    long preemptions = 0;
    double audioCpuSeconds = 0.0;
    // Modules that did not play, or bare processes that failed.
    int failed = 0;
    // Apart: the periods kept on their way, a module.
    double onTheirWay = 0.0;
    bool carried() const { return buffers > 0 && lateBuffers == 0 && failed == 0; }
};

// The module's engine when its script runs apart, or null.
IsolatedEngine* isolatedEngine(const bench::RunningModule& m) {
    return dynamic_cast<IsolatedEngine*>(m.module.playingEngine());
}

uint64_t lateExchanges(const std::vector<IsolatedEngine*>& engines) {
    uint64_t late = 0;
    for (IsolatedEngine* engine : engines)
        late += engine->lateExchanges();
    return late;
}

// Whether the bench says the audio thread's priority, as a host does, so that the helpers run
// just below it (and the bare processes with them); --helpers-fifo and --helpers-ordinary
// leave it unsaid, and the helpers at the priority that the bench gives them.
bool helpersFollowAudio = true;

// The audio thread's real-time priority while it plays, as a device's audio thread has it; the
// modules start at the ordinary priority, as a host starts them on other threads, so that
// neither the helpers nor the engines' own threads inherit it.
struct RealTimePriority {
    bool raised = false;
    RealTimePriority() {
        sched_param priority{};
        priority.sched_priority = 70;
        raised = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
        // As a host says it, so that the helpers run just below.
        if (raised && helpersFollowAudio)
            norvo::engine::setAudioThreadPriority(priority.sched_priority);
    }
    ~RealTimePriority() {
        sched_param ordinary{};
        if (raised) pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
        if (raised && helpersFollowAudio) norvo::engine::setAudioThreadPriority(0);
    }
};

// Plays the modules buffer by buffer against the clock for seconds after the warm-up.
PacedRun playPaced(std::vector<std::unique_ptr<bench::RunningModule>>& modules, int frames,
                   double seconds) {
    std::vector<IsolatedEngine*> engines;
    for (auto& m : modules)
        if (IsolatedEngine* engine = isolatedEngine(*m)) engines.push_back(engine);
    RealTimePriority realTime;
    norvo::engine::setAudioRunning(true);
    const int64_t period = bufferNs(frames);
    const long warmUp = long(WARM_UP_SECONDS * RATE / frames);
    const long total = warmUp + long(seconds * RATE / frames);
    PacedRun run;
    uint64_t late = 0, lateAtWarmUp = 0;
    double cpuBefore = 0.0;
    rusage usageBefore{};
    int64_t due = monotonicNs();
    for (long b = 0; b < total; ++b) {
        if (b == warmUp) {
            late = lateAtWarmUp = lateExchanges(engines);
            cpuBefore = bench::threadCpuSeconds();
            getrusage(RUSAGE_THREAD, &usageBefore);
        }
        int64_t began = std::max(due, monotonicNs());
        if (b >= warmUp) run.worstWakeUs = std::max(run.worstWakeUs, double(began - due) / 1e3);
        for (int f = 0; f < frames; ++f)
            for (auto& m : modules)
                m->frame();
        int64_t stepped = monotonicNs();
        norvo::engine::endBuffer();
        int64_t finished = monotonicNs();
        if (b >= warmUp) run.meanEndBufferUs += double(finished - stepped) / 1e3;
        // The device takes the buffer when the next one is due.
        bool overrun = finished > due + period;
        if (b >= warmUp) {
            uint64_t lateNow = lateExchanges(engines);
            if (overrun) ++run.overruns;
            if (overrun || lateNow != late) ++run.lateBuffers;
            late = lateNow;
            double workUs = double(finished - began) / 1e3;
            run.meanWorkUs += workUs;
            run.worstWorkUs = std::max(run.worstWorkUs, workUs);
        }
        due += period;
        // A late buffer is not made up for: the device would have played silence.
        if (finished > due) due = finished;
        sleepUntilNs(due);
    }
    run.buffers = total - warmUp;
    run.meanWorkUs /= double(std::max(1L, run.buffers));
    run.meanEndBufferUs /= double(std::max(1L, run.buffers));
    run.lateExchanges = late - lateAtWarmUp;
    run.audioCpuSeconds = bench::threadCpuSeconds() - cpuBefore;
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    run.pageFaults =
        (usage.ru_minflt - usageBefore.ru_minflt) + (usage.ru_majflt - usageBefore.ru_majflt);
    run.preemptions = usage.ru_nivcsw - usageBefore.ru_nivcsw;
    for (IsolatedEngine* engine : engines)
        run.onTheirWay += engine->exchangesOnTheirWay();
    run.onTheirWay /= double(std::max<size_t>(1, engines.size()));
    norvo::engine::setAudioRunning(false);
    return run;
}

std::vector<std::unique_ptr<bench::RunningModule>> startModules(int n, bool apart, int frames) {
    setScriptsRunApart(apart);
    // As a host says it when it opens its device: before any module starts.
    norvo::engine::setAudioBufferFrames(frames);
    std::vector<std::unique_ptr<bench::RunningModule>> modules;
    for (int i = 0; i < n; ++i)
        modules.push_back(std::make_unique<bench::RunningModule>(typicalScript()));
    return modules;
}

// Whether the audio thread has a core to itself (see reserveAudioCore).
bool reserveCore = false;
// With --helpers-fifo PRIORITY: the helpers and the bare processes run at SCHED_FIFO of that
// priority (below the audio thread's 70) instead of the ordinary policy; 0 leaves them as
// they start.
int helperPriority = 0;

// The bare processes' priority: the helpers' (below the audio thread's 70, or as given).
int barePriority() {
    if (helperPriority > 0 || !helpersFollowAudio) return helperPriority;
    return helperPriorityBelow(70);
}

// Sets every thread of process pid (0: the calling thread's process) to SCHED_FIFO priority.
void raiseProcess(pid_t pid, int priority) {
    sched_param raised{};
    raised.sched_priority = priority;
    std::string folder = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
    if (DIR* tasks = opendir(folder.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            pid_t thread = pid_t(std::atoi(entry->d_name));
            if (thread > 0) sched_setscheduler(thread, SCHED_FIFO, &raised);
        }
        closedir(tasks);
    }
}

// Sets the affinity of every thread of process pid (0: this one) but the calling thread.
void setProcessAffinity(pid_t pid, const cpu_set_t& cores, pid_t except) {
    std::string folder = pid ? "/proc/" + std::to_string(pid) + "/task" : "/proc/self/task";
    if (DIR* tasks = opendir(folder.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            pid_t thread = pid_t(std::atoi(entry->d_name));
            if (thread > 0 && thread != except) sched_setaffinity(thread, sizeof cores, &cores);
        }
        closedir(tasks);
    }
}

// With --own-core, the audio thread gets the first core that the run may use to itself, and
// the helpers and the host's other threads get the rest, as a real-time audio setup may keep a
// core for its audio thread. With one core allowed, or by default, every thread runs anywhere
// it may.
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
        if (auto* engine = isolatedEngine(*m)) setProcessAffinity(engine->helperPid(), others, 0);
    setProcessAffinity(0, others, pid_t(syscall(SYS_gettid)));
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
    ~AffinityKeeper() {
        sched_setaffinity(0, sizeof allowed, &allowed);
        if (reserveCore) setProcessAffinity(0, allowed, 0);
    }
};

// Modules that do not play: failed, or an output that does not move over 256 frames.
int silentModules(std::vector<std::unique_ptr<bench::RunningModule>>& modules) {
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
    return silent;
}

PacedRun playModules(int n, bool apart, int frames, double seconds) {
    AffinityKeeper keeper;
    auto modules = startModules(n, apart, frames);
    reserveAudioCore(modules);
    if (helperPriority > 0)
        for (auto& m : modules)
            if (auto* engine = isolatedEngine(*m)) raiseProcess(engine->helperPid(), helperPriority);
    PacedRun run = playPaced(modules, frames, seconds);
    run.failed = silentModules(modules);
    norvo::engine::setAudioBufferFrames(0);
    return run;
}

// ---- The bare limit: N processes of bare Csound, each paced by the clock.

// What the processes share with the bench: a board in a shared file.
struct BareResult {
    long buffers = 0;
    long late = 0;
    long periods = 0;
    double worstWorkUs = 0.0;
    double meanWorkUs = 0.0;
    // How late the clock woke the process, at worst.
    double worstWakeUs = 0.0;
    // CPU seconds of the whole process, and of its calls of PerformKsmps alone.
    double cpuSeconds = 0.0;
    double performCpuSeconds = 0.0;
    int32_t done = 0;
    int32_t failed = 0;
};

struct BareBoard {
    std::atomic<int64_t> startNs{0};
    std::atomic<int32_t> ready{0};
    std::atomic<int32_t> finished{0};
    std::atomic<int32_t> quit{0};
    BareResult results[MOST];
    // For each buffer after the warm-up, whether any process was late with it.
    std::atomic<uint8_t> lateAt[MOST_BUFFERS];
};

// One bare process: the board's descriptor, its slot, the buffer, the seconds after the
// warm-up.
int bareChild(int boardFd, int slot, int frames, double seconds, int priority) {
    // Ends with the bench.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (priority > 0) raiseProcess(0, priority);
    void* pages =
        mmap(nullptr, sizeof(BareBoard), PROT_READ | PROT_WRITE, MAP_SHARED, boardFd, 0);
    if (pages == MAP_FAILED) return 1;
    BareBoard* board = static_cast<BareBoard*>(pages);
    BareResult& result = board->results[slot];
    bench::BareCsound bare(bench::readText(typicalScript()));
    // Where the module's knob 1 rests.
    bare.csound.SetControlChannel("k1", 0.5);
    if (bare.compiled != 0 || bare.period() != 0) {
        result.failed = 1;
        board->ready.fetch_add(1);
        return 1;
    }
    int ksmps = int(bare.csound.GetKsmps());
    board->ready.fetch_add(1);
    while (board->startNs.load() == 0 && !board->quit.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (board->quit.load()) return 0;
    const int64_t period = bufferNs(frames);
    const long warmUp = long(WARM_UP_SECONDS * RATE / frames);
    const long total = warmUp + long(seconds * RATE / frames);
    int64_t start = board->startNs.load();
    long owed = 0;
    double performCpu = 0.0;
    rusage usageBefore{};
    for (long b = 0; b < total; ++b) {
        int64_t due = start + b * period;
        if (b == warmUp) getrusage(RUSAGE_SELF, &usageBefore);
        sleepUntilNs(due);
        int64_t began = std::max(due, monotonicNs());
        double performBefore = b >= warmUp ? bench::threadCpuSeconds() : 0.0;
        for (owed += frames; owed >= ksmps; owed -= ksmps) {
            if (bare.period() != 0) result.failed = 1;
            if (b >= warmUp) ++result.periods;
        }
        int64_t finished = monotonicNs();
        if (b < warmUp) continue;
        performCpu += bench::threadCpuSeconds() - performBefore;
        if (finished > due + period) {
            ++result.late;
            if (b - warmUp < MOST_BUFFERS) board->lateAt[b - warmUp].store(1);
        }
        result.worstWakeUs = std::max(result.worstWakeUs, double(began - due) / 1e3);
        double workUs = double(finished - began) / 1e3;
        result.meanWorkUs += workUs;
        result.worstWorkUs = std::max(result.worstWorkUs, workUs);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto toSeconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    result.cpuSeconds = toSeconds(usage.ru_utime) + toSeconds(usage.ru_stime) -
                        toSeconds(usageBefore.ru_utime) - toSeconds(usageBefore.ru_stime);
    result.performCpuSeconds = performCpu;
    result.buffers = total - warmUp;
    result.meanWorkUs /= double(std::max(1L, result.buffers));
    result.done = 1;
    // Csound's reset at the end takes milliseconds of a core: none of it while another
    // process still plays.
    board->finished.fetch_add(1);
    while (board->finished.load() < board->ready.load() && !board->quit.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// The bare processes of one count, started and ready to play.
struct BareProcesses {
    BareBoard* board = nullptr;
    int fd = -1;
    std::vector<pid_t> pids;
    int frames = 0;

    // Starts n processes and waits until each has performed its first period.
    bool start(int n, int frames_, double seconds) {
        frames = frames_;
        fd = memfd_create("scriblet-bare-board", 0);
        if (fd < 0 || ftruncate(fd, sizeof(BareBoard)) != 0) return false;
        void* pages = mmap(nullptr, sizeof(BareBoard), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (pages == MAP_FAILED) return false;
        board = new (pages) BareBoard;
        std::string program = bench::programFolder() + "/isolated_capacity_bench";
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sched_param ordinary{};
        posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
        posix_spawnattr_setschedparam(&attributes, &ordinary);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSCHEDULER);
        for (int i = 0; i < n; ++i) {
            std::vector<std::string> args = {program,        "bare-child",
                                             std::to_string(fd), std::to_string(i),
                                             std::to_string(frames), std::to_string(seconds),
                                             std::to_string(barePriority())};
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            pid_t pid = -1;
            if (posix_spawn(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ) !=
                0)
                break;
            pids.push_back(pid);
        }
        posix_spawnattr_destroy(&attributes);
        // A process that ended before it was ready never says so.
        Clock::time_point giveUp = Clock::now() + std::chrono::seconds(120);
        while (board->ready.load() < int(pids.size()) && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return int(pids.size()) == n && board->ready.load() == n;
    }
    // All at once, a little after now; returns the moment they start.
    int64_t go() {
        int64_t at = monotonicNs() + 20000000;
        board->startNs.store(at);
        return at;
    }
    void wait() {
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
        pids.clear();
    }
    ~BareProcesses() {
        if (board) board->quit.store(1);
        wait();
        if (board) munmap(board, sizeof(BareBoard));
        if (fd >= 0) close(fd);
    }
};

PacedRun playBare(int n, int frames, double seconds) {
    PacedRun run;
    BareProcesses bare;
    if (!bare.start(n, frames, seconds)) {
        run.failed = n;
        return run;
    }
    bare.go();
    bare.wait();
    for (int i = 0; i < n; ++i) {
        const BareResult& r = bare.board->results[i];
        if (!r.done || r.failed) ++run.failed;
        run.buffers = std::max(run.buffers, r.buffers);
        run.overruns += r.late;
        run.meanWorkUs += r.meanWorkUs / n;
        run.worstWorkUs = std::max(run.worstWorkUs, r.worstWorkUs);
        run.worstWakeUs = std::max(run.worstWakeUs, r.worstWakeUs);
    }
    // A buffer is late when any process's is.
    for (long b = 0; b < std::min<long>(run.buffers, MOST_BUFFERS); ++b)
        run.lateBuffers += bare.board->lateAt[b].load();
    return run;
}

// ---- Counts and capacities.

PacedRun play(int n, Side side, int frames, double seconds) {
    if (side == BARE) return playBare(n, frames, seconds);
    return playModules(n, side == APART, frames, seconds);
}

void printRun(int n, Side side, int frames, const PacedRun& run) {
    std::printf("  %-10s %4d, buffer %3d: %ld of %ld buffers late (%ld overruns), work a buffer "
                "%.0f us mean (%.2f a module), %.0f us worst, woken up to %.0f us late",
                sideName(side), n, frames, run.lateBuffers, run.buffers, run.overruns,
                run.meanWorkUs, side == BARE ? run.meanWorkUs : run.meanWorkUs / std::max(1, n),
                run.worstWorkUs, run.worstWakeUs);
    if (side != BARE)
        std::printf(", %ld page faults, %ld preemptions", run.pageFaults, run.preemptions);
    if (side == APART)
        std::printf(", %.0f us of it in endBuffer, %llu late exchanges, %.1f on their way",
                    run.meanEndBufferUs, (unsigned long long)run.lateExchanges, run.onTheirWay);
    if (run.failed) std::printf(", %d %s", run.failed, side == BARE ? "failed" : "do not play");
    std::printf("\n");
    std::fflush(stdout);
}

// The search for one side's capacity: doubled from 1, then halved in between, to within a
// sixteenth; each count gets up to TRIES runs.
struct Search {
    Side side;
    int low = 0, high = 1;
    bool doubling = true, done = false;
    int tries = 0;
    int count() const { return doubling ? high : (low + high) / 2; }
    void carried() {
        tries = 0;
        if (doubling) {
            low = high;
            high *= 2;
            done = high > MOST;
        } else {
            low = count();
        }
        settle();
    }
    void notCarried() {
        tries = 0;
        if (doubling)
            doubling = false;
        else
            high = count();
        settle();
    }
    void settle() {
        if (!doubling && high - low <= std::max(1, low / 16)) done = true;
    }
    // Runs the count once and takes in what it met.
    void tryOnce(int frames, double seconds) {
        int n = count();
        PacedRun run = play(n, side, frames, seconds);
        printRun(n, side, frames, run);
        if (run.carried())
            carried();
        // A module or a process that does not play fails every run, and a count that the
        // system cannot carry is late in many of its buffers; a stall of the machine
        // makes a few buffers late in a row, more at short buffers.
        else if (run.failed || run.lateBuffers * 10 > run.buffers || ++tries == TRIES)
            notCarried();
    }
};

// The capacities of the sides at one buffer, their searches taking turns run by run, so that
// what the shared machine does meanwhile falls on all of them alike.
std::vector<int> capacities(const std::vector<Side>& sides, int frames, double seconds) {
    std::vector<Search> searches;
    for (Side side : sides)
        searches.push_back(Search{side});
    for (bool going = true; going;) {
        going = false;
        for (Search& search : searches)
            if (!search.done) {
                search.tryOnce(frames, seconds);
                going = true;
            }
    }
    std::vector<int> found;
    for (const Search& search : searches)
        found.push_back(search.low);
    return found;
}

// ---- The cost of an exchange.

// CPU seconds of a whole process (every thread) from the scheduler's own account.
double processCpuSeconds(pid_t pid) {
    double total = 0.0;
    std::string folder = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* tasks = opendir(folder.c_str())) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream stat(folder + "/" + entry->d_name + "/schedstat");
            double ns = 0;
            if (stat >> ns) total += ns / 1e9;
        }
        closedir(tasks);
    }
    return total;
}

// perf stat on process pid for seconds: task-clock in seconds, and the context switches;
// false when perf cannot be run here.
struct PerfCount {
    bool ok = false;
    double taskClockSeconds = 0.0;
    double contextSwitches = 0.0;
};

struct PerfStat {
    pid_t perf = -1;
    std::string out;
    bool begin(pid_t pid, double seconds) {
        out = "/tmp/scriblet-bench-perf-" + std::to_string(getpid()) + ".csv";
        std::string pidText = std::to_string(pid), secondsText = std::to_string(seconds);
        std::vector<std::string> args = {"perf", "stat",   "-x", ",", "-e", "task-clock,context-switches",
                                         "-o",   out,      "-p", pidText, "--", "sleep",
                                         secondsText};
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        int spawned = posix_spawnp(&perf, "perf", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        return spawned == 0;
    }
    PerfCount end() {
        PerfCount count;
        int status = 0;
        if (perf <= 0 || waitpid(perf, &status, 0) != perf || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            return count;
        std::ifstream file(out);
        std::string line;
        while (std::getline(file, line)) {
            std::vector<std::string> fields;
            std::stringstream columns(line);
            std::string field;
            while (std::getline(columns, field, ','))
                fields.push_back(field);
            if (fields.size() < 3) continue;
            if (fields[2].find("task-clock") == 0) {
                count.taskClockSeconds = std::atof(fields[0].c_str()) / 1e3;
                count.ok = true;
            } else if (fields[2] == "context-switches") {
                count.contextSwitches = std::atof(fields[0].c_str());
            }
        }
        unlink(out.c_str());
        return count;
    }
};

// One module apart and one bare process, each paced for seconds at a buffer of frames: the
// helper's CPU time an exchange (perf stat's task-clock, and the scheduler's account beside
// it) against the bare process's an exchange and against Csound's own period; and the audio
// thread's CPU time a period in process and apart.
void cost(int frames, double seconds) {
    const double periods = seconds * RATE / 32;
    // What the pacing itself costs the audio thread (its sleeps), taken off both sides.
    std::vector<std::unique_ptr<bench::RunningModule>> none;
    double pacingUs = 1e6 * playPaced(none, frames, seconds).audioCpuSeconds / periods;
    AffinityKeeper keeper;
    double hereUs = 0.0;
    {
        auto inProcess = startModules(1, false, frames);
        reserveAudioCore(inProcess);
        PacedRun here = playPaced(inProcess, frames, seconds);
        hereUs = 1e6 * here.audioCpuSeconds / periods - pacingUs;
        norvo::engine::setAudioBufferFrames(0);
    }
    sched_setaffinity(0, sizeof keeper.allowed, &keeper.allowed);

    // Apart: perf counts the helper over the paced seconds after the warm-up.
    auto apart = startModules(1, true, frames);
    reserveAudioCore(apart);
    IsolatedEngine* engine = isolatedEngine(*apart[0]);
    pid_t helper = engine ? pid_t(engine->helperPid()) : -1;
    uint32_t doneBefore = engine ? engine->exchangesDone() : 0;
    double helperBefore = processCpuSeconds(helper);
    PerfStat helperPerf;
    // perf starts during the warm-up and counts a little less than the paced seconds.
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::duration<double>(WARM_UP_SECONDS));
        helperPerf.begin(helper, seconds - 0.2);
    });
    PacedRun there = playPaced(apart, frames, seconds);
    starter.join();
    PerfCount helperCount = helperPerf.end();
    double helperCpu = processCpuSeconds(helper) - helperBefore;
    double exchanges = engine ? double(engine->exchangesDone() - doneBefore) : 1.0;
    double apartUs = 1e6 * there.audioCpuSeconds / periods - pacingUs;
    norvo::engine::setAudioBufferFrames(0);
    apart.clear();
    sched_setaffinity(0, sizeof keeper.allowed, &keeper.allowed);

    // Bare: one process paced at the same buffer, perf counting it over the same stretch.
    BareProcesses bare;
    PerfCount bareCount;
    BareResult bareResult;
    if (bare.start(1, frames, seconds)) {
        int64_t at = bare.go();
        sleepUntilNs(at + int64_t(WARM_UP_SECONDS * 1e9));
        PerfStat barePerf;
        barePerf.begin(bare.pids[0], seconds - 0.2);
        bareCount = barePerf.end();
        bare.wait();
        bareResult = bare.board->results[0];
    }
    const double countedPeriods = (seconds - 0.2) * RATE / 32;
    double csoundPeriodUs =
        1e6 * bareResult.performCpuSeconds / double(std::max(1L, bareResult.periods));
    double barePeriodUs = 1e6 * bareResult.cpuSeconds / double(std::max(1L, bareResult.periods));
    std::printf("cost of one period of 32 frames, buffers of %d frames, %g s paced:\n", frames,
                seconds);
    std::printf("  in process, audio thread               %8.2f us (less the pacing's %.2f us)\n",
                hereUs, pacingUs);
    std::printf("  apart, audio thread                    %8.2f us\n", apartUs);
    std::printf("  Csound's own period (bare PerformKsmps) %7.2f us\n", csoundPeriodUs);
    std::printf("  bare process, paced, whole process     %8.2f us (getrusage)\n", barePeriodUs);
    if (bareCount.ok)
        std::printf("  bare process, paced, perf task-clock   %8.2f us, %.2f context switches\n",
                    1e6 * bareCount.taskClockSeconds / countedPeriods,
                    bareCount.contextSwitches / countedPeriods);
    std::printf("  helper, scheduler's account            %8.2f us over %.0f exchanges\n",
                1e6 * helperCpu / exchanges, exchanges);
    if (helperCount.ok) {
        double helperUs = 1e6 * helperCount.taskClockSeconds / countedPeriods;
        std::printf("  helper, perf task-clock                %8.2f us, %.2f context switches\n",
                    helperUs, helperCount.contextSwitches / countedPeriods);
        std::printf("  helper / Csound's own period           %8.2f (target at most 1.3)\n",
                    helperUs / csoundPeriodUs);
        if (bareCount.ok)
            std::printf("  helper / bare process, paced           %8.2f\n",
                        helperCount.taskClockSeconds / bareCount.taskClockSeconds);
    } else {
        std::printf("  helper / Csound's own period           %8.2f (scheduler's account; perf "
                    "stat could not be run)\n",
                    1e6 * helperCpu / exchanges / csoundPeriodUs);
    }
    std::printf("  late exchanges apart                   %8llu\n",
                (unsigned long long)there.lateExchanges);
    std::fflush(stdout);
}

void usage() {
    std::fprintf(stderr,
                 "usage: isolated_capacity_bench [OPTIONS] [SECONDS]\n"
                 "       isolated_capacity_bench [OPTIONS] cost [SECONDS]\n"
                 "       isolated_capacity_bench [OPTIONS] run N here|apart|bare [SECONDS]\n"
                 "options: --buffer FRAMES (again for more), --own-core, --helpers-fifo "
                 "PRIORITY, --helpers-ordinary\n");
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = bench::ownArguments(argc, argv);
    if (args.size() == 6 && args[0] == "bare-child")
        return bareChild(std::atoi(args[1].c_str()), std::atoi(args[2].c_str()),
                         std::atoi(args[3].c_str()), std::atof(args[4].c_str()),
                         std::atoi(args[5].c_str()));
    // The bench counts far beyond the helpers that a host allows by default.
    setMostScriptProcesses(MOST + 1);
    std::vector<int> buffers;
    std::vector<std::string> rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--own-core")
            reserveCore = true;
        else if (args[i] == "--shared-core")
            reserveCore = false;
        else if (args[i] == "--helpers-fifo" && i + 1 < args.size()) {
            helperPriority = std::max(0, std::min(69, std::atoi(args[++i].c_str())));
            helpersFollowAudio = false;
        } else if (args[i] == "--helpers-ordinary")
            helpersFollowAudio = false;
        else if (args[i] == "--buffer" && i + 1 < args.size())
            buffers.push_back(std::atoi(args[++i].c_str()));
        else
            rest.push_back(args[i]);
    }
    if (buffers.empty()) buffers = {64, 256};
    for (int frames : buffers)
        if (frames < 1 || frames > 4096) {
            usage();
            return 2;
        }
    // As a device's audio thread runs, where the system allows it.
    bool realTimePriority = RealTimePriority().raised;
    if (rest.size() >= 3 && rest[0] == "run") {
        Side side = rest[2] == "apart" ? APART : rest[2] == "bare" ? BARE : HERE;
        double seconds = rest.size() > 3 ? std::atof(rest[3].c_str()) : 2.0;
        int n = std::atoi(rest[1].c_str());
        if (n < 0 || n > MOST || seconds <= 0) {
            usage();
            return 2;
        }
        PacedRun run = play(n, side, buffers[0], seconds);
        printRun(n, side, buffers[0], run);
        return run.carried() ? 0 : 1;
    }
    bool costOnly = !rest.empty() && rest[0] == "cost";
    if (costOnly) rest.erase(rest.begin());
    double seconds = rest.empty() ? 2.0 : std::atof(rest[0].c_str());
    if (seconds <= 0.5) {
        usage();
        return 2;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    sched_getaffinity(0, sizeof allowed, &allowed);
    int cores = CPU_COUNT(&allowed);
    std::printf("%d cores online, %d allowed to this run; audio thread %s, %s; helpers and "
                "bare processes at %s\n",
                int(sysconf(_SC_NPROCESSORS_ONLN)), cores,
                realTimePriority ? "at real-time priority (SCHED_FIFO 70)" : "at normal priority",
                reserveCore && cores > 1 ? "on a core of its own, every other thread on the rest"
                                         : "sharing the cores with every other thread",
                barePriority() ? ("SCHED_FIFO " + std::to_string(barePriority())).c_str()
                               : "the ordinary policy");
    std::fflush(stdout);
    if (!costOnly) {
        struct Row {
            int frames, here, apart, bare;
        };
        std::vector<Row> rows;
        for (int frames : buffers) {
            std::vector<int> found = capacities({BARE, HERE, APART}, frames, seconds);
            rows.push_back(Row{frames, found[1], found[2], found[0]});
        }
        std::printf("capacity at 48 kHz, six_saws.csd, %d cores, %g s a run, no late buffer:\n",
                    cores, seconds);
        std::printf("  buffer  in process  apart  bare  apart/bare  apart/in process\n");
        for (const Row& row : rows)
            std::printf("  %6d  %10d  %5d  %4d  %10.2f  %16.2f\n", row.frames, row.here,
                        row.apart, row.bare, row.bare ? double(row.apart) / row.bare : 0.0,
                        row.here ? double(row.apart) / row.here : 0.0);
        std::fflush(stdout);
    }
    for (int frames : buffers)
        cost(frames, seconds);
    return 0;
}

// Starting, keeping and ending the helper processes.
#include "HelperProcess.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <norvo/string.hpp>

extern char** environ;

const char* const HELPER_PROGRAM_NAME = "scriblet-csound-helper";
// The descriptor under which a helper finds its channel.
static const int CHANNEL_FD_IN_HELPER = 3;

namespace {
// Helpers started and not yet ended, the spare included; and the most that may run at once.
std::atomic<int> helpersAlive{0};
std::atomic<int> mostHelpers{0};
} // namespace

int defaultMostHelpers() {
    unsigned cores = std::thread::hardware_concurrency();
    return 4 * int(cores > 0 ? cores : 1);
}

int mostScriptProcesses() {
    int most = mostHelpers.load(std::memory_order_relaxed);
    return most > 0 ? most : defaultMostHelpers();
}

void setMostScriptProcesses(int most) {
    mostHelpers.store(most > 0 ? most : 0, std::memory_order_relaxed);
}

HelperProcess::~HelperProcess() {
    startAnswered();
    if (counted) helpersAlive.fetch_sub(1, std::memory_order_relaxed);
    if (pid > 0 && !reaped) end(0);
    if (pidfd >= 0) ::close(pidfd);
    closeChannel(mapping);
}

void HelperProcess::reap(int& exitCode, int& signal) {
    exitCode = 0;
    signal = 0;
    if (reaped) return;
    siginfo_t info{};
    int result;
    do {
        result = ::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED);
    } while (result != 0 && errno == EINTR);
    reaped = true;
    if (result != 0) return;
    if (info.si_code == CLD_EXITED)
        exitCode = info.si_status;
    else
        signal = info.si_status;
}

void HelperProcess::kill() {
    // Through the descriptor: the number of a process already reaped may be another's.
    if (!reaped) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

void HelperProcess::end(int waitMs) {
    if (pid <= 0 || reaped) return;
    pollfd ended{pidfd, POLLIN, 0};
    if (waitMs <= 0 || ::poll(&ended, 1, waitMs) != 1) kill();
    int exitCode, signal;
    reap(exitCode, signal);
}

std::string helperProgramPath() {
    // The library (or program) that holds this code: the plug-in's, in its folder.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&helperProgramPath), &info) && info.dli_fname) {
        std::string beside = norvo::string::directory(info.dli_fname) + "/" + HELPER_PROGRAM_NAME;
        struct stat status {};
        if (::stat(beside.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return beside;
    }
#ifdef SCRIBLET_BUILD_PLUGIN_DIR
    return std::string(SCRIBLET_BUILD_PLUGIN_DIR) + "/" + HELPER_PROGRAM_NAME;
#else
    return HELPER_PROGRAM_NAME;
#endif
}

std::string describeHelperEnd(int exitCode, int signal) {
    if (signal) {
        const char* description = ::sigdescr_np(signal);
        std::string name = description ? description : "signal " + std::to_string(signal);
        if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
        return "Csound crashed (" + name + ")";
    }
    return "Csound ended its process (exit status " + std::to_string(exitCode) + ")";
}

// Starts the helper program on a new channel: no shell, the channel as descriptor 3, standard
// input and output on /dev/null and the host's standard error.
static std::unique_ptr<HelperProcess> spawnHelper(std::string& error) {
    std::unique_ptr<HelperProcess> helper(new HelperProcess);
    std::string why;
    if (!createChannel(helper->mapping, why)) {
        error = "Csound's process could not be started: " + why;
        return nullptr;
    }
    // Above the descriptor the child expects, so that the duplication clears close-on-exec.
    int passed = ::fcntl(helper->mapping.fd, F_DUPFD_CLOEXEC, CHANNEL_FD_IN_HELPER + 1);
    std::string program = helperProgramPath();
    std::string parent = std::to_string(::getpid());
    char* argv[] = {const_cast<char*>(program.c_str()),
                    const_cast<char*>("--channel-fd"),
                    const_cast<char*>("3"),
                    const_cast<char*>("--parent"),
                    const_cast<char*>(parent.c_str()),
                    nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, passed, CHANNEL_FD_IN_HELPER);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The host's blocked signals and ignored ones are not the helper's.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Nor is a real-time policy of the thread that starts it (an audio thread, or a host that
    // raised its main thread): a script that loops for ever at the audio thread's priority
    // would hold a core that the audio thread may need until the watchdog could end it.
    sched_param ordinary{};
    posix_spawnattr_setschedpolicy(&attributes, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attributes, &ordinary);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSCHEDULER);
    pid_t pid = -1;
    int spawned = passed < 0
                      ? errno
                      : ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (passed >= 0) ::close(passed);
    if (spawned != 0) {
        error = "Csound's process could not be started: " + program + ": " + std::strerror(spawned);
        return nullptr;
    }
    helper->pid = pid;
    helper->counted = true;
    helpersAlive.fetch_add(1, std::memory_order_relaxed);
    helper->pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (helper->pidfd < 0) {
        error = std::string("Csound's process could not be watched: ") + std::strerror(errno);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        helper->reaped = true;
        return nullptr;
    }
    return helper;
}

namespace {

// The thread that starts every helper and keeps one spare. A helper asks the kernel to end
// it when the thread that started it ends; this one lives as long as the host's process.
struct Spawner {
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<HelperProcess> spare;
    std::string spareError;
    bool spareWanted = false;
    bool running = false;
    // Set as the host's process ends: the thread stops, and no helper starts after it.
    bool closing = false;
    // Starts that wait for a spare now; starts handed a helper whose first periods are not
    // back yet; and the latest moment at which the next spare starts loading regardless.
    int takersWaiting = 0;
    int startsUnderWay = 0;
    std::chrono::steady_clock::time_point notBefore{};

    // With mutex held. False, with the reason in spareError, when its thread cannot start.
    bool ensureRunning() {
        if (closing) {
            spareError = "Csound's process could not be started: the host is closing";
            return false;
        }
        if (running) return true;
        try {
            std::thread([this] { loop(); }).detach();
        } catch (const std::system_error& e) {
            spareError =
                std::string("Csound's process could not be started: a thread: ") + e.what();
            return false;
        }
        running = true;
        return true;
    }

    void loop() {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] {
                return closing || (spareWanted && !spare && spareError.empty());
            });
            if (closing) break;
            // Right after a take, the start that took the spare compiles, runs its first
            // periods and switches: the next spare, whose loading takes milliseconds of a
            // core, waits until those periods are back (a start that compiles for long, up
            // to notBefore), unless a start waits for one now.
            if (takersWaiting == 0 && startsUnderWay > 0 &&
                std::chrono::steady_clock::now() < notBefore) {
                changed.wait_until(lock, notBefore,
                                   [this] { return takersWaiting > 0 || startsUnderWay == 0; });
                continue;
            }
            lock.unlock();
            std::string error;
            std::unique_ptr<HelperProcess> helper = spawnHelper(error);
            lock.lock();
            spare = std::move(helper);
            spareError = error;
            changed.notify_all();
        }
        running = false;
        changed.notify_all();
    }

    // Lets the thread finish the start it is in, then ends the spare: the process ends with
    // no thread of ours starting a helper and no helper loading for nobody.
    void close() {
        std::unique_ptr<HelperProcess> unused;
        {
            std::unique_lock<std::mutex> lock(mutex);
            closing = true;
            changed.notify_all();
            changed.wait(lock, [this] { return !running; });
            unused = std::move(spare);
        }
        if (unused) unused->end(0);
    }
};

// Never destroyed: a module that outlives the plug-in's statics may still ask it for a
// helper, and is told that the host is closing.
Spawner& spawner() {
    static Spawner* const instance = new Spawner;
    return *instance;
}

// Stops the spawner's thread as the process ends, before the leak check and the C library's
// own exit handlers look at the threads that remain.
struct SpawnerCloser {
    ~SpawnerCloser() { spawner().close(); }
} spawnerCloser;

} // namespace

bool HelperProcess::canAnswer() const {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // Only a process that is gone has no entry; one that cannot be looked at (no descriptor
    // left) may still answer, and what fails next says why.
    if (fd < 0) return errno != ENOENT && errno != ESRCH;
    char text[512];
    ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // The state follows the command's name, which is in parentheses and may hold any byte.
    const char* after = std::strrchr(text, ')');
    if (!after || after[1] != ' ') return false;
    return std::strchr("RSD", after[2]) != nullptr;
}

// How long after a take the next spare starts loading at the latest, when the start has not
// had its first periods back by then (a long compile).
static const auto SPARE_DELAY_MOST = std::chrono::milliseconds(1000);
// How many spares in a row that cannot answer are replaced before a take gives up.
static const int SPARE_ATTEMPTS = 3;

std::unique_ptr<HelperProcess> takeHelper(std::string& error) {
    Spawner& s = spawner();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.ensureRunning()) {
        error = s.spareError;
        s.spareError.clear();
        return nullptr;
    }
    // The spare, once taken, is one of those that run.
    int running = helpersAlive.load(std::memory_order_relaxed) - (s.spare ? 1 : 0);
    if (running >= mostScriptProcesses()) {
        error = "Csound's process could not be started: " + std::to_string(running) +
                " scripts already run in processes of their own, the most allowed (the "
                "setting \"mostScriptProcesses\")";
        return nullptr;
    }
    for (int attempt = 0; attempt < SPARE_ATTEMPTS; ++attempt) {
        // A failure to start is tried afresh on the next take.
        s.spareError.clear();
        s.spareWanted = true;
        s.changed.notify_all();
        ++s.takersWaiting;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.spare || !s.spareError.empty() || s.closing; });
        --s.takersWaiting;
        std::unique_ptr<HelperProcess> helper = std::move(s.spare);
        if (!helper) {
            error = s.closing ? "Csound's process could not be started: the host is closing"
                              : s.spareError;
            return nullptr;
        }
        s.notBefore = std::chrono::steady_clock::now() + SPARE_DELAY_MOST;
        s.changed.notify_all();
        if (helper->canAnswer()) {
            ++s.startsUnderWay;
            helper->startUnderWay = true;
            return helper;
        }
        // A spare that was stopped (or died) would leave the start waiting: it is ended.
        lock.unlock();
        helper->kill();
        helper.reset();
        lock.lock();
    }
    error = "Csound's process could not be started: its helpers do not answer";
    return nullptr;
}

void HelperProcess::startAnswered() {
    if (!startUnderWay) return;
    startUnderWay = false;
    Spawner& s = spawner();
    std::lock_guard<std::mutex> lock(s.mutex);
    --s.startsUnderWay;
    s.changed.notify_all();
}

void prepareSpareHelper() {
    Spawner& s = spawner();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A thread that cannot start now is tried again by the next take, which says why.
    if (!s.ensureRunning()) {
        s.spareError.clear();
        return;
    }
    s.spareWanted = true;
    s.changed.notify_all();
}

int spareHelperPid() {
    Spawner& s = spawner();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.spare ? int(s.spare->pid) : -1;
}

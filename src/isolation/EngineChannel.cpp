// The shared record of a helper process: its file, its mapping and the futex words.
#include "EngineChannel.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "a futex word is a plain 32-bit word");

size_t scriptOffset() {
    long page = sysconf(_SC_PAGESIZE);
    size_t pageBytes = page > 0 ? size_t(page) : 4096;
    return (sizeof(EngineChannel) + pageBytes - 1) / pageBytes * pageBytes;
}

static EngineChannel* mapChannel(int fd) {
    void* pages = ::mmap(nullptr, sizeof(EngineChannel), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return pages == MAP_FAILED ? nullptr : static_cast<EngineChannel*>(pages);
}

// The call that failed and why, in the system's words; errno is read before anything else
// can change it.
static std::string systemError(const char* call) {
    return std::string(call) + ": " + std::strerror(errno);
}

bool createChannel(ChannelMapping& mapping, std::string& error) {
    int fd = ::memfd_create("scriblet-engine", MFD_CLOEXEC);
    if (fd < 0) {
        error = systemError("memfd_create");
        return false;
    }
    if (::ftruncate(fd, off_t(scriptOffset())) != 0) {
        error = systemError("ftruncate");
        ::close(fd);
        return false;
    }
    EngineChannel* channel = mapChannel(fd);
    if (!channel) {
        error = systemError("mmap");
        ::close(fd);
        return false;
    }
    // The file's pages are zeros; the constructor makes the record's own values explicit.
    new (channel) EngineChannel;
    mapping.channel = channel;
    mapping.fd = fd;
    return true;
}

bool openChannel(int fd, ChannelMapping& mapping) {
    EngineChannel* channel = mapChannel(fd);
    if (!channel) return false;
    if (channel->magic != EngineChannel::MAGIC) {
        ::munmap(channel, sizeof(EngineChannel));
        return false;
    }
    mapping.channel = channel;
    mapping.fd = fd;
    return true;
}

void closeChannel(ChannelMapping& mapping) {
    if (mapping.channel) ::munmap(mapping.channel, sizeof(EngineChannel));
    if (mapping.fd >= 0) ::close(mapping.fd);
    mapping.channel = nullptr;
    mapping.fd = -1;
}

// Shared futexes (not the process-private kind): the two sides are separate processes.
static long futex(std::atomic<uint32_t>& word, int op, uint32_t value, const timespec* timeout) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op, value, timeout, nullptr, 0);
}

void raiseAndWake(std::atomic<uint32_t>& word, uint32_t value, std::atomic<uint32_t>& sleeps) {
    // Sequentially consistent on both sides: either the sleeper sees the new value before it
    // sleeps, or this side sees that it sleeps.
    word.store(value, std::memory_order_seq_cst);
    // Only the first raise after the other side went to sleep wakes it: the raises that
    // follow while it wakes (the rest of a host buffer's exchanges) cost no system call, and
    // it looks at the word again before it sleeps.
    if (sleeps.load(std::memory_order_seq_cst) && sleeps.exchange(0, std::memory_order_seq_cst))
        futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

void raise(std::atomic<uint32_t>& word, uint32_t value) {
    word.store(value, std::memory_order_release);
}

void sleepWhile(std::atomic<uint32_t>& word, uint32_t seen, std::atomic<uint32_t>& sleeps,
                long timeoutUs) {
    timespec timeout{timeoutUs / 1000000, (timeoutUs % 1000000) * 1000L};
    sleeps.store(1, std::memory_order_seq_cst);
    // The kernel compares the word again before it sleeps, so a wake in between is not lost.
    if (word.load(std::memory_order_seq_cst) == seen)
        futex(word, FUTEX_WAIT, seen, timeoutUs < 0 ? nullptr : &timeout);
    sleeps.store(0, std::memory_order_seq_cst);
}

void wakeAll(std::atomic<uint32_t>& word) {
    futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

void wakeSleeper(std::atomic<uint32_t>& word, std::atomic<uint32_t>& sleeps) {
    if (sleeps.load(std::memory_order_seq_cst) && sleeps.exchange(0, std::memory_order_seq_cst))
        futex(word, FUTEX_WAKE, INT_MAX, nullptr);
}

static inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Whether this process may run on more than one core: on one, a side that spins keeps the
// other from running, so it sleeps at once.
static bool mayUseSeveralCores() {
    static const bool several = [] {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return true;
        return CPU_COUNT(&allowed) > 1;
    }();
    return several;
}

int followPriority(int wanted, int& applied) {
    if (wanted == applied) return 0;
    applied = wanted;
    sched_param param{};
    param.sched_priority = wanted > 0 ? wanted : 0;
    return ::pthread_setschedparam(::pthread_self(), wanted > 0 ? SCHED_FIFO : SCHED_OTHER,
                                   &param);
}

void spinThenSleepWhile(std::atomic<uint32_t>& word, uint32_t seen, std::atomic<uint32_t>& sleeps,
                        long spinUs, long timeoutUs) {
    if (spinUs > 0 && mayUseSeveralCores()) {
        timespec begun;
        ::clock_gettime(CLOCK_MONOTONIC, &begun);
        for (int turn = 1;; ++turn) {
            if (word.load(std::memory_order_acquire) != seen) return;
            spinPause();
            // The clock is read now and then only: a look at the word costs nanoseconds.
            if (turn % 64 != 0) continue;
            timespec now;
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            long elapsedUs =
                (now.tv_sec - begun.tv_sec) * 1000000L + (now.tv_nsec - begun.tv_nsec) / 1000L;
            if (elapsedUs >= spinUs) break;
        }
    }
    sleepWhile(word, seen, sleeps, timeoutUs);
}

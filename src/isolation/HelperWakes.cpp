// The helpers' wakes at each buffer's end: a few by the audio thread, a longer list by a tree
// of waker threads.
#include "HelperWakes.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <pthread.h>
#include <sched.h>
#include <system_error>
#include <thread>

#include <norvo/engine.hpp>

#include "IsolatedEngine.hpp"

namespace {

const int MAX_WAKES = 4096;
// Lists this short the audio thread wakes itself: a waker's own wake would cost as much.
const int DIRECT_WAKES = 2;
// Helpers that one waker wakes, about; a longer list rings more wakers.
const int WAKES_PER_WAKER = 8;
const int MOST_WAKERS = 8;
// How long a destructor waits for a wake of its helper in progress.
const auto WAKE_END_WAIT = std::chrono::milliseconds(100);

// One buffer's helpers. The audio thread fills one list while the other's wakes go out, so a
// list is written again only a buffer after it was handed out. Entries are claimed one at a
// time through claim (the list's generation above, the next entry below), by the wakers and
// by the audio thread alike, and each is taken out by exchange, so that a helper is woken once.
struct WakeList {
    std::atomic<EngineChannel*> entries[MAX_WAKES];
    std::atomic<uint64_t> claim{0};
    // The generation that it was handed out with; the audio thread's own.
    std::atomic<uint32_t> generation{0};
    std::atomic<uint32_t> count{0};
};
WakeList lists[2];
// The audio thread's: the list being filled and its entries so far, and buffers ended.
std::atomic<int> filling{0};
std::atomic<int> filled{0};
std::atomic<uint64_t> ended{0};
// The list handed out last: generation << 32 | list << 31 | count.
std::atomic<uint64_t> handedOut{0};

struct Waker {
    std::atomic<uint32_t> bell{0};
    std::atomic<uint32_t> sleeps{0};
};
Waker wakers[MOST_WAKERS];
std::atomic<int> wakersRunning{0};
// Wakers between claiming entries and having woken them.
std::atomic<int> waking{0};

// The next entry of list for generation below count, or -1 when none is left.
int claimEntry(WakeList& list, uint32_t generation, uint32_t count) {
    uint64_t seen = list.claim.load(std::memory_order_seq_cst);
    for (;;) {
        if (uint32_t(seen >> 32) != generation) return -1;
        uint32_t next = uint32_t(seen);
        if (next >= count) return -1;
        if (list.claim.compare_exchange_weak(seen, seen + 1, std::memory_order_seq_cst))
            return int(next);
    }
}

void wakeAll(WakeList& list, uint32_t generation, uint32_t count) {
    for (int at; (at = claimEntry(list, generation, count)) >= 0;)
        if (EngineChannel* channel = list.entries[at].exchange(nullptr, std::memory_order_seq_cst))
            wakeSleeper(channel->request, channel->helperSleeps);
}

void ring(int waker) {
    Waker& w = wakers[waker];
    raiseAndWake(w.bell, w.bell.load(std::memory_order_relaxed) + 1, w.sleeps);
}

void wakerLoop(int index) {
    Waker& self = wakers[index];
    uint32_t heard = 0;
    int priority = 0;
    for (;;) {
        uint32_t bell = self.bell.load(std::memory_order_acquire);
        if (bell == heard) {
            sleepWhile(self.bell, heard, self.sleeps, -1);
            continue;
        }
        heard = bell;
        // Above the helpers, so that a wake is not held up behind the machine's other work nor
        // behind a helper.
        followAudioThreadAsWatcher(priority);
        uint64_t out = handedOut.load(std::memory_order_acquire);
        uint32_t generation = uint32_t(out >> 32);
        WakeList& list = lists[(out >> 31) & 1];
        uint32_t count = uint32_t(out & 0x7fffffffu);
        // A tree: each waker rings the next two that the list needs before it wakes helpers.
        int needed = std::min(wakersRunning.load(std::memory_order_acquire),
                              int((count + WAKES_PER_WAKER - 1) / WAKES_PER_WAKER));
        for (int child = 2 * index + 1; child <= 2 * index + 2; ++child)
            if (child < needed) ring(child);
        waking.fetch_add(1, std::memory_order_seq_cst);
        wakeAll(list, generation, count);
        waking.fetch_sub(1, std::memory_order_seq_cst);
    }
}

int allowedCores() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
    return CPU_COUNT(&allowed);
}

} // namespace

void startHelperWakers() {
    static std::once_flag started;
    std::call_once(started, [] {
        // On one core a waker only adds a switch.
        int wanted = std::min(MOST_WAKERS, allowedCores() - 1);
        for (int index = 0; index < wanted; ++index) {
            try {
                std::thread([index] { wakerLoop(index); }).detach();
            } catch (const std::system_error&) {
                return;
            }
            wakersRunning.store(index + 1, std::memory_order_release);
        }
    });
}

void askForWake(EngineChannel* channel) {
    WakeList& list = lists[filling.load(std::memory_order_relaxed)];
    int at = filled.load(std::memory_order_relaxed);
    // More helpers than the list holds: this one is woken at once.
    if (at >= MAX_WAKES) {
        wakeSleeper(channel->request, channel->helperSleeps);
        return;
    }
    list.entries[at].store(channel, std::memory_order_release);
    filled.store(at + 1, std::memory_order_relaxed);
}

void wakeHelpersAtBufferEnd() {
    int index = filling.load(std::memory_order_relaxed);
    WakeList& list = lists[index];
    uint32_t count = uint32_t(filled.load(std::memory_order_relaxed));
    uint32_t generation = uint32_t(ended.load(std::memory_order_relaxed)) + 1;
    list.generation.store(generation, std::memory_order_relaxed);
    list.count.store(count, std::memory_order_relaxed);
    list.claim.store(uint64_t(generation) << 32, std::memory_order_seq_cst);
    int wakersNeeded = std::min(wakersRunning.load(std::memory_order_acquire),
                                int((count + WAKES_PER_WAKER - 1) / WAKES_PER_WAKER));
    if (count <= uint32_t(DIRECT_WAKES) || wakersNeeded == 0) {
        wakeAll(list, generation, count);
    } else {
        handedOut.store(uint64_t(generation) << 32 | uint64_t(index) << 31 | count,
                        std::memory_order_release);
        ring(0);
    }
    // The other list is filled next: whatever of it no waker took in a whole buffer is woken
    // now, so that it starts empty.
    WakeList& next = lists[1 - index];
    wakeAll(next, next.generation.load(std::memory_order_relaxed),
            next.count.load(std::memory_order_relaxed));
    filling.store(1 - index, std::memory_order_relaxed);
    filled.store(0, std::memory_order_relaxed);
    ended.fetch_add(1, std::memory_order_release);
}

uint64_t buffersEnded() {
    return ended.load(std::memory_order_relaxed);
}

void forgetWake(EngineChannel* channel, bool audioMayRun) {
    for (WakeList& list : lists)
        for (std::atomic<EngineChannel*>& entry : list.entries) {
            EngineChannel* expected = channel;
            entry.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst);
        }
    // An audio thread or a waker that took the entry just before may still be waking it.
    uint64_t seen = ended.load(std::memory_order_acquire);
    auto giveUp = std::chrono::steady_clock::now() + WAKE_END_WAIT;
    auto wakingIt = [&] {
        return waking.load(std::memory_order_seq_cst) != 0 ||
               (audioMayRun && norvo::engine::isAudioRunning() &&
                ended.load(std::memory_order_acquire) == seen);
    };
    while (wakingIt() && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
}

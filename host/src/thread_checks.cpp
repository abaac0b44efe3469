#include <norvo/thread_checks.hpp>

#include <atomic>
#include <pthread.h>

namespace norvo::threads {

namespace {
// Set as the library loads, on the thread that loads it: the program's main thread.
const pthread_t mainThread = pthread_self();
// How many threads step the modules now, and how deep the calling thread is in its own steps.
std::atomic<int> steppingThreads{0};
// The host library is loaded with the program, never later, so its thread-local fits in the
// program's static block: one load a check instead of a call to find it, in a check that runs
// every frame.
__attribute__((tls_model("initial-exec"))) thread_local int steppingDepth = 0;
} // namespace

bool isMainThread() {
    return pthread_equal(mainThread, pthread_self());
}

bool mayStep() {
    return steppingDepth > 0 || steppingThreads.load(std::memory_order_acquire) == 0;
}

void beginStepping() {
    if (steppingDepth++ == 0) steppingThreads.fetch_add(1, std::memory_order_acq_rel);
}

void endStepping() {
    if (--steppingDepth == 0) steppingThreads.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace norvo::threads

#include <norvo/thread_checks.hpp>

#include <atomic>
#include <pthread.h>

namespace norvo::threads {

namespace {
// Set as the library loads, on the thread that loads it: the program's main thread.
const pthread_t mainThread = pthread_self();
} // namespace

namespace stepping {
std::atomic<int> threads{0};
thread_local int depth = 0;
} // namespace stepping

bool isMainThread() {
    return pthread_equal(mainThread, pthread_self());
}

void beginStepping() {
    if (stepping::depth++ == 0) stepping::threads.fetch_add(1, std::memory_order_acq_rel);
}

void endStepping() {
    if (--stepping::depth == 0) stepping::threads.fetch_sub(1, std::memory_order_acq_rel);
}

} // namespace norvo::threads

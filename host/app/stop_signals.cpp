#include "stop_signals.hpp"

#include <atomic>
#include <csignal>

namespace norvo::host {
namespace {

// Lock-free, so that the handler may store to it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onStopSignal(int) {
    stopRequested.store(true, std::memory_order_relaxed);
}

} // namespace

void installStopSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Restart interrupted calls; the main loop looks at the flag on its next frame.
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool stopSignalled() {
    return stopRequested.load(std::memory_order_relaxed);
}

} // namespace norvo::host

#include "stop_signals.hpp"

#include <atomic>
#include <csignal>

#include <norvo/engine.hpp>

namespace norvo::host {
namespace {

// Lock-free, so that the handler may store to it.
std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free);

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

// The first signal asks for a clean stop; the defaults come back at once, so that a second
// one ends a program that is stuck (say, behind a script that never returns).
void onStopSignal(int) {
    stopRequested.store(true, std::memory_order_relaxed);
    // A script that is still starting is given up rather than waited for.
    engine::setQuitting();
    for (int signal : STOP_SIGNALS)
        std::signal(signal, SIG_DFL);
}

} // namespace

void installStopSignals() {
    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (int signal : STOP_SIGNALS)
        sigaddset(&action.sa_mask, signal);
    // Restart interrupted calls; the main loop looks at the flag on its next frame.
    action.sa_flags = SA_RESTART;
    for (int signal : STOP_SIGNALS)
        sigaction(signal, &action, nullptr);
}

bool stopSignalled() {
    return stopRequested.load(std::memory_order_relaxed);
}

} // namespace norvo::host

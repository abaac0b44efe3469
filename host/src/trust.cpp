/*
 * Holds two process-wide flags in atomics, so threads can set and read them without a lock; a
 * noted refusal is never cleared.
 */
#include <norvo/host/trust.hpp>

#include <atomic>

namespace norvo::host {
namespace {
std::atomic<bool> trusted{false};
std::atomic<bool> refused{false};
} // namespace

void setTrustPatchScripts(bool trust) {
    trusted.store(trust);
}

bool trustPatchScripts() {
    return trusted.load();
}

void noteConsentAnswer(int answer) {
    if (answer == 0) refused.store(true);
}

bool consentRefused() {
    return refused.load();
}

} // namespace norvo::host

#include <norvo/host/trust.hpp>

#include <atomic>
#include <cstring>

namespace norvo::host {
namespace {
std::atomic<bool> trusted{false};
}

const char* const CONSENT_PROMPT_START = "Ostrel Scriblet is requesting to run a script";

void setTrustPatchScripts(bool trust) {
    trusted.store(trust);
}

bool trustPatchScripts() {
    return trusted.load();
}

bool answersConsentPrompt(const char* message) {
    return trusted.load() && message &&
           std::strncmp(message, CONSENT_PROMPT_START, std::strlen(CONSENT_PROMPT_START)) == 0;
}

} // namespace norvo::host

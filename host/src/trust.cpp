/*
 * Holds two process-wide atomic flags: one lets pickbox_message accept consent prompts unasked,
 * the other remembers that one was refused; prompts are recognised by their opening words.
 */
#include <norvo/host/trust.hpp>

#include <atomic>
#include <cstring>

namespace norvo::host {
namespace {
std::atomic<bool> trusted{false};
std::atomic<bool> refused{false};

bool isConsentPrompt(const char* message) {
    return message &&
           std::strncmp(message, CONSENT_PROMPT_START, std::strlen(CONSENT_PROMPT_START)) == 0;
}
} // namespace

const char* const CONSENT_PROMPT_START = "Ostrel Scriblet is requesting to run a script";

void setTrustPatchScripts(bool trust) {
    trusted.store(trust);
}

bool trustPatchScripts() {
    return trusted.load();
}

bool answersConsentPrompt(const char* message) {
    return trusted.load() && isConsentPrompt(message);
}

void noteConsentAnswer(const char* message, int answer) {
    // Nothing here clears the flag, so one refusal stays noted through later acceptances.
    if (answer == 0 && isConsentPrompt(message)) refused.store(true);
}

bool consentRefused() {
    return refused.load();
}

} // namespace norvo::host

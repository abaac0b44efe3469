#pragma once
// The host's answer to the prompt that asks before a script from a patch runs: with the
// program's --trust option it is answered yes without being shown. Not part of the interface
// that plug-ins use.

namespace norvo::host {

// The start of the prompt's text, which the plug-in shows through pickbox_message.
extern const char* const CONSENT_PROMPT_START;

// Main thread, before any module is loaded.
void setTrustPatchScripts(bool trust);
// Any thread.
bool trustPatchScripts();
// Any thread. True when trust is on and message is the consent prompt: the dialogs then
// answer it yes (OK) at once, without showing anything.
bool answersConsentPrompt(const char* message);
// Any thread, by the dialogs. Notes a no to the consent prompt (answer 0); other messages are
// left out.
void noteConsentAnswer(const char* message, int answer);
// Any thread. Whether a script from a patch was refused its consent since the program began.
bool consentRefused();

} // namespace norvo::host

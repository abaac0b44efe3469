#pragma once
// The host's answer to the prompt that asks before a script from a patch runs (the plug-in
// asks it through pickbox_consent): with the program's --trust option it is answered yes
// without being shown. Not part of the interface that plug-ins use.

namespace norvo::host {

// Main thread, before any module is loaded.
void setTrustPatchScripts(bool trust);
// Any thread.
bool trustPatchScripts();
// Any thread, by the consent prompt's dialog. Notes its answer (0 for no).
void noteConsentAnswer(int answer);
// Any thread. Whether a script from a patch was refused its consent since the program began.
bool consentRefused();

} // namespace norvo::host

#pragma once
// The table of scripts that Csound rejects or that misbehave, shared by the hostile-script test
// and the real-time sanitizer's driver.
#include <cmath>
#include <string>
#include <vector>

namespace csoundtest {

// The script every hostile case must hand over to: row 1 plays its knob, row 2 a constant.
extern const char* const KNOWN_GOOD_ORCHESTRA;

struct HostileCase {
    const char* what;
    std::string script;
    // The message the script leaves after its first second, when it is one of ours or a
    // script's own.
    const char* message;
    // What out2 plays after the first second, for scripts that still run the known-good
    // orchestra; NaN for no check.
    float out2 = std::nanf("");
    // Whether the script has Csound print a message on the audio thread once it runs (every
    // period, or as it ends), which the audio thread may then allocate for.
    bool printsEveryPeriod = false;
    // Whether Csound ends the script in one of its periods on the audio thread; Csound's own
    // way out of the period may allocate there.
    bool endsWhilePlaying = false;
};

// Any thread. The scripts of the table that end themselves or that Csound gives up on while
// they play.
std::vector<HostileCase> endingCases();

// Any thread. The whole table, built afresh (the largest case holds ten megabytes of text,
// one under AddressSanitizer).
std::vector<HostileCase> hostileCases();

} // namespace csoundtest

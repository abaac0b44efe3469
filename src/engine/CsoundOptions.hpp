#pragma once
// The screening of a script's <CsOptions>: the options that would stop, crash or take over the
// host are refused with a message before Csound reads them.
#include <string>
#include <vector>

// The message shown for a script option refused before compiling; %s names the option.
extern const char* const OPTION_NOT_AVAILABLE_MESSAGE;
// The message shown for a script option that takes a value but has none; %s names it.
extern const char* const OPTION_NEEDS_VALUE_MESSAGE;

// How Csound 6 reads a long option (--name) of a script's <CsOptions>: the name alone, the
// name followed by anything, or the name followed by a value that must not be empty.
enum class CsoundOptionForm { EXACT, PREFIX, VALUE };
struct CsoundLongOption {
    const char* name; // without the "--"; a VALUE name ends in '=' or ':'
    CsoundOptionForm form;
};
// Every long option that Csound takes; any other makes Csound give up with a jump that crashes
// a host, so a script naming one is refused. Ends with a null name.
extern const CsoundLongOption CSOUND_LONG_OPTIONS[];

// Any thread; opens and closes a MIDI device that the options name. The refusal of the first
// option in the script's <CsOptions> that would crash or stall the host, or empty.
std::string refusedCsoundOption(const std::string& script);

// The message shown for a rate option of the script's that the host's rate overrides; the
// first %s names the option, the second the host's rate in Hz.
extern const char* const RATE_OPTION_OVERRIDDEN_MESSAGE;

// Any thread. The script with every sample-rate and control-rate option of its <CsOptions>
// (-r, -k, --sample-rate, --control-rate) blanked out, lines kept where they are; each option
// removed, as written, is appended to removed.
std::string withoutRateOptions(const std::string& script, std::vector<std::string>& removed);

// The message shown when a script's worker threads are not used; %s names the option.
extern const char* const THREADS_NOT_USED_MESSAGE;

// Any thread. The script with its worker-thread options (-j, --num-threads) blanked out as
// withoutRateOptions does.
std::string withoutThreadOptions(const std::string& script, std::vector<std::string>& removed);

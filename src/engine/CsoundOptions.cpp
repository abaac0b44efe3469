// Which of a script's <CsOptions> Csound can take inside a host. Csound reads them with the
// parser of its own command line, which ends the program (or, inside a host, jumps to nowhere)
// on much that it cannot take; the engine refuses those options before Csound sees them.
#include "CsoundOptions.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <alsa/asoundlib.h>

#include <norvo/string.hpp>

const char* const OPTION_NOT_AVAILABLE_MESSAGE = "Csound option %s is not available here";
const char* const OPTION_NEEDS_VALUE_MESSAGE = "Csound option %s needs a value";

// Csound leaves an option that it cannot take through a jump that only its own command line
// prepares, which inside a host crashes the process while the script compiles. These long
// options always do so (a utility program, the version, the system's rate), as does "--";
// Cscore waits for a score on the terminal.
static const char* const REFUSED_LONG_OPTIONS[] = {"utility", "version", "use-system-sr", "cscore"};

// As Csound 6.18 compares them; a documented option that it does not know (--opcode-omit)
// is not here.
const CsoundLongOption CSOUND_LONG_OPTIONS[] = {
    // Output files and their formats.
    {"format=", CsoundOptionForm::VALUE},
    {"aiff", CsoundOptionForm::EXACT},
    {"au", CsoundOptionForm::EXACT},
    {"wave", CsoundOptionForm::EXACT},
    {"ircam", CsoundOptionForm::EXACT},
    {"ogg", CsoundOptionForm::EXACT},
    {"mpeg", CsoundOptionForm::EXACT},
    {"noheader", CsoundOptionForm::EXACT},
    {"nopeaks", CsoundOptionForm::EXACT},
    {"rewrite", CsoundOptionForm::EXACT},
    {"input=", CsoundOptionForm::VALUE},
    {"output=", CsoundOptionForm::VALUE},
    {"nosound", CsoundOptionForm::EXACT},
    {"iobufsamps=", CsoundOptionForm::VALUE},
    {"hardwarebufsamps=", CsoundOptionForm::VALUE},
    {"heartbeat=", CsoundOptionForm::VALUE},
    {"dither", CsoundOptionForm::EXACT},
    {"dither-uniform", CsoundOptionForm::EXACT},
    {"dither-triangular", CsoundOptionForm::EXACT},
    {"vbr", CsoundOptionForm::EXACT},
    {"vbr-quality=", CsoundOptionForm::VALUE},
    {"limiter", CsoundOptionForm::EXACT},
    {"limiter=", CsoundOptionForm::VALUE},
    // Displays and messages.
    {"displays", CsoundOptionForm::EXACT},
    {"nodisplays", CsoundOptionForm::EXACT},
    {"asciidisplay", CsoundOptionForm::EXACT},
    {"postscriptdisplay", CsoundOptionForm::EXACT},
    {"messagelevel=", CsoundOptionForm::VALUE},
    {"messageolevel=", CsoundOptionForm::VALUE},
    {"m-amps=", CsoundOptionForm::VALUE},
    {"m-range=", CsoundOptionForm::VALUE},
    {"m-warnings=", CsoundOptionForm::VALUE},
    {"m-raw=", CsoundOptionForm::VALUE},
    {"m-dB=", CsoundOptionForm::VALUE},
    {"m-colours=", CsoundOptionForm::VALUE},
    {"m-benchmarks=", CsoundOptionForm::VALUE},
    {"csd-line-nums=", CsoundOptionForm::VALUE},
    {"logfile=", CsoundOptionForm::VALUE},
    {"notify", CsoundOptionForm::EXACT},
    {"verbose", CsoundOptionForm::EXACT},
    {"help", CsoundOptionForm::EXACT},
    {"print_version", CsoundOptionForm::EXACT},
    {"list-opcodes", CsoundOptionForm::PREFIX},
    {"devices", CsoundOptionForm::PREFIX},
    {"midi-devices", CsoundOptionForm::PREFIX},
    {"get-system-sr", CsoundOptionForm::EXACT},
    // The orchestra and the score.
    {"sample-rate=", CsoundOptionForm::VALUE},
    {"control-rate=", CsoundOptionForm::VALUE},
    {"ksmps=", CsoundOptionForm::VALUE},
    {"default-ksmps=", CsoundOptionForm::VALUE},
    {"nchnls=", CsoundOptionForm::VALUE},
    {"nchnls_i=", CsoundOptionForm::VALUE},
    {"0dbfs=", CsoundOptionForm::VALUE},
    {"sinesize=", CsoundOptionForm::VALUE},
    {"omacro:", CsoundOptionForm::VALUE},
    {"smacro:", CsoundOptionForm::VALUE},
    {"strset", CsoundOptionForm::PREFIX},
    {"env:", CsoundOptionForm::VALUE},
    {"tempo=", CsoundOptionForm::VALUE},
    {"i-only", CsoundOptionForm::EXACT},
    {"syntax-check-only", CsoundOptionForm::EXACT},
    {"defer-gen1", CsoundOptionForm::EXACT},
    {"extract-score=", CsoundOptionForm::VALUE},
    {"keep-sorted-score", CsoundOptionForm::EXACT},
    {"keep-sorted-score=", CsoundOptionForm::VALUE},
    {"simple-sorted-score", CsoundOptionForm::EXACT},
    {"simple-sorted-score=", CsoundOptionForm::VALUE},
    {"score-in=", CsoundOptionForm::VALUE},
    {"sample-accurate", CsoundOptionForm::EXACT},
    {"no-expression-opt", CsoundOptionForm::EXACT},
    {"no-default-paths", CsoundOptionForm::EXACT},
    {"new-parser", CsoundOptionForm::EXACT},
    {"old-parser", CsoundOptionForm::EXACT},
    {"sco-parser", CsoundOptionForm::EXACT},
    {"opcode-dir=", CsoundOptionForm::VALUE},
    {"opcode-lib=", CsoundOptionForm::VALUE},
    {"num-threads=", CsoundOptionForm::VALUE},
    {"fftlib=", CsoundOptionForm::VALUE},
    // Real time, MIDI and the network.
    {"sched", CsoundOptionForm::EXACT},
    {"sched=", CsoundOptionForm::VALUE},
    {"realtime", CsoundOptionForm::EXACT},
    {"daemon", CsoundOptionForm::EXACT},
    {"port=", CsoundOptionForm::VALUE},
    {"udp-echo", CsoundOptionForm::EXACT},
    {"udp-console=", CsoundOptionForm::VALUE},
    {"udp-mirror-console=", CsoundOptionForm::VALUE},
    {"midifile=", CsoundOptionForm::VALUE},
    {"midioutfile=", CsoundOptionForm::VALUE},
    {"midi-device=", CsoundOptionForm::VALUE},
    {"terminate-on-midi", CsoundOptionForm::EXACT},
    {"midi-key=", CsoundOptionForm::VALUE},
    {"midi-key-cps=", CsoundOptionForm::VALUE},
    {"midi-key-oct=", CsoundOptionForm::VALUE},
    {"midi-key-pch=", CsoundOptionForm::VALUE},
    {"midi-velocity=", CsoundOptionForm::VALUE},
    {"midi-velocity-amp=", CsoundOptionForm::VALUE},
    {"aft-zero", CsoundOptionForm::EXACT},
    {nullptr, CsoundOptionForm::EXACT},
};

// Sound-file types and sample formats that --format takes, joined by ':'.
static const char* const SOUND_FORMATS[] = {
    "wav",  "aiff",  "au",    "raw",   "paf",    "svx",   "nist", "voc",   "ircam",
    "w64",  "mat4",  "mat5",  "pvf",   "xi",     "htk",   "sds",  "avr",   "wavex",
    "sd2",  "flac",  "caf",   "wve",   "ogg",    "mpc2k", "rf64", "mpeg",  "alaw",
    "ulaw", "schar", "uchar", "float", "double", "short", "long", "24bit", "vorbis"};

static bool knownSoundFormat(const std::string& value) {
    size_t start = 0;
    while (true) {
        size_t end = value.find(':', start);
        std::string part = value.substr(start, end == std::string::npos ? end : end - start);
        bool known = false;
        for (const char* format : SOUND_FORMATS)
            known = known || part == format;
        if (!known) return false;
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// "--env:NAME=VALUE" or "--env:NAME+=VALUE"; Csound gives up on anything else.
static bool wellFormedEnvironment(const std::string& value) {
    std::string name = value.substr(0, value.find('='));
    if (!name.empty() && name.back() == '+') name.pop_back();
    return value.find('=') != std::string::npos && !name.empty();
}

// The refusal of a long option (the word without its "--"), or empty when Csound takes it.
static std::string refusedLongOption(const std::string& option) {
    if (option.empty()) return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, "--");
    for (const char* name : REFUSED_LONG_OPTIONS) {
        if (option.compare(0, std::strlen(name), name) == 0)
            return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE,
                                    ("--" + std::string(name)).c_str());
    }
    for (const CsoundLongOption* known = CSOUND_LONG_OPTIONS; known->name; ++known) {
        size_t length = std::strlen(known->name);
        if (option.compare(0, length, known->name) != 0) continue;
        if (known->form == CsoundOptionForm::EXACT && option.size() != length) continue;
        if (known->form != CsoundOptionForm::VALUE) return "";
        std::string value = option.substr(length);
        std::string named = "--" + std::string(known->name, length - 1);
        if (value.empty()) return norvo::string::f(OPTION_NEEDS_VALUE_MESSAGE, named.c_str());
        if (named == "--format" && !knownSoundFormat(value))
            return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, ("--" + option).c_str());
        if (named == "--env" && !wellFormedEnvironment(value))
            return norvo::string::f(OPTION_NEEDS_VALUE_MESSAGE, ("--" + option).c_str());
        return "";
    }
    std::string unknown = "--" + option.substr(0, option.find('='));
    return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, unknown.c_str());
}

// One-letter flags refused for the same reason, or because they run a utility program (-U),
// read further options from a file (-@) or wait for a score on the terminal (-C).
static const char* const REFUSED_FLAGS = "U@C-";
// Flags whose value is the rest of their word or else the next word of the same line; a value
// that is missing or starts with '-' makes Csound give up the same way.
static const char* const VALUE_FLAGS = "bijkmortxBFLMOQ";

struct OptionWord {
    std::string text;
    bool quoted;
};

// The words of one line of options as Csound splits them: a word that starts with ';' or '#'
// begins a comment, and a quoted word is one word.
static std::vector<OptionWord> optionWords(const std::string& line) {
    std::vector<OptionWord> words;
    size_t i = 0;
    while (i < line.size()) {
        if (std::isspace((unsigned char)line[i])) {
            ++i;
            continue;
        }
        if (line[i] == ';' || line[i] == '#') break;
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) end = line.size();
            words.push_back({line.substr(i + 1, end - i - 1), true});
            i = end + 1;
            continue;
        }
        size_t end = i;
        while (end < line.size() && !std::isspace((unsigned char)line[end]))
            ++end;
        words.push_back({line.substr(i, end - i), false});
        i = end;
    }
    return words;
}

// Csound takes up to this many words of a line that are neither options nor their values (it
// names the orchestra and score files with them); one more makes it give up.
static const int FILE_WORDS_PER_LINE = 2;

// What the options say about MIDI output, the last word of each kind counting.
struct MidiOutput {
    std::string device; // the value of -Q; empty when there is none
    std::string module; // the value of -+rtmidi=; empty for Csound's default
};

// The value of a flag that takes one: the rest of its word, else the next word, which is then
// used up. Empty when there is none.
static std::string flagValue(const std::vector<OptionWord>& words, size_t& i, size_t k) {
    const std::string& word = words[i].text;
    if (k + 1 < word.size()) return word.substr(k + 1);
    if (i + 1 >= words.size() || words[i + 1].text.empty() || words[i + 1].text[0] == '-')
        return "";
    return words[++i].text;
}

// The refusal of one word of one-letter flags, using up the next word when a flag takes it as
// its value, or empty.
static std::string refusedFlags(const std::vector<OptionWord>& words, size_t& i, MidiOutput& midi) {
    const std::string word = words[i].text;
    for (size_t k = 1; k < word.size(); ++k) {
        std::string flag = std::string("-") + word[k];
        if (std::strchr(REFUSED_FLAGS, word[k]))
            return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, flag.c_str());
        if (!std::strchr(VALUE_FLAGS, word[k])) continue;
        std::string value = flagValue(words, i, k);
        if (value.empty()) return norvo::string::f(OPTION_NEEDS_VALUE_MESSAGE, flag.c_str());
        // Csound gives up on these too rather than refuse them.
        if ((word[k] == 'i' && value == "stdout") || (word[k] == 'o' && value == "stdin"))
            return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, (flag + " " + value).c_str());
        if (word[k] == 'Q') midi.device = value;
        break;
    }
    return "";
}

// The refusal of one line's words, or empty when Csound can take them all.
static std::string refusedWords(const std::vector<OptionWord>& words, MidiOutput& midi) {
    static const std::string moduleOption = "-+rtmidi=";
    int fileWords = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i].text;
        if (words[i].quoted || word.empty() || word[0] != '-') {
            if (++fileWords > FILE_WORDS_PER_LINE)
                return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, word.c_str());
            continue;
        }
        if (word.compare(0, moduleOption.size(), moduleOption) == 0)
            midi.module = word.substr(moduleOption.size());
        if (word.size() < 2 || word[1] == '+') continue;
        std::string refused =
            word[1] == '-' ? refusedLongOption(word.substr(2)) : refusedFlags(words, i, midi);
        if (!refused.empty()) return refused;
    }
    return "";
}

// Csound's raw ALSA MIDI module, its default, takes an output device that does not open as if
// it had opened and then writes to nothing, which fails an assertion that ends the program.
// Its other modules fail the start instead.
static bool midiOutputWouldCrash(const MidiOutput& midi) {
    if (midi.device.empty()) return false;
    if (!midi.module.empty() && midi.module != "alsa" && midi.module != "alsaraw") return false;
    snd_rawmidi_t* output = nullptr;
    if (snd_rawmidi_open(nullptr, &output, midi.device.c_str(), SND_RAWMIDI_NONBLOCK) != 0)
        return true;
    snd_rawmidi_close(output);
    return false;
}

std::string refusedCsoundOption(const std::string& script) {
    static const std::string open = "<CsOptions>", close = "</CsOptions>";
    MidiOutput midi;
    size_t start = script.find(open);
    while (start != std::string::npos) {
        start += open.size();
        size_t end = script.find(close, start);
        if (end == std::string::npos) end = script.size();
        std::string options = script.substr(start, end - start);
        size_t lineStart = 0;
        while (lineStart <= options.size()) {
            size_t lineEnd = options.find('\n', lineStart);
            if (lineEnd == std::string::npos) lineEnd = options.size();
            std::string refused =
                refusedWords(optionWords(options.substr(lineStart, lineEnd - lineStart)), midi);
            if (!refused.empty()) return refused;
            lineStart = lineEnd + 1;
        }
        start = script.find(open, end);
    }
    if (midiOutputWouldCrash(midi))
        return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, ("-Q " + midi.device).c_str());
    return "";
}

const char* const RATE_OPTION_OVERRIDDEN_MESSAGE =
    "Csound option %s overridden: the host runs at %s Hz";

// Blanks text[from, to) with spaces, keeping its line ends.
static void blank(std::string& text, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i)
        if (text[i] != '\n') text[i] = ' ';
}

// In the options text[start, end): the word that starts at or after at, as [wordStart,
// wordEnd), or false at the end of the line or a comment.
static bool nextWord(const std::string& text, size_t& at, size_t end, size_t& wordStart,
                     size_t& wordEnd) {
    while (at < end && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r'))
        ++at;
    if (at >= end || text[at] == '\n' || text[at] == ';' || text[at] == '#') return false;
    wordStart = at;
    while (at < end && !std::isspace((unsigned char)text[at]))
        ++at;
    wordEnd = at;
    return true;
}

// Options of one kind: flags that take a value, and the long forms (with their '=').
struct OptionKind {
    const char* flags;
    std::vector<std::string> longNames;
};

static bool isLongOfKind(const std::string& word, const OptionKind& kind) {
    for (const std::string& name : kind.longNames)
        if (word.rfind("--" + name, 0) == 0) return true;
    return false;
}

// The options of the kind in one line of options, text[start, end) without its line end.
static void blankOptionsOfLine(std::string& text, size_t start, size_t end, const OptionKind& kind,
                               std::vector<std::string>& removed) {
    size_t at = start, wordStart = 0, wordEnd = 0;
    while (nextWord(text, at, end, wordStart, wordEnd)) {
        std::string word = text.substr(wordStart, wordEnd - wordStart);
        if (isLongOfKind(word, kind)) {
            removed.push_back(word);
            blank(text, wordStart, wordEnd);
            continue;
        }
        if (word.size() < 2 || word[0] != '-' || word[1] == '-' || word[1] == '+') continue;
        for (size_t k = 1; k < word.size(); ++k) {
            if (!std::strchr(VALUE_FLAGS, word[k])) continue;
            // The first flag that takes a value takes the rest of the word, or the next word.
            if (!std::strchr(kind.flags, word[k])) break;
            size_t from = wordStart + (k == 1 ? 0 : k), to = wordEnd;
            std::string option = std::string("-") + word[k];
            if (k + 1 < word.size()) {
                option += " " + word.substr(k + 1);
            } else {
                size_t valueStart = 0, valueEnd = 0, next = at;
                if (nextWord(text, next, end, valueStart, valueEnd) && text[valueStart] != '-') {
                    option += " " + text.substr(valueStart, valueEnd - valueStart);
                    to = valueEnd;
                    at = next;
                }
            }
            removed.push_back(option);
            blank(text, from, to);
            break;
        }
    }
}

static std::string withoutOptions(const std::string& script, const OptionKind& kind,
                                  std::vector<std::string>& removed) {
    static const std::string open = "<CsOptions>", close = "</CsOptions>";
    std::string text = script;
    size_t start = text.find(open);
    while (start != std::string::npos) {
        start += open.size();
        size_t end = text.find(close, start);
        if (end == std::string::npos) end = text.size();
        for (size_t line = start; line < end;) {
            size_t lineEnd = std::min(text.find('\n', line), end);
            blankOptionsOfLine(text, line, lineEnd, kind, removed);
            line = lineEnd + 1;
        }
        start = text.find(open, end);
    }
    return text;
}

std::string withoutRateOptions(const std::string& script, std::vector<std::string>& removed) {
    return withoutOptions(script, {"rk", {"sample-rate=", "control-rate="}}, removed);
}

const char* const THREADS_NOT_USED_MESSAGE =
    "Csound option %s not used: Csound 6.18 can crash when an instance with worker threads "
    "starts in the host's process, so this script runs on one thread (run scripts in their "
    "own process to use them)";

std::string withoutThreadOptions(const std::string& script, std::vector<std::string>& removed) {
    return withoutOptions(script, {"j", {"num-threads="}}, removed);
}

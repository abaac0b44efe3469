// The Csound engine: one Csound instance per script start, performed one control period per
// engine step, with the block mapped onto the channels in1..in6, out1..out6, k1..k6, s1..s6,
// l1r..l6b and sl1r..sl6b.
#include "CsoundEngine.hpp"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <norvo/string.hpp>

const char* const KSMPS_TOO_LARGE_MESSAGE = "ksmps %d is larger than the block of 4096 frames";
const char* const ZERO_DBFS_NOT_POSITIVE_MESSAGE = "0dbfs %g is not above 0";
const char* const OPTION_NOT_AVAILABLE_MESSAGE = "Csound option %s is not available here";
const char* const OPTION_NEEDS_VALUE_MESSAGE = "Csound option %s needs a value";

// compileResult of a script that compiled but whose period or 0dbfs the engine cannot use.
static const int SCRIPT_REFUSED = -100;
// compileResult of a script whose options are refused before Csound reads them.
static const int OPTION_REFUSED = -101;
// compileResult of a script that compiled but that Csound could not start.
static const int START_FAILED = -102;
static const int MESSAGE_BUFFER_BYTES = 4096;
// What a released and a pressed switch read in their channels.
static const double SWITCH_LEVELS[2] = {0.0, 1.0};

const double CsoundEngine::skippedOutput = 0.0;

// Csound's FLTK libraries end the whole process with exit(1) when a script uses their
// opcodes and there is no display, and otherwise open windows of their own from inside the
// engine. Csound reads the plug-in libraries to skip from this variable when an instance is
// created; a value that the user set is kept and added to.
static void omitWidgetLibraries() {
    const char* current = std::getenv("CS_OMIT_LIBS");
    std::string value = current ? current : "";
    for (const char* library : {"libwidgets", "libvirtual"}) {
        std::string item = library;
        if (("," + value + ",").find("," + item + ",") != std::string::npos) continue;
        if (!value.empty()) value += ",";
        value += item;
    }
    setenv("CS_OMIT_LIBS", value.c_str(), 1);
}

// What a Csound instance says before an engine has installed its own callback: the notes
// that loading its plug-in libraries prints at creation ("Library libwidgets.so omitted").
// They would reach the user's terminal in colour codes and say nothing about any script.
static void dropMessage(CSOUND*, int, const char*, va_list) {}

// Runs when the plug-in is loaded, after the registry exists and before the host calls init,
// while no Csound instance and no other thread of ours exists.
__attribute__((constructor)) static void constructor() {
    omitWidgetLibraries();
    csoundSetDefaultMessageCallback(dropMessage);
    // Keeps SIGINT, SIGTERM and the others, and the exit hooks, the host's.
    csoundInitialize(CSOUNDINIT_NO_SIGNAL_HANDLER | CSOUNDINIT_NO_ATEXIT);
    addScriptEngine<CsoundEngine>("csd");
}

// Csound loads its plug-in libraries with every instance and unloads them with it. Some of
// them (the FluidSynth opcodes, through OpenMP) take thread-specific keys each time they load
// and never give them back, so a few hundred script starts would exhaust the process's keys
// and end it. One idle instance that lives as long as the plug-in keeps them loaded.
static void keepPluginLibrariesLoaded() {
    static CSOUND* const keeper = csoundCreate(nullptr);
    (void)keeper;
}

// Control channels are read and written only by the thread that performs, with engineMutex
// held, so plain accesses suffice; Csound's own atomic builtins serve callers on other threads.
static inline double loadChannel(const double* channel) {
    return *channel;
}

static inline void storeChannel(double* channel, double value) {
    *channel = value;
}

// Where the processor has AVX2, the copies below also get a version that moves eight samples
// an instruction; the loader picks the version once.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define SAMPLE_COPY __attribute__((target_clones("avx2", "default")))
#else
#define SAMPLE_COPY
#endif

// Copies one row of a period through convert, sixteen and eight frames at a time so that the
// compiler turns each group into a few vector instructions. Inlined into each version of the
// copies below, so that each gets the instructions of its processor. A Csound channel buffer
// never overlaps the block.
template <class To, class From, class Convert>
__attribute__((always_inline)) inline void copyRow(To* __restrict to, const From* __restrict from,
                                                   int count, Convert convert) {
    int i = 0;
    for (; i + 16 <= count; i += 16) {
#pragma GCC unroll 16
        for (int k = 0; k < 16; ++k)
            to[i + k] = convert(from[i + k]);
    }
    for (; i + 8 <= count; i += 8) {
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            to[i + k] = convert(from[i + k]);
    }
    for (; i < count; ++i)
        to[i] = convert(from[i]);
}

// The sample copies of every period, all rows in one call.
SAMPLE_COPY static void widenRows(double* const* to, const float (*from)[BUFFER_CAPACITY], int rows,
                                  int count) {
    for (int j = 0; j < rows; ++j)
        copyRow(to[j], from[j], count, [](float v) { return double(v); });
}

SAMPLE_COPY static void scaleRows(float (*to)[BUFFER_CAPACITY], const double* const* from,
                                  double scale, int rows, int count) {
    for (int j = 0; j < rows; ++j)
        copyRow(to[j], from[j], count, [scale](double v) { return float(v * scale); });
}

// scaleRows for a scale of 1 (a 0dbfs of 1, the usual one), where the multiplication would
// change no value.
SAMPLE_COPY static void narrowRows(float (*to)[BUFFER_CAPACITY], const double* const* from,
                                   int rows, int count) {
    for (int j = 0; j < rows; ++j)
        copyRow(to[j], from[j], count, [](double v) { return float(v); });
}

// Runs copy(j) for each row j below rows. The count is ROW_COUNT in practice; given as a
// constant there, the compiler writes the per-period loops out in full.
template <class Copy> static inline void forEachRow(int rows, Copy copy) {
    if (rows == ROW_COUNT) {
#pragma GCC unroll 6
        for (int j = 0; j < ROW_COUNT; ++j)
            copy(j);
        return;
    }
    for (int j = 0; j < rows; ++j)
        copy(j);
}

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

// The refusal of one line's words, or empty when Csound can take them all.
static std::string refusedWords(const std::vector<OptionWord>& words) {
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i].text;
        if (words[i].quoted || word.size() < 2 || word[0] != '-' || word[1] == '+') continue;
        if (word[1] == '-') {
            std::string refused = refusedLongOption(word.substr(2));
            if (!refused.empty()) return refused;
            continue;
        }
        for (size_t k = 1; k < word.size(); ++k) {
            std::string flag = std::string("-") + word[k];
            if (std::strchr(REFUSED_FLAGS, word[k]))
                return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, flag.c_str());
            if (!std::strchr(VALUE_FLAGS, word[k])) continue;
            bool joined = k + 1 < word.size();
            if (!joined &&
                (i + 1 >= words.size() || words[i + 1].text.empty() || words[i + 1].text[0] == '-'))
                return norvo::string::f(OPTION_NEEDS_VALUE_MESSAGE, flag.c_str());
            std::string value = joined ? word.substr(k + 1) : words[++i].text;
            // Csound gives up on these too rather than refuse them.
            if ((word[k] == 'i' && value == "stdout") || (word[k] == 'o' && value == "stdin"))
                return norvo::string::f(OPTION_NOT_AVAILABLE_MESSAGE, (flag + " " + value).c_str());
            break;
        }
    }
    return "";
}

// The refusal of the first option in the script's <CsOptions> that would crash or stall the
// host, or empty.
static std::string refusedOption(const std::string& script) {
    static const std::string open = "<CsOptions>", close = "</CsOptions>";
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
                refusedWords(optionWords(options.substr(lineStart, lineEnd - lineStart)));
            if (!refused.empty()) return refused;
            lineStart = lineEnd + 1;
        }
        start = script.find(open, end);
    }
    return "";
}

void CsoundEngine::searchScriptFolder(const std::string& path) {
    if (path.find('/') == std::string::npos) return;
    std::string folder = norvo::string::directory(path);
    // Per instance and added to any folders that the user's environment names; written files
    // still go where they went.
    for (const char* variable : {"INCDIR", "SSDIR", "SADIR", "MFDIR"})
        csound->SetOption(("--env:" + std::string(variable) + "+=" + folder).c_str());
}

CsoundEngine::~CsoundEngine() {
    if (csound && !destroyable) {
        // Csound's lock may be held by the thread that performed, and then Reset and the
        // destructor would wait for it for ever: the instance is left behind instead, a
        // deliberate leak, kept where the leak checker sees it as still in use.
        static std::vector<Csound*>* const abandoned = new std::vector<Csound*>();
        abandoned->push_back(csound.release());
    }
    if (csound) {
        csound->Reset();
        // Reset puts back Csound's own message printer; destroying the instance reports the
        // end of the performance once more, which belongs here rather than on stderr.
        csound->SetHostData(this);
        csound->SetMessageCallback(messageCallback);
        csound.reset();
    }
    delete[] inputChannels;
    delete[] outputChannels;
}

std::string CsoundEngine::getEngineName() {
    return "Csound";
}

int CsoundEngine::run(const std::string& path, const std::string& script) {
    keepPluginLibrariesLoaded();
    csound.reset(new Csound());
    // No sound file and no graph displays: the host plays the outputs.
    csound->SetOption("-n");
    csound->SetOption("-d");
    csound->SetHostData(this);
    csound->SetMessageCallback(messageCallback);
    csound->SetHostImplementedAudioIO(1, 0);
    searchScriptFolder(path);
    std::string refused = refusedOption(script);
    int startResult = 0;
    if (refused.empty()) {
        compileResult = csound->CompileCsdText(script.c_str());
        firstPeriodWaits = script.find("exitnow") != std::string::npos;
        // A script's own --port=N would open a UDP server on every interface that compiles
        // any orchestra code sent to it; set after the script's options so that it wins.
        csound->SetOption("--port=0");
        startResult = csound->Start();
    } else {
        compileResult = OPTION_REFUSED;
    }
    makeChannelNames();
    findSampleChannels();
    if (!refused.empty()) {
        display(refused);
        return 0;
    }
    if (compileResult != 0) {
        display("Csound could not compile");
        return 0;
    }
    // A MIDI device or file that cannot be opened fails the start; performing then would
    // call a MIDI reader that Csound never set.
    if (startResult != 0) {
        compileResult = START_FAILED;
        display("Csound could not start");
        return 0;
    }
    if (!acceptPeriod()) return 0;
    coverMissingChannels();
    setBufferSize(ksmps);
    setFrameDivider(1);
    return 0;
}

void CsoundEngine::makeChannelNames() {
    for (int n = 1; n <= rowCount; ++n) {
        std::string row = std::to_string(n);
        knobNames.push_back("k" + row);
        switchNames.push_back("s" + row);
        for (const char* colour : {"r", "g", "b"}) {
            lightNames.push_back("l" + row + colour);
            switchLightNames.push_back("sl" + row + colour);
        }
    }
}

// The channel's value or samples, or null where the script made the name another kind of
// channel. A channel that does not exist yet is made, as the named channel calls make it.
static double* channelPointer(CSOUND* instance, const std::string& name, int type) {
    double* channel = nullptr;
    if (csoundGetChannelPtr(instance, &channel, name.c_str(), type) != CSOUND_SUCCESS)
        return nullptr;
    return channel;
}

void CsoundEngine::findSampleChannels() {
    CSOUND* instance = csound->GetCsound();
    outputChannels = new double*[ROW_COUNT]();
    inputChannels = new double*[ROW_COUNT]();
    for (int j = 0; j < rowCount; ++j) {
        std::string row = std::to_string(j + 1);
        outputChannels[j] =
            channelPointer(instance, "out" + row, CSOUND_AUDIO_CHANNEL | CSOUND_OUTPUT_CHANNEL);
        inputChannels[j] =
            channelPointer(instance, "in" + row, CSOUND_AUDIO_CHANNEL | CSOUND_INPUT_CHANNEL);
    }
}

void CsoundEngine::findControlChannels() {
    CSOUND* instance = csound->GetCsound();
    const int controlIn = CSOUND_CONTROL_CHANNEL | CSOUND_INPUT_CHANNEL;
    const int controlOut = CSOUND_CONTROL_CHANNEL | CSOUND_OUTPUT_CHANNEL;
    auto input = [&](const std::string& name) {
        double* channel = channelPointer(instance, name, controlIn);
        return channel ? channel : &skippedInput;
    };
    auto output = [&](const std::string& name) -> const double* {
        double* channel = channelPointer(instance, name, controlOut);
        return channel ? channel : &skippedOutput;
    };
    for (int j = 0; j < rowCount; ++j) {
        knobChannels[j] = input(knobNames[j]);
        switchChannels[j] = input(switchNames[j]);
    }
    for (int j = 0; j < 3 * rowCount; ++j) {
        lightChannels[j] = output(lightNames[j]);
        switchLightChannels[j] = output(switchLightNames[j]);
    }
    controlChannelsFound = true;
}

bool CsoundEngine::acceptPeriod() {
    ksmps = csound->GetKsmps();
    if (ksmps > BUFFER_CAPACITY) {
        // Exchanging only part of each period would play wrong audio.
        display(norvo::string::f(KSMPS_TOO_LARGE_MESSAGE, ksmps));
        compileResult = SCRIPT_REFUSED;
        return false;
    }
    double level = csound->Get0dBFS();
    // Csound accepts a 0dbfs of 0, which would turn every output into an infinity or NaN.
    if (!(level > 0.0) || !std::isfinite(level)) {
        display(norvo::string::f(ZERO_DBFS_NOT_POSITIVE_MESSAGE, level));
        compileResult = SCRIPT_REFUSED;
        return false;
    }
    // Stored scripts rely on the truncation from 1 up; below 1 it would give 0, so the outputs
    // are divided by the exact level there and full scale still maps to 1.
    zeroDbfs = level >= INT_MAX ? INT_MAX : level >= 1.0 ? int(level) : 0;
    outputScale = 1.0 / (zeroDbfs >= 1 ? double(zeroDbfs) : level);
    return true;
}

int CsoundEngine::process() {
    ProcessBlock* block = getProcessBlock();
    if (!csound || compileResult != 0) return 0;
    // Non-zero once the score has ended or Csound stopped: the block keeps the last period.
    // Never called again then, since every further call prints "Score finished" once more,
    // which the audio thread would allocate for on every period.
    if (performanceEnded) return 0;
    if (firstPeriodWaits) {
        firstPeriodWaits = false;
        return 0;
    }
    int performed = csound->PerformKsmps();
    if (performed != 0) {
        performanceEnded = true;
        // The script left the performance early (exitnow, a fatal error): Csound jumped out
        // of the period with its lock still held by this thread.
        if (performed & CSOUND_EXITJMP_SUCCESS) destroyable = false;
        return 0;
    }
    // Where the named channel calls would first reach the control channels: a channel that a
    // script's instrument declares in its first period as another kind is then skipped, and
    // one that no script declared is made now. Csound allocates for those, once.
    if (__builtin_expect(!controlChannelsFound, 0)) findControlChannels();
    if (ksmps == 1 && rowCount == ROW_COUNT)
        exchangeFrame(block);
    else if (ksmps > 0 && rowCount > 0)
        exchangeSamples(block);
    // The script sees these from the next period on.
    forEachRow(rowCount, [&](int j) {
        storeChannel(knobChannels[j], block->knobs[j]);
        storeChannel(switchChannels[j], SWITCH_LEVELS[block->switches[j]]);
    });
    updateLights(block);
    return 0;
}

// One frame a period: the row copies would spend more on their loops than on the frame.
inline void CsoundEngine::exchangeFrame(ProcessBlock* block) {
    double* const* in = inputChannels;
    const double* const* out = outputChannels;
#pragma GCC unroll 6
    for (int j = 0; j < ROW_COUNT; ++j)
        in[j][0] = block->inputs[j][0];
    if (outputScale == 1.0) {
#pragma GCC unroll 6
        for (int j = 0; j < ROW_COUNT; ++j)
            block->outputs[j][0] = float(out[j][0]);
        return;
    }
#pragma GCC unroll 6
    for (int j = 0; j < ROW_COUNT; ++j)
        block->outputs[j][0] = float(out[j][0] * outputScale);
}

void CsoundEngine::exchangeSamples(ProcessBlock* block) {
    // Every row has a buffer here (coverMissingChannels), so the copies need no test.
    widenRows(inputChannels, block->inputs, rowCount, ksmps);
    if (outputScale == 1.0)
        narrowRows(block->outputs, outputChannels, rowCount, ksmps);
    else
        scaleRows(block->outputs, outputChannels, outputScale, rowCount, ksmps);
}

void CsoundEngine::coverMissingChannels() {
    bool missing = false;
    for (int j = 0; j < rowCount; ++j)
        missing = missing || !inputChannels[j] || !outputChannels[j];
    if (!missing) return;
    // Written and never read, and read as silence: the same as skipping the row, since the
    // block's outputs were cleared before run and nothing else writes them.
    size_t period = size_t(ksmps > 1 ? ksmps : 1);
    unusedSamples.assign(period, 0.0);
    silentSamples.assign(period, 0.0);
    for (int j = 0; j < rowCount; ++j) {
        if (!inputChannels[j]) inputChannels[j] = unusedSamples.data();
        if (!outputChannels[j]) outputChannels[j] = silentSamples.data();
    }
}

void CsoundEngine::updateLights(ProcessBlock* block) {
    // Written out per colour: this runs every period, once per frame at ksmps 1.
    forEachRow(rowCount, [&](int r) {
        const double* const* light = &lightChannels[3 * r];
        const double* const* switchLight = &switchLightChannels[3 * r];
        block->lights[r][0] = float(loadChannel(light[0]));
        block->lights[r][1] = float(loadChannel(light[1]));
        block->lights[r][2] = float(loadChannel(light[2]));
        block->switchLights[r][0] = float(loadChannel(switchLight[0]));
        block->switchLights[r][1] = float(loadChannel(switchLight[1]));
        block->switchLights[r][2] = float(loadChannel(switchLight[2]));
    });
}

void CsoundEngine::messageCallback(CSOUND* instance, int, const char* format, va_list args) {
    if (!format) return;
    CsoundEngine* engine = static_cast<CsoundEngine*>(csoundGetHostData(instance));
    if (!engine || !engine->module) return;
    char text[MESSAGE_BUFFER_BYTES];
    // Longer text is cut to its first 4095 bytes.
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    engine->display(text);
}

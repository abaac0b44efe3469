// The Csound engine: one Csound instance per script start, performed one control period per
// engine step, with the block mapped onto the channels in1..in6, out1..out6, k1..k6, s1..s6,
// l1r..l6b and sl1r..sl6b.
#include "CsoundEngine.hpp"
#include "CsoundLabels.hpp"

#include "ChannelNames.hpp"
#include "CsoundInstance.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <thread>
#include <typeinfo>

#include <norvo/string.hpp>

const char* const KSMPS_TOO_LARGE_MESSAGE = "ksmps %d is larger than the block of 4096 frames";
const char* const ZERO_DBFS_NOT_POSITIVE_MESSAGE = "0dbfs %g is not above 0";

// Csound's count of channels while it has none.
static const int NO_CHANNELS = 0;
// What a released and a pressed switch read in their channels.
static const double SWITCH_LEVELS[2] = {0.0, 1.0};

const double CsoundEngine::skippedOutput = 0.0;

// Plug-in libraries of this Csound that a host cannot keep: the FLTK widgets end the whole
// process with exit(1) when a script uses them and there is no display, and otherwise open
// windows of their own from inside the engine; the Tk controls start a Tk program through a
// pipe, whose end without a display kills the host with SIGPIPE at the next control; the Faust
// opcodes crash while they compile their code. Csound reads the libraries to skip from this
// variable when an instance is created; a value that the user set is kept and added to.
static void omitUnsafeLibraries() {
    const char* current = std::getenv("CS_OMIT_LIBS");
    std::string value = current ? current : "";
    for (const char* library : {"libwidgets", "libvirtual", "libcontrol", "libfaustcsound"}) {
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
    omitUnsafeLibraries();
    csoundSetDefaultMessageCallback(dropMessage);
    // Keeps SIGINT, SIGTERM and the others, and the exit hooks, the host's.
    csoundInitialize(CSOUNDINIT_NO_SIGNAL_HANDLER | CSOUNDINIT_NO_ATEXIT);
}

// Csound loads its plug-in libraries with every instance and unloads them with it. Some of
// them (the FluidSynth opcodes, through OpenMP) take thread-specific keys each time they load
// and never give them back, so a few hundred script starts would exhaust the process's keys
// and end it. One idle instance that lives as long as the plug-in keeps them loaded.
static void keepPluginLibrariesLoaded() {
    static CSOUND* const keeper = csoundCreate(nullptr);
    (void)keeper;
}

// The sample copies of every period, of the rows that the script made audio channels only;
// rows has bit j set for row j. Control channels, by contrast, are read and written with plain
// accesses: only the thread that performs touches them.
static void widenRows(double* const* to, const float (*from)[BUFFER_CAPACITY], unsigned rows,
                      int count) {
    for (; rows; rows &= rows - 1) {
        int j = __builtin_ctz(rows);
        for (int i = 0; i < count; ++i)
            to[j][i] = from[j][i];
    }
}

// Moves one row of a period out of its Csound channel, times scale, and leaves the channel at 0
// as Csound's own output does after each period: chnmix then sums the voices of one period, and
// an instrument that ends leaves silence. Eight frames at a time: a loop of a fixed eight is one
// that the compiler makes a few vector instructions of at -O2, where a loop of unknown length
// stays scalar (worth 32 instructions a frame of the typical script, which keeps the module's
// whole per-frame cost within 1 % of what it was before its code was made plain). A Csound
// channel never overlaps the block.
static void takeRow(float* __restrict to, double* __restrict from, double scale, int count) {
    int i = 0;
    for (; i + 8 <= count; i += 8)
        for (int k = 0; k < 8; ++k) {
            to[i + k] = float(from[i + k] * scale);
            from[i + k] = 0.0;
        }
    for (; i < count; ++i) {
        to[i] = float(from[i] * scale);
        from[i] = 0.0;
    }
}

static void takeRows(float (*to)[BUFFER_CAPACITY], double* const* from, double scale, unsigned rows,
                     int count) {
    for (; rows; rows &= rows - 1) {
        int j = __builtin_ctz(rows);
        takeRow(to[j], from[j], scale, count);
    }
}

std::vector<std::string> CsoundEngine::searchFolderOptions(const std::string& path) {
    if (path.find('/') == std::string::npos) return {};
    std::string folder = norvo::string::directory(path);
    // Per instance and added to any folders that the user's environment names; written files
    // still go where they went.
    std::vector<std::string> options;
    for (const char* variable : {"INCDIR", "SSDIR", "SADIR", "MFDIR"})
        options.push_back("--env:" + std::string(variable) + "+=" + folder);
    return options;
}

void CsoundEngine::searchScriptFolder(const std::string& path) {
    for (const std::string& option : searchFolderOptions(path))
        csound->SetOption(option.c_str());
}

// Csound's lock may be held by the thread that performed, and then Reset and the destructor
// would wait for it for ever: the instance is left behind instead, a deliberate leak, kept
// where the leak checker sees it as still in use. Its messages no longer reach any engine.
static void abandon(std::unique_ptr<Csound>& instance) {
    static std::vector<Csound*>* const abandoned = new std::vector<Csound*>();
    instance->SetHostData(nullptr);
    abandoned->push_back(instance.release());
}

CsoundEngine::~CsoundEngine() {
    callingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (csound && !destroyable) abandon(csound);
    try {
        if (csound) {
            csound->Reset();
            // Reset puts back Csound's own message printer; destroying the instance reports
            // the end of the performance once more, which belongs here rather than on stderr.
            csound->SetHostData(this);
            csound->SetMessageCallback(messageCallback);
            csound.reset();
        }
    } catch (...) {
        // An opcode's clean-up let an exception out of Reset: the instance is in no state to
        // be destroyed.
        if (csound) abandon(csound);
    }
    // Its last words end a line.
    flushLines();
}

// What the exception being handled says: its own text, or else the name of its type.
static std::string currentExceptionText() {
    try {
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        if (!type) return "an unknown exception";
        int status = 0;
        char* name = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
        std::string text = status == 0 && name ? name : type->name();
        std::free(name);
        return text;
    }
}

void CsoundEngine::stopAfterException() {
    display("Csound stopped: " + currentExceptionText());
    hasFailed = true;
    performanceEnded = true;
    // The exception left Csound wherever it was, possibly holding its lock.
    destroyable = false;
}

std::string CsoundEngine::getEngineName() {
    return "Csound";
}

// The headline, and below it Csound's first error when it printed one, naming the script's
// file (from path, when there is one) where Csound names the text it was given.
static std::string withFirstError(const std::string& headline, const std::string& errorText,
                                  const std::string& path, const std::string& script) {
    std::string error = withLineOfError(firstCsoundError(errorText), script);
    if (error.empty()) return headline;
    static const std::string unnamed = "*string*";
    std::string name = norvo::string::printable(norvo::string::filename(path));
    size_t at = error.find(unnamed);
    if (!name.empty() && at != std::string::npos) error.replace(at, unnamed.size(), name);
    return headline + "\n" + error;
}

// Whether the text sets the control rate (a line "kr = ..."), which a sample rate of the
// host's would no longer fit.
static bool setsControlRate(const std::string& script) {
    size_t line = 0;
    while (line < script.size()) {
        size_t start = script.find_first_not_of(" \t", line);
        if (start != std::string::npos && script.compare(start, 2, "kr") == 0) {
            size_t after = script.find_first_not_of(" \t", start + 2);
            if (after != std::string::npos && script[after] == '=') return true;
        }
        size_t end = script.find('\n', line);
        if (end == std::string::npos) break;
        line = end + 1;
    }
    return false;
}

// The period that the script has at its own rates, or 0 when it does not compile: learnt from
// an instance of its own that compiles it and is never started.
static int ownKsmps(const std::string& script, const std::vector<std::string>& searchOptions) {
    Csound scratch;
    scratch.SetMessageCallback(dropMessage);
    scratch.SetOption("-n");
    scratch.SetOption("-d");
    scratch.SetHostImplementedAudioIO(1, 0);
    for (const std::string& option : searchOptions)
        scratch.SetOption(option.c_str());
    return scratch.CompileCsdText(script.c_str()) == 0 ? scratch.GetKsmps() : 0;
}

// The channel name that text starts with (in1..in6, out1..out6, k1..k6, s1..s6) followed by
// a quote, or 0; its length otherwise.
static size_t quotedChannelName(const char* text, size_t length) {
    for (const char* prefix : {"in", "out", "k", "s"}) {
        size_t n = std::strlen(prefix);
        if (length > n + 1 && std::strncmp(text, prefix, n) == 0 && text[n] >= '1' &&
            text[n] <= '0' + ROW_COUNT && text[n + 1] == '"')
            return n + 1;
    }
    return 0;
}

static std::vector<CsoundEngine::ChannelLine> linesNamingChannels(const std::string& script) {
    std::vector<CsoundEngine::ChannelLine> lines;
    int line = 1;
    for (size_t i = 0; i < script.size(); ++i) {
        if (script[i] == '\n') ++line;
        if (script[i] != '"' || (!lines.empty() && lines.back().line == line)) continue;
        size_t length = quotedChannelName(script.data() + i + 1, script.size() - i - 1);
        if (!length) continue;
        CsoundEngine::ChannelLine found{line, {}};
        std::memcpy(found.name, script.data() + i + 1, length);
        lines.push_back(found);
    }
    return lines;
}

bool CsoundEngine::run(const std::string& path, const std::string& script) {
    callingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    try {
        startScript(path, script);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        stopAfterException();
    }
    return true;
}

void CsoundEngine::startScript(const std::string& path, const std::string& script) {
    keepPluginLibrariesLoaded();
    csound.reset(new Csound());
    // No sound file and no graph displays: the host plays the outputs.
    csound->SetOption("-n");
    csound->SetOption("-d");
    csound->SetHostData(this);
    csound->SetMessageCallback(messageCallback);
    csound->SetHostImplementedAudioIO(1, 0);
    searchScriptFolder(path);
    std::string refused = refusedCsoundOption(script);
    std::string compileError, startError;
    int compileResult = 0, startResult = 0;
    std::string rateMessage;
    std::vector<std::string> channelWarnings;
    if (refused.empty()) {
        std::string text =
            onOneThreadUnlessAllowed(playAtHostRate(path, script, rateMessage), rateMessage);
        collectingErrors = true;
        compileResult = csound->CompileCsdText(text.c_str());
        compileError.swap(errorText);
        // A script's own --port=N would open a UDP server on every interface that compiles
        // any orchestra code sent to it; set after the script's options so that it wins.
        csound->SetOption("--port=0");
        if (compileResult == 0) {
            makeChannelNames();
            channelLines = linesNamingChannels(script);
            ChannelFindings findings = checkChannels(script);
            channelNotes = std::move(findings.notes);
            channelWarnings = std::move(findings.warnings);
            // Before the header's code runs, which the start does, and every i-time pass.
            writeControlsAtStart(getProcessBlock(), script);
        }
        startResult = csound->Start();
        startError.swap(errorText);
        collectingErrors = false;
        // The header's code has run: its errors are the script's own.
        sorter.finish();
        reportErrors();
        flushLines();
    }
    if (knobNames.empty()) makeChannelNames();
    if (!refused.empty()) {
        display(refused);
        return;
    }
    if (compileResult != 0) {
        display(withFirstError("Csound could not compile", compileError, path, script));
        return;
    }
    // A MIDI device or file that cannot be opened fails the start; performing then would
    // call a MIDI reader that Csound never set.
    if (startResult != 0) {
        display(withFirstError("Csound could not start", startError, path, script));
        return;
    }
    if (!acceptPeriod()) return;
    std::string labelWarning;
    takeLabels(getProcessBlock(), script, labelWarning);
    coverMissingChannels();
    exitJumpArmedFlag = exitJumpFlag(csound->GetCsound());
    // Csound counts its channels from the first it makes (a knob's, usually, before the start).
    channelTally = channelCounter(csound->GetCsound());
    if (!channelTally) channelTally = &NO_CHANNELS;
    setBufferSize(ksmps);
    setFrameDivider(1);
    // What the start has to say, shown (and logged) once.
    channelWarnings.push_back(labelWarning);
    for (const std::string& warning : channelWarnings)
        if (!warning.empty()) rateMessage += (rateMessage.empty() ? "" : "\n") + warning;
    if (!rateMessage.empty() && !showingError) display(rateMessage);
    hasFailed = false;
}

std::string CsoundEngine::playAtHostRate(const std::string& path, const std::string& script,
                                         std::string& message) {
    float rate = getProcessBlock()->sampleRate;
    if (!(rate > 0.f) || rate > 1e7f) return script;
    // The script's own rate options would win over the host's, as on Csound's command line.
    std::vector<std::string> removed;
    std::string text = withoutRateOptions(script, removed);
    std::string hertz = std::to_string(std::lround(rate));
    if (!removed.empty())
        message =
            norvo::string::f(RATE_OPTION_OVERRIDDEN_MESSAGE, removed[0].c_str(), hertz.c_str());
    // A script written for 44.1 kHz then plays in tune at 48 kHz, with the period it names.
    csound->SetOption(("--sample-rate=" + hertz).c_str());
    // Its own kr would no longer divide the rate: the period it had at its own rates decides.
    if (!setsControlRate(script) && removed.empty()) return text;
    int scriptKsmps = ownKsmps(script, searchFolderOptions(path));
    if (scriptKsmps > 0) csound->SetOption(("--ksmps=" + std::to_string(scriptKsmps)).c_str());
    return text;
}

// Whether this process may still start one Csound instance with worker threads.
static std::atomic<bool> threadedStartAllowed{false};

void CsoundEngine::allowOneThreadedStart() {
    threadedStartAllowed.store(true);
}

std::string CsoundEngine::onOneThreadUnlessAllowed(const std::string& text, std::string& message) {
    std::vector<std::string> removed;
    std::string oneThread = withoutThreadOptions(text, removed);
    if (removed.empty() || threadedStartAllowed.exchange(false)) return text;
    std::string why = norvo::string::f(THREADS_NOT_USED_MESSAGE, removed[0].c_str());
    message = message.empty() ? why : message + "\n" + why;
    return oneThread;
}

// Whether the script declares the channel name as an audio or string channel (chn_a "k5"),
// which an instrument may do only in its first period: a control channel of that name made
// before then would fail the instrument.
static bool declaresAnotherKind(const std::string& script, const std::string& name) {
    const std::string quoted = "\"" + name + "\"";
    for (size_t at = script.find(quoted); at != std::string::npos;
         at = script.find(quoted, at + 1)) {
        size_t end = script.find_last_not_of(" \t", at == 0 ? 0 : at - 1);
        if (end == std::string::npos || end < 4) continue;
        std::string opcode = script.substr(end - 4, 5);
        if (opcode == "chn_a" || opcode == "chn_S") return true;
    }
    return false;
}

void CsoundEngine::writeControlsAtStart(const ProcessBlock* block, const std::string& script) {
    // Before the first period, so that the script's first i-time code reads the panel.
    for (int j = 0; j < ROW_COUNT; ++j) {
        if (!declaresAnotherKind(script, knobNames[j]))
            csound->SetControlChannel(knobNames[j].c_str(), knobValue(j, block->knobs[j]));
        if (!declaresAnotherKind(script, switchNames[j]))
            csound->SetControlChannel(switchNames[j].c_str(), SWITCH_LEVELS[block->switches[j]]);
    }
}

void CsoundEngine::takeLabels(const ProcessBlock* block, const std::string& script,
                              std::string& warning) {
    readCsoundLabels(csound->GetCsound(), labels, warning);
    // Mapped anew from here on.
    std::memset(mappedPosition, 0xff, sizeof mappedPosition);
    writeControlsAtStart(block, script);
}

inline double CsoundEngine::knobValue(int j, float position) {
    // Equal bits are an equal position; a NaN never is, and maps to NaN.
    if (__builtin_expect(std::memcmp(&mappedPosition[j], &position, sizeof position) != 0, 0)) {
        mappedPosition[j] = position;
        mappedValue[j] = knobChannelValue(labels.knobRanges[j], position);
    }
    return mappedValue[j];
}

void CsoundEngine::makeChannelNames() {
    for (int n = 1; n <= ROW_COUNT; ++n) {
        std::string row = std::to_string(n);
        inputNames.push_back("in" + row);
        outputNames.push_back("out" + row);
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

// The rate at which the script made the channel name, and the channel's value or samples;
// UNUSED, without making it, while the script has not made it.
static CsoundEngine::JackRate jackChannel(CSOUND* instance, const std::string& name, int direction,
                                          double** channel) {
    using Rate = CsoundEngine::JackRate;
    *channel = nullptr;
    if (csoundGetChannelDatasize(instance, name.c_str()) <= 0) return Rate::UNUSED;
    if ((*channel = channelPointer(instance, name, CSOUND_AUDIO_CHANNEL | direction)))
        return Rate::AUDIO;
    if ((*channel = channelPointer(instance, name, CSOUND_CONTROL_CHANNEL | direction)))
        return Rate::CONTROL;
    // A string or spectral channel: the row stays silent.
    return Rate::OTHER;
}

void CsoundEngine::findJackChannels() {
    CSOUND* instance = csound->GetCsound();
    if (channelTally == &NO_CHANNELS && channelCounter(instance))
        channelTally = channelCounter(instance);
    channelsSeen = channelCount(instance);
    bool all = true;
    for (int j = 0; j < ROW_COUNT; ++j) {
        double* channel = nullptr;
        if (inputRates[j] == JackRate::UNUSED) {
            inputRates[j] = jackChannel(instance, inputNames[j], CSOUND_INPUT_CHANNEL, &channel);
            if (inputRates[j] == JackRate::AUDIO) {
                inputChannels[j] = channel;
                audioInputRows |= 1u << j;
            }
            if (inputRates[j] == JackRate::CONTROL) {
                controlInputs[j] = channel;
                controlInputRows |= 1u << j;
            }
        }
        if (outputRates[j] == JackRate::UNUSED) {
            outputRates[j] = jackChannel(instance, outputNames[j], CSOUND_OUTPUT_CHANNEL, &channel);
            if (outputRates[j] == JackRate::AUDIO) {
                outputChannels[j] = channel;
                audioOutputRows |= 1u << j;
            }
            if (outputRates[j] == JackRate::CONTROL) {
                controlOutputs[j] = channel;
                controlOutputRows |= 1u << j;
            }
        }
        all = all && inputRates[j] != JackRate::UNUSED && outputRates[j] != JackRate::UNUSED;
    }
    jackChannelsFound = all;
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
    for (int j = 0; j < ROW_COUNT; ++j) {
        knobChannels[j] = input(knobNames[j]);
        switchChannels[j] = input(switchNames[j]);
    }
    for (int j = 0; j < 3 * ROW_COUNT; ++j) {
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
        return false;
    }
    double level = csound->Get0dBFS();
    // Csound accepts a 0dbfs of 0, which would turn every output into an infinity or NaN.
    if (!(level > 0.0) || !std::isfinite(level)) {
        display(norvo::string::f(ZERO_DBFS_NOT_POSITIVE_MESSAGE, level));
        return false;
    }
    // Stored scripts rely on the truncation from 1 up; below 1 it would give 0, so the outputs
    // are divided by the exact level there and full scale still maps to 1.
    zeroDbfs = level >= INT_MAX ? INT_MAX : level >= 1.0 ? int(level) : 0;
    outputScale = 1.0 / (zeroDbfs >= 1 ? double(zeroDbfs) : level);
    return true;
}

bool CsoundEngine::process() {
    ProcessBlock* block = getProcessBlock();
    if (!csound || hasFailed) return true;
    callingThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    // Once the score has ended or Csound stopped, the block keeps the last period.
    // Never called again then, since every further call prints "Score finished" once more,
    // which the audio thread would allocate for on every period.
    if (performanceEnded) return true;
    // The period that the start performed ahead plays from the step that completes the first
    // block, which only hands that block over.
    if (__builtin_expect(firstPeriod != FirstPeriod::PLAYED, 0) &&
        firstPeriod == FirstPeriod::WAITING) {
        playFirstPeriod(block);
        return true;
    }
    int performed = 0;
    try {
        // Armed in the frame of this period's csoundPerformKsmps, on whichever thread it runs.
        *exitJumpArmedFlag = 0;
        sorter.forget();
        performed = csound->PerformKsmps();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        stopAfterException();
        holdLastFrame(block);
        firstPeriod = FirstPeriod::PLAYED;
        return true;
    }
    if (__builtin_expect(workerMessage.mayHold(), 0)) showWorkerMessage();
    sorter.finish();
    if (__builtin_expect(sorter.holdsError(), 0)) reportErrors();
    // A print without a line break ends with its period, as it would on Csound's terminal.
    flushLines();
    if (performed != 0) {
        firstPeriod = FirstPeriod::PLAYED;
        performanceEnded = true;
        if (performed & CSOUND_EXITJMP_SUCCESS) endedByCsound(performed);
        holdLastFrame(block);
        return true;
    }
    // Where the named channel calls would first reach the control channels: a channel that a
    // script's instrument declares in its first period as another kind is then skipped, and
    // one that no script declared is made now. Csound allocates for those, once.
    if (__builtin_expect(!controlChannelsFound, 0)) findControlChannels();
    // A script makes the jacks' channels as its instruments first use them.
    if (!jackChannelsFound && *channelTally != channelsSeen) findJackChannels();
    if (ksmps == 1)
        exchangeFrame(block);
    else
        exchangeSamples(block);
    if (controlInputRows | controlOutputRows) exchangeControlRows(block);
    // The script sees these from the next period on.
    for (int j = 0; j < ROW_COUNT; ++j) {
        *knobChannels[j] = knobValue(j, block->knobs[j]);
        *switchChannels[j] = SWITCH_LEVELS[block->switches[j]];
    }
    updateLights(block);
    if (__builtin_expect(firstPeriod == FirstPeriod::NOT_YET, 0)) keepFirstPeriod(block);
    return true;
}

void CsoundEngine::keepFirstPeriod(ProcessBlock* block) {
    // Until the first block is in, the module plays the zeros that the block holds, and the
    // lights stay dark; this period's outputs and lights wait here for that step.
    for (int j = 0; j < ROW_COUNT; ++j) {
        std::copy(block->outputs[j], block->outputs[j] + ksmps, &firstOutputs[size_t(j * ksmps)]);
        std::fill(block->outputs[j], block->outputs[j] + ksmps, 0.f);
    }
    std::memcpy(firstLights, block->lights, sizeof firstLights);
    std::memcpy(firstSwitchLights, block->switchLights, sizeof firstSwitchLights);
    std::memset(block->lights, 0, sizeof block->lights);
    std::memset(block->switchLights, 0, sizeof block->switchLights);
    firstPeriod = FirstPeriod::WAITING;
}

void CsoundEngine::playFirstPeriod(ProcessBlock* block) {
    firstPeriod = FirstPeriod::PLAYED;
    for (int j = 0; j < ROW_COUNT; ++j)
        std::copy(&firstOutputs[size_t(j * ksmps)], &firstOutputs[size_t((j + 1) * ksmps)],
                  block->outputs[j]);
    std::memcpy(block->lights, firstLights, sizeof firstLights);
    std::memcpy(block->switchLights, firstSwitchLights, sizeof firstSwitchLights);
    // The first block's inputs and the panel reach the script's next period, as any block's do.
    widenRows(inputChannels, block->inputs, audioInputRows, ksmps);
    for (unsigned rows = controlInputRows; rows; rows &= rows - 1) {
        int j = __builtin_ctz(rows);
        *controlInputs[j] = block->inputs[j][0];
    }
    for (int j = 0; j < ROW_COUNT; ++j) {
        *knobChannels[j] = knobValue(j, block->knobs[j]);
        *switchChannels[j] = SWITCH_LEVELS[block->switches[j]];
    }
}

inline void CsoundEngine::exchangeFrame(ProcessBlock* block) {
    // Written out, every row: the loops of widenRows and takeRows would cost more than the
    // frame, over 1 % of it (docs/performance.md, section 9). Most scripts read no input at
    // audio rate; the other rows' buffers are written and never read, or read as silence.
    if (audioInputRows != 0) {
#pragma GCC unroll 6
        for (int j = 0; j < ROW_COUNT; ++j)
            inputChannels[j][0] = block->inputs[j][0];
    }
#pragma GCC unroll 6
    for (int j = 0; j < ROW_COUNT; ++j) {
        block->outputs[j][0] = float(outputChannels[j][0] * outputScale);
        outputChannels[j][0] = 0.0;
    }
}

void CsoundEngine::exchangeSamples(ProcessBlock* block) {
    // Only the rows that the script made audio channels: an input of any other row would be
    // written and never read, and an output would copy the zeros that the block already holds
    // there (its outputs were cleared before run, and only the control-rate rows write them).
    widenRows(inputChannels, block->inputs, audioInputRows, ksmps);
    takeRows(block->outputs, outputChannels, outputScale, audioOutputRows, ksmps);
}

void CsoundEngine::holdLastFrame(ProcessBlock* block) {
    // The block is played frame by frame after the end as well; a period played over and over
    // would be a tone of its own.
    if (ksmps < 1 || ksmps > BUFFER_CAPACITY) return;
    for (int j = 0; j < ROW_COUNT; ++j)
        std::fill(block->outputs[j], block->outputs[j] + ksmps, block->outputs[j][ksmps - 1]);
}

void CsoundEngine::showWorkerMessage() {
    char text[MESSAGE_BUFFER_BYTES];
    if (__builtin_expect(workerMessage.take(text), 0) && !showingError)
        displayOnly(text, std::strlen(text));
}

void CsoundEngine::coverMissingChannels() {
    // Written and never read, and read as silence: the same as skipping the row, since the
    // block's outputs were cleared before run and nothing else writes them.
    size_t period = size_t(ksmps > 1 ? ksmps : 1);
    firstOutputs.assign(period * ROW_COUNT, 0.f);
    unusedSamples.assign(period, 0.0);
    silentSamples.assign(period, 0.0);
    for (int j = 0; j < ROW_COUNT; ++j) {
        inputChannels[j] = unusedSamples.data();
        outputChannels[j] = silentSamples.data();
    }
}

void CsoundEngine::exchangeControlRows(ProcessBlock* block) {
    // As downsamp reads a period: its first frame.
    for (unsigned rows = controlInputRows; rows; rows &= rows - 1) {
        int j = __builtin_ctz(rows);
        *controlInputs[j] = block->inputs[j][0];
    }
    // A control-rate output holds its value over the period.
    for (unsigned rows = controlOutputRows; rows; rows &= rows - 1) {
        int j = __builtin_ctz(rows);
        float value = float(*controlOutputs[j] * outputScale);
        std::fill(block->outputs[j], block->outputs[j] + ksmps, value);
    }
}

void CsoundEngine::updateLights(ProcessBlock* block) {
    // Written out per colour and row: this runs every period, once a frame at ksmps 1, where
    // the loop's own steps cost more than 1 % of a frame (docs/performance.md, section 9).
#pragma GCC unroll 6
    for (int r = 0; r < ROW_COUNT; ++r) {
        const double* const* light = &lightChannels[3 * r];
        const double* const* switchLight = &switchLightChannels[3 * r];
        block->lights[r][0] = float(*light[0]);
        block->lights[r][1] = float(*light[1]);
        block->lights[r][2] = float(*light[2]);
        block->switchLights[r][0] = float(*switchLight[0]);
        block->switchLights[r][1] = float(*switchLight[1]);
        block->switchLights[r][2] = float(*switchLight[2]);
    }
}

// The line that Csound's error names ("line 12"), or 0.
static int errorLine(const char* error) {
    const char* at = std::strstr(error, " line ");
    return at ? std::atoi(at + 6) : 0;
}

void CsoundEngine::nameChannelOfError(char* text) {
    bool incompatible = std::strstr(text, "incompatible type");
    if (!incompatible && !std::strstr(text, "not initialised")) return;
    int line = errorLine(text);
    for (const ChannelNote& note : channelNotes) {
        if (note.line != line) continue;
        size_t length = std::strlen(text);
        std::snprintf(text + length, MESSAGE_BUFFER_BYTES - length, " (%s)", note.text.c_str());
        return;
    }
    if (!incompatible) return;
    for (const ChannelLine& named : channelLines) {
        if (named.line != line) continue;
        size_t length = std::strlen(text);
        std::snprintf(text + length, MESSAGE_BUFFER_BYTES - length,
                      " (the script uses channel %s at two rates)", named.name);
        return;
    }
}

void CsoundEngine::raiseError(const char* text) {
    // What came before the error goes to the log before it.
    flushLines();
    reportError(text);
    messageLines(MESSAGE_ERROR, text, std::strlen(text));
    displayOnly(text, std::strlen(text));
    showingError = true;
}

void CsoundEngine::reportErrors() {
    size_t lost = sorter.takeErrors([this](const char* error, size_t length, uint8_t) {
        char text[MESSAGE_BUFFER_BYTES];
        std::memcpy(text, error, length + 1);
        nameChannelOfError(text);
        raiseError(text);
    });
    countLostErrors(lost);
}

// What an exitnow without a value returns from the period it ends.
static const int PLAIN_EXIT = CSOUND_EXITJMP_SUCCESS;
static const std::string SCRIPT_ENDED_MESSAGE = "Csound ended the script";

void CsoundEngine::endedByCsound(int performed) {
    // Csound jumped out of the period with its lock still held by this thread, which would
    // keep it for good. The instance is still left behind: Csound's cleanup of a period left
    // midway can crash in an opcode's own (hdf5read's, when its file is missing).
    releaseLockAfterExitJump(csound->GetCsound());
    destroyable = false;
    const char* reason = sorter.lastError();
    if (performed == PLAIN_EXIT || !*reason) {
        display(SCRIPT_ENDED_MESSAGE);
        return;
    }
    // A fatal error: Csound printed why just before it gave up.
    char text[MESSAGE_BUFFER_BYTES];
    std::snprintf(text, sizeof text, "%s: %.4000s", SCRIPT_ENDED_MESSAGE.c_str(), reason);
    raiseError(text);
}

void CsoundEngine::deliverLine(const char* text, size_t length, uint8_t kind) {
    if (kind == MESSAGE_SHOWN && isHeaderOnlyWarning(text)) kind = MESSAGE_CHATTER;
    messageLines(kind, text, length);
    if (kind == MESSAGE_SHOWN && !showingError) displayOnly(text, length);
}

void CsoundEngine::flushLines() {
    lines.flush(
        [this](const char* text, size_t length, uint8_t kind) { deliverLine(text, length, kind); });
}

void CsoundEngine::receive(int attr, const char* text) {
    // The parser gives the line of some errors in a plain message of its own ("Line: 9").
    if (collectingErrors &&
        ((attr & CSOUNDMSG_TYPE_MASK) == CSOUNDMSG_ERROR || std::strncmp(text, "Line: ", 6) == 0))
        errorText += text;
    CsoundMessageSorter::Verdict verdict = sorter.sort(attr, text);
    reportErrors();
    // The pieces of an error reach the log joined, as the error.
    if (verdict == CsoundMessageSorter::ERROR_PIECE) return;
    uint8_t kind = verdict == CsoundMessageSorter::SHOWN ? MESSAGE_SHOWN : MESSAGE_CHATTER;
    // The display shows whole lines: a warning comes as "WARNING: ", its text and "\n".
    lines.add(kind, text, [this](const char* whole, size_t length, uint8_t wholeKind) {
        deliverLine(whole, length, wholeKind);
    });
}

void CsoundEngine::receiveFromWorker(int attr, const char* text) {
    // As the sorter has it; the sorter itself belongs to the engine's thread.
    uint8_t kind = CsoundMessageSorter::isShown(attr, text) ? MESSAGE_SHOWN : MESSAGE_CHATTER;
    while (workerLinesBusy.test_and_set(std::memory_order_acquire))
        std::this_thread::yield();
    workerLines.add(kind, text, [this](const char* whole, size_t length, uint8_t wholeKind) {
        messageLines(wholeKind, whole, length);
        // The script's voice only waits for the engine's thread to show it.
        if (wholeKind == MESSAGE_SHOWN) workerMessage.postText(whole, length);
    });
    workerLinesBusy.clear(std::memory_order_release);
}

void CsoundEngine::messageCallback(CSOUND* instance, int attr, const char* format, va_list args) {
    if (!format) return;
    CsoundEngine* engine = static_cast<CsoundEngine*>(csoundGetHostData(instance));
    if (!engine || !engine->host) return;
    char text[MESSAGE_BUFFER_BYTES];
    // Longer text is cut to its first 4095 bytes.
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    // The module's message may be written only by the thread that holds its lock, the one
    // inside the engine's call; a worker thread's message waits for that thread.
    if (std::this_thread::get_id() != engine->callingThread.load(std::memory_order_relaxed)) {
        engine->receiveFromWorker(attr, text);
        return;
    }
    engine->receive(attr, text);
}

// The helper program that runs one script's Csound engine apart from the host. The host starts
// it with the shared channel as a descriptor, then asks it to run a script and to perform one
// exchange after another; a crash or a hang here ends only this process.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <unistd.h>
#include <vector>

#include <norvo/log_sink.hpp>
#include <norvo/logger.hpp>
#include <norvo/string.hpp>

#include "CsoundEngine.hpp"
#include "EngineChannel.hpp"
#include "ScriptErrors.hpp"
#include "sandbox.hpp"

namespace {

// How long the helper looks for the next request before it sleeps while the host waits for
// each exchange (offline), where the next request comes within microseconds.
const long REQUEST_SPIN_US = 100;

const char* const USAGE =
    "usage: scriblet-csound-helper --channel-fd FD --parent PID\n"
    "\n"
    "Runs one Csound script for the Scriblet module, in a process of its own so that a\n"
    "script that crashes or hangs Csound ends only itself. The module starts this program;\n"
    "it is not meant to be run by hand. FD is the shared channel that the module made, PID\n"
    "the module's process, whose end ends this one.\n";

// Where an engine's words and block go while it runs here: the channel, for the host.
struct Helper : EngineHost {
    ChannelMapping mapping;
    EngineChannel* channel = nullptr;
    // The engine's block, which it steps on; the host's rows come in and go out through it.
    std::unique_ptr<ProcessBlock> block{new ProcessBlock};
    std::unique_ptr<CsoundEngine> engine;
    // The script's path, which what its start logs names, as in the host.
    std::string path;
    // The engine's latest words since they were last handed over, and its errors.
    std::string message;
    bool messageFresh = false;
    // The errors not yet handed over, oldest first, and those that found no room (in the
    // engine or in the channel), counted.
    std::vector<std::string> errors;
    uint32_t errorsLost = 0;
    // The lines of the engine's messages, from its thread and Csound's worker threads, until
    // the next exchange hands them over; and those that found no room, counted.
    typedef BoundedTextQueue<1024, ChannelMessageLine::BYTES> LineQueue;
    std::unique_ptr<LineQueue> lines{new LineQueue};
    uint32_t linesLost = 0;
    // Through the run and the first exchange, as a start in the host until its switch: what
    // the engine says meanwhile goes to the log as well.
    bool starting = false;
    int32_t frameDivider = 32;
    uint32_t handled = 0;
    // The engine has failed: it performs nothing from now on.
    bool failed = false;
    // The real-time priority that the exchange thread was last set to (0: ordinary), and
    // whether a refused change was logged already.
    int priority = 0;
    bool priorityRefusalLogged = false;
    // What the sandbox refused a confined script, as its messages showed it (from any of
    // Csound's threads): memory, or a file that it could not open.
    std::atomic<bool> memoryRefused{false};
    std::atomic<bool> fileRefused{false};

    ProcessBlock* engineBlock() override { return block.get(); }
    void engineDisplay(const char* text, size_t length, bool toLog) override;
    void engineReportError(const char* text) override;
    void engineSetFrameDivider(int32_t divider) override { frameDivider = divider; }
    void engineMessage(uint8_t kind, const char* text, size_t length) override;
    void engineCountErrors(size_t count) override { errorsLost += uint32_t(count); }
    bool engineStarting() const override { return starting; }
    void engineLog(const char* text) override;

    void serve();
    // Once, before the first request.
    void warmUp();
    void runScript();
    // Exchange n, counted from 0.
    void exchange(uint32_t n);
    void performPeriod(ExchangeControls& slot, int at, int ksmps, float* knobs);
    // Before the script compiles, for a script from a patch: false, with the reason shown,
    // when the sandbox could not be set up.
    bool confine();
    // After it started: names an opcode that the sandbox keeps from working.
    void sayWhatTheSandboxStops(const std::string& script);
    // A confined script's error shown with what the sandbox refused it, when it did.
    std::string withSandboxsRefusal(std::string message) const;
    void publishMessage(const std::string& text);
    void publishMessageAndErrors();
    void publishLines();
    // Before each request: the exchange thread to the priority that the host wants.
    void followWantedPriority();
};

// An engine that warms the process up: its block is its own, and its words go nowhere.
struct QuietHost : EngineHost {
    std::unique_ptr<ProcessBlock> block{new ProcessBlock};
    ProcessBlock* engineBlock() override { return block.get(); }
    void engineDisplay(const char*, size_t, bool) override {}
    void engineReportError(const char*) override {}
    void engineSetFrameDivider(int32_t) override {}
};

void forwardLogLine(EngineChannel* channel, int level, const char* file, int line,
                    const char* text) {
    // Called with the log's lock held, so one writer at a time.
    ChannelLogLine* slot = channel->log.claim();
    if (!slot) return;
    slot->level = level;
    slot->line = line;
    std::snprintf(slot->file, sizeof slot->file, "%s", file);
    slot->text.assign(text, std::strlen(text));
    channel->log.publish();
}

// Opcodes that start programs or use the network, which the kernel refuses a confined script;
// Csound reports that as a failure of their own or not at all, so the panel says why instead.
const char* const STOPPED_OPCODES[] = {"system_i",   "system",   "OSCsend",  "OSClisten", "OSCinit",
                                       "OSCraw",     "socksend", "sockrecv", "stsend",    "strecv",
                                       "remoteport", "insremot", "midremot", nullptr};

// Whose sandbox it is, as the panel says it: a patch's script's, or every script's.
bool everyScript(const EngineChannel* channel) {
    return channel->confined == EngineChannel::CONFINED_EVERY_SCRIPT;
}

std::string notAllowed(const EngineChannel* channel, const char* opcode) {
    return std::string("Csound: ") + opcode + " is not allowed " +
           (everyScript(channel) ? "in the sandbox that every script runs in"
                                 : "for a script from a patch");
}

// The stopped opcode that an error of Csound's names ("(opcode socksend.a)"), or null.
const char* stoppedOpcodeIn(const std::string& error) {
    size_t at = error.find("(opcode ");
    if (at == std::string::npos) return nullptr;
    size_t begin = at + 8;
    std::string named = error.substr(begin, error.find_first_of(".)", begin) - begin);
    for (const char* const* opcode = STOPPED_OPCODES; *opcode; ++opcode)
        if (named == *opcode) return *opcode;
    return nullptr;
}

// Where the comment or string that starts at text[at] ends (one past it), or at itself when
// none starts there.
size_t endOfCommentOrString(const std::string& text, size_t at) {
    size_t end = at;
    if (text[at] == ';' || text.compare(at, 2, "//") == 0) {
        end = text.find('\n', at);
    } else if (text.compare(at, 2, "/*") == 0) {
        end = text.find("*/", at + 2);
        if (end != std::string::npos) ++end;
    } else if (text[at] == '"') {
        for (end = at + 1; end < text.size() && text[end] != '"' && text[end] != '\n'; ++end)
            if (text[end] == '\\') ++end;
    } else {
        return at;
    }
    return end == std::string::npos ? text.size() : std::min(end + 1, text.size());
}

// The script's code alone: its comments (; and // to the line's end, /* to */) and its
// strings blanked, so that a word there is taken for no opcode.
std::string codeOf(std::string text) {
    for (size_t at = 0; at < text.size(); ++at) {
        size_t end = endOfCommentOrString(text, at);
        if (end == at) continue;
        std::fill(text.begin() + long(at), text.begin() + long(end), ' ');
        at = end - 1;
    }
    return text;
}

// Whether name stands in text as a word of its own, as an opcode does.
bool usesOpcode(const std::string& text, const char* name) {
    size_t length = std::strlen(name);
    auto wordCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        bool before = at > 0 && wordCharacter(text[at - 1]);
        bool after = at + length < text.size() && wordCharacter(text[at + length]);
        if (!before && !after) return true;
    }
    return false;
}

// Whether a line of Csound's says that a file could not be opened.
bool saysFileNotOpened(const char* text, size_t length) {
    std::string line(text, length);
    for (char& c : line)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (line.find("open") == std::string::npos) return false;
    for (const char* failure : {"error", "fail", "cannot", "could not", "unable"})
        if (line.find(failure) != std::string::npos) return true;
    return false;
}

bool startsWith(const std::string& text, const char* start) {
    return text.compare(0, std::strlen(start), start) == 0;
}

bool readScript(int fd, uint64_t bytes, std::string& script) {
    script.resize(bytes);
    size_t done = 0;
    while (done < bytes) {
        ssize_t got = ::pread(fd, &script[done], bytes - done, off_t(scriptOffset() + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

void Helper::engineMessage(uint8_t kind, const char* text, size_t length) {
    if (channel->confined) {
        // Csound's own words when an allocation fails.
        static const char OUT_OF_MEMORY[] = "memory allocate failure";
        if (length >= sizeof OUT_OF_MEMORY - 1 &&
            std::search(text, text + length, OUT_OF_MEMORY,
                        OUT_OF_MEMORY + sizeof OUT_OF_MEMORY - 1) != text + length)
            memoryRefused.store(true, std::memory_order_relaxed);
        if (saysFileNotOpened(text, length)) fileRefused.store(true, std::memory_order_relaxed);
    }
    lines->post(text, length, kind);
}

std::string Helper::withSandboxsRefusal(std::string shown) const {
    if (!startsWith(shown, "INIT ERROR") && !startsWith(shown, "PERF ERROR") &&
        !startsWith(shown, "Csound could not"))
        return shown;
    const char* sandbox = everyScript(channel) ? "\nThe sandbox that every script runs in"
                                               : "\nThe sandbox of a script from a patch";
    if (memoryRefused.load(std::memory_order_relaxed))
        shown += sandbox + std::string(" gives it at most ") +
                 std::to_string(SandboxRules().memoryBytes >> 30) + " GB of memory";
    else if (fileRefused.load(std::memory_order_relaxed))
        shown += sandbox +
                 std::string(" lets it read only its own folder and Csound's files, and write "
                             "only in ") +
                 norvo::string::printable(channel->writableFolder);
    return shown;
}

void Helper::engineDisplay(const char* text, size_t length, bool toLog) {
    message.assign(text, length);
    // An error of an opcode that the sandbox stopped says why instead of what failed; one that
    // the sandbox may have caused says what it refuses.
    if (channel->confined) {
        if (const char* opcode = stoppedOpcodeIn(message))
            message = notAllowed(channel, opcode);
        else
            message = withSandboxsRefusal(std::move(message));
    }
    messageFresh = true;
    if (starting && toLog) engineLog(message.c_str());
}

void Helper::engineReportError(const char* text) {
    errors.emplace_back(text ? text : "");
    if (channel->confined)
        if (const char* opcode = stoppedOpcodeIn(errors.back()))
            errors.back() = notAllowed(channel, opcode);
}

void Helper::engineLog(const char* text) {
    if (starting)
        norvo::logger::log(norvo::logger::DEBUG_LEVEL, "src/Scriblet.cpp", __LINE__,
                           "Script %s: %s", path.c_str(), text);
}

void Helper::publishMessage(const std::string& text) {
    // Odd while written, so that the host never takes half a message; the text's writes stay
    // after the odd number (the exchange's acquire half) and before the even one.
    uint32_t serial = channel->messageSerial.fetch_add(1, std::memory_order_acq_rel);
    channel->message.assign(text.data(), text.size());
    channel->messageSerial.store(serial + 2, std::memory_order_release);
}

void Helper::publishMessageAndErrors() {
    if (messageFresh) publishMessage(message);
    messageFresh = false;
    for (const std::string& error : errors) {
        // A host that has not taken the errors yet gets the newest ones as a count only, so
        // that its count is whole however long it takes.
        ChannelError* slot = channel->errors.claim();
        if (!slot) {
            ++errorsLost;
            continue;
        }
        slot->assign(error.c_str(), std::strlen(error.c_str()));
        channel->errors.publish();
    }
    errors.clear();
    channel->errorsLost.store(errorsLost, std::memory_order_release);
    publishLines();
}

void Helper::publishLines() {
    size_t dropped = lines->take([this](const char* text, size_t length, uint8_t kind) {
        ChannelMessageLine* line = channel->lines.claim();
        if (!line) {
            ++linesLost;
            return;
        }
        // An error of an opcode that the sandbox stopped says why, as the error does.
        const char* opcode = kind == MESSAGE_ERROR && channel->confined
                                 ? stoppedOpcodeIn(std::string(text, length))
                                 : nullptr;
        if (opcode) {
            std::string why = notAllowed(channel, opcode);
            line->assign(why.data(), why.size(), kind);
        } else {
            line->assign(text, length, kind);
        }
        channel->lines.publish();
    });
    linesLost += uint32_t(dropped);
    channel->linesLost.store(linesLost, std::memory_order_release);
}

void Helper::runScript() {
    channel->path[sizeof channel->path - 1] = '\0';
    path = channel->path;
    std::string script;
    starting = true;
    ExchangeControls& start = channel->atStart;
    if (!readScript(mapping.fd, channel->scriptBytes, script)) {
        const char* unreadable = "Csound's process could not read the script";
        engineDisplay(unreadable, std::strlen(unreadable), false);
        start.failed = 1;
        publishMessageAndErrors();
        return;
    }
    if (channel->confined && !confine()) {
        start.failed = 1;
        publishMessageAndErrors();
        return;
    }
    ProcessBlock* b = block.get();
    resetProcessBlock(b);
    b->sampleRate = start.sampleRate;
    b->sampleTime = start.sampleTime;
    for (int j = 0; j < ROW_COUNT; ++j) {
        b->knobs[j] = start.knobs[j];
        b->switches[j] = start.switches[j] != 0;
    }
    engine.reset(new CsoundEngine);
    engine->host = this;
    bool kept = engine->run(path, script);
    channel->bufferSize = blockBufferSize(b);
    channel->frameDivider = frameDivider;
    if (const ScriptLabels* labels = engine->scriptLabels()) channel->labels = *labels;
    failed = !kept || engine->failed();
    start.failed = failed;
    if (channel->confined && !failed) sayWhatTheSandboxStops(script);
    publishMessageAndErrors();
}

bool Helper::confine() {
    channel->writableFolder[sizeof channel->writableFolder - 1] = '\0';
    SandboxRules rules;
    rules.readable = {"/usr", "/lib", "/lib64", "/etc/alternatives", "/sys/devices/system/cpu"};
    // The script's folder, for its #includes and sound files, unless the path that a patch
    // gave would open far more than that.
    std::string folder = norvo::string::directory(path), readable, why;
    const char* home = std::getenv("HOME");
    if (scriptFolderReadable(folder, home ? home : "", readable, why))
        rules.readable.push_back(readable);
    else
        norvo::logger::log(
            norvo::logger::INFO_LEVEL, "src/isolation/helper/scriblet-csound-helper.cpp", __LINE__,
            "Script %s: its folder is not readable in the sandbox: %s",
            norvo::string::printable(path).c_str(), norvo::string::printable(why).c_str());
    rules.writable = channel->writableFolder;
    // The priority below the host's audio thread as the script starts; the script can never
    // take more, nor can the helper follow the host above it.
    rules.realTimePriorityCeiling = std::max(0, int(channel->wantedPriority.load()));
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's runtime reserves terabytes of address space for its shadow memory.
    rules.memoryBytes = 0;
#endif
    std::string error;
    if (confineProcess(rules, error)) return true;
    std::string text = "Csound's sandbox could not be set up: " + error;
    engineDisplay(text.data(), text.size(), true);
    return false;
}

void Helper::sayWhatTheSandboxStops(const std::string& script) {
    std::string code = codeOf(script);
    for (const char* const* opcode = STOPPED_OPCODES; *opcode; ++opcode) {
        if (!usesOpcode(code, *opcode)) continue;
        std::string text = notAllowed(channel, *opcode);
        engineDisplay(text.data(), text.size(), true);
        return;
    }
}

void Helper::performPeriod(ExchangeControls& slot, int at, int ksmps, float* knobs) {
    ProcessBlock* b = block.get();
    b->sampleRate = slot.sampleRate;
    b->sampleTime = slot.sampleTime;
    uint8_t silentInputs = slot.silentInputs;
    for (int j = 0; j < ROW_COUNT; ++j) {
        if (silentInputs >> j & 1)
            std::fill(b->inputs[j], b->inputs[j] + ksmps, 0.f);
        else
            std::memcpy(b->inputs[j], channel->inputs[j] + at, sizeof(float) * size_t(ksmps));
        b->knobs[j] = knobs[j];
        b->switches[j] = slot.switches[j] != 0;
    }
    // The Csound engine's steps never fail: it reports a stop for good through failed().
    engine->process();
    uint8_t silentOutputs = 0;
    for (int j = 0; j < ROW_COUNT; ++j) {
        if (isSilentRow(b->outputs[j], ksmps))
            silentOutputs |= uint8_t(1u << j);
        else
            std::memcpy(channel->outputs[j] + at, b->outputs[j], sizeof(float) * size_t(ksmps));
        // A knob whose value the step changed moves, and the next period is given the moved
        // value.
        if (knobMoved(b->knobs[j], knobs[j])) {
            knobs[j] = b->knobs[j];
            slot.knobMoved[j] = 1;
            slot.movedKnobs[j] = b->knobs[j];
        }
    }
    slot.silentOutputs = silentOutputs;
}

void Helper::exchange(uint32_t n) {
    ExchangeControls& slot = channel->slots[n % uint32_t(std::max(1, channel->slotCount))];
    std::memset(slot.knobMoved, 0, sizeof slot.knobMoved);
    // A period not performed leaves its rows as they were, to be copied as they are.
    slot.silentOutputs = 0;
    slot.failed = failed;
    if (!engine || failed) {
        // The lines that the engine's end left.
        publishMessageAndErrors();
        return;
    }
    // An exchange is one period, performed only when it fits in its slot's frames.
    int ksmps = blockBufferSize(block.get());
    float knobs[ROW_COUNT];
    std::memcpy(knobs, slot.knobs, sizeof knobs);
    if (ksmps <= std::min(channel->frames, BUFFER_CAPACITY))
        performPeriod(slot, channel->slotFrames(n), ksmps, knobs);
    std::memcpy(slot.lights, block->lights, sizeof slot.lights);
    std::memcpy(slot.switchLights, block->switchLights, sizeof slot.switchLights);
    failed = engine->failed();
    slot.failed = failed;
    publishMessageAndErrors();
    // After the first exchange, as after the host's switch, the engine plays.
    starting = false;
}

void Helper::followWantedPriority() {
    int wanted = channel->wantedPriority.load(std::memory_order_relaxed);
    // A refusal leaves the thread as it was, which only costs the helper its place ahead of the
    // machine's other work.
    int result = followPriority(wanted, priority);
    if (result == 0 || priorityRefusalLogged) return;
    priorityRefusalLogged = true;
    norvo::logger::log(norvo::logger::INFO_LEVEL, "src/isolation/helper/scriblet-csound-helper.cpp",
                       __LINE__, "Csound's process stays at its priority (real-time %d asked): %s",
                       int(wanted), std::strerror(result));
}

void Helper::warmUp() {
    // A spare helper waits for its script anyway: a short script started and performed once
    // now makes the engine's own library keeper and brings in the code that every start
    // runs, so that the script's start costs what it costs in the host. Without worker
    // threads, so that a script's -j instance is still the first of its kind here.
    static const char* const SHORT_SCRIPT =
        "<CsoundSynthesizer><CsInstruments>\nsr = 48000\nksmps = 32\n0dbfs = 1\n"
        "instr 1\n  chnset oscili(0.1, 440), \"out1\"\nendin\n</CsInstruments>"
        "<CsScore>\ni1 0 1\n</CsScore></CsoundSynthesizer>\n";
    QuietHost quiet;
    std::unique_ptr<CsoundEngine> warmEngine(new CsoundEngine);
    warmEngine->host = &quiet;
    warmEngine->run("", SHORT_SCRIPT);
    warmEngine->process();
    warmEngine.reset();
}

void Helper::serve() {
    for (;;) {
        if (channel->quit.load(std::memory_order_acquire)) {
            engine.reset();
            return;
        }
        uint32_t request = channel->request.load(std::memory_order_acquire);
        if (request == handled) {
            // Woken by the host: at once offline, at the end of its buffer live. The kernel
            // ends this process with the host's.
            long spin = channel->hostWaits.load(std::memory_order_relaxed) ? REQUEST_SPIN_US : 0;
            spinThenSleepWhile(channel->request, handled, channel->helperSleeps, spin, -1);
            continue;
        }
        // One request at a time, each answered at once, so that the host can take the
        // outputs of one exchange while the next is computed.
        uint32_t next = handled + 1;
        // Exchanges only: a compile that takes seconds stays at the ordinary policy.
        if (next != EngineChannel::RUN_REQUEST) followWantedPriority();
        if (next == EngineChannel::RUN_REQUEST)
            runScript();
        else
            exchange(next - EngineChannel::RUN_REQUEST - 1);
        handled = next;
        raiseAndWake(channel->reply, handled, channel->hostSleeps);
    }
}

bool parseArguments(int argc, char** argv, int& fd, pid_t& parent) {
    fd = -1;
    parent = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--channel-fd") == 0)
            fd = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--parent") == 0)
            parent = pid_t(std::atoi(argv[i + 1]));
        else
            return false;
    }
    return fd >= 0 && parent > 0 && argc % 2 == 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    int fd;
    pid_t parent;
    if (!parseArguments(argc, argv, fd, parent)) {
        std::fputs(USAGE, stderr);
        return 2;
    }
    // Ends with the host's process, even while Csound loops for ever.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) return 0;
    // Whatever else the host left open is not ours.
    ::close_range(unsigned(fd) + 1, ~0U, 0);
    CsoundEngine::allowOneThreadedStart();
    Helper helper;
    if (!openChannel(fd, helper.mapping)) {
        std::fprintf(stderr, "scriblet-csound-helper: descriptor %d holds no channel\n", fd);
        return 2;
    }
    helper.channel = helper.mapping.channel;
    EngineChannel* channel = helper.channel;
    norvo::logger::setSink([channel](int level, const char* file, int line, const char* text) {
        forwardLogLine(channel, level, file, line, text);
    });
    // Loads Csound's opcode libraries now, before a script waits for them, and keeps them.
    static CSOUND* const warm = csoundCreate(nullptr);
    (void)warm;
    helper.warmUp();
    helper.serve();
    // Csound's own clean-up at exit has nothing left to do that the kernel does not.
    std::fflush(nullptr);
    ::_exit(0);
}

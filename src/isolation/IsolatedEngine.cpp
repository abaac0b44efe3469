// The engine adapter of a helper process: the start, the pipelined exchange of each engine
// step, and the watchdog that notices when the helper crashed or stopped answering.
#include "IsolatedEngine.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <norvo/engine.hpp>
#include <norvo/logger.hpp>
#include <norvo/string.hpp>

#include "CsoundEngine.hpp"
#include "HelperWakes.hpp"
#include "ScriptLog.hpp"

const char* const HELPER_HUNG_MESSAGE = "Csound stopped responding";
const char* const RESTART_ADVICE = "Save the script to start it again.";
const char* const HELPER_LATE_MESSAGE = "Csound was late";
const char* const HELPER_BROKE_MESSAGE = "Csound broke the exchange";
static const char* const START_GIVEN_UP_MESSAGE = "The script's start was given up: the host quits";

// How long an exchange may take before the helper counts as hung and is killed; a start's first
// period is held to it too.
static const int64_t EXCHANGE_LIMIT_MS = 1000;
// How long compiling and starting a script may take: much longer, since a large script
// compiles for seconds (tens under a sanitizer) and nothing plays meanwhile.
static const int64_t START_LIMIT_MS = 60000;
// How often the watchdog looks at the helper.
static const int WATCH_INTERVAL_MS = 20;
// How long a helper asked to quit may take to end before it is killed.
static const int QUIT_WAIT_MS = 200;
// How long the host looks for an offline reply before it sleeps: a period of a typical script
// takes a few microseconds.
static const long REPLY_SPIN_US = 50;
// The buffer assumed for a host that runs its audio without saying its buffer's size.
static const int ASSUMED_BUFFER_FRAMES = 256;

int plannedLagPeriods(int bufferFrames, int ksmps) {
    if (bufferFrames <= 0 || ksmps <= 0) return 0;
    return (bufferFrames + ksmps - 1) / ksmps;
}

int helperPriorityBelow(int audioPriority) {
    return audioPriority > 2 ? audioPriority - 2 : 0;
}

int watcherPriorityBelow(int audioPriority) {
    return audioPriority > 1 ? audioPriority - 1 : 0;
}

void followAudioThreadAsWatcher(int& applied) {
    followPriority(watcherPriorityBelow(norvo::engine::getAudioThreadPriority()), applied);
}

static int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

IsolatedEngine::~IsolatedEngine() {
    if (watchdog.joinable()) {
        uint64_t one = 1;
        ssize_t written = ::write(stopWatchdogFd, &one, sizeof one);
        (void)written;
        watchdog.join();
    }
    if (stopWatchdogFd >= 0) ::close(stopWatchdogFd);
    if (!helper) return;
    if (steppedLive) forgetWake(helper->channel(), true);
    if (helper->reaped) return;
    EngineChannel* channel = helper->channel();
    // The helper ends once it has done what it has; one that is stuck is killed.
    channel->quit.store(1, std::memory_order_seq_cst);
    raiseAndWake(channel->request, channel->request.load() + 1, channel->helperSleeps);
    helper->end(QUIT_WAIT_MS);
}

std::string IsolatedEngine::getEngineName() {
    return "Csound";
}

bool IsolatedEngine::failed() const {
    return hasFailed || state.load(std::memory_order_acquire) == HELPER_ENDED;
}

int IsolatedEngine::latencyFrames() const {
    return 2 * frames - 1 + lag * frames;
}

bool IsolatedEngine::done(uint32_t n) const {
    uint32_t number = EngineChannel::RUN_REQUEST + 1 + n;
    // Numbers only grow; the difference also holds across a wrap.
    return int32_t(helper->channel()->reply.load(std::memory_order_acquire) - number) >= 0;
}

bool IsolatedEngine::waitForReply(uint32_t number) {
    EngineChannel* channel = helper->channel();
    for (;;) {
        uint32_t seen = channel->reply.load(std::memory_order_acquire);
        if (int32_t(seen - number) >= 0) return true;
        if (state.load(std::memory_order_acquire) == HELPER_ENDED) return false;
        // The module is going away: the helper is ended, and the watchdog says so.
        if (host && host->engineAbandoned()) helper->kill();
        // A start that compiles for long never holds the host's exit.
        if (number == EngineChannel::RUN_REQUEST && norvo::engine::isQuitting() &&
            !givenUp.exchange(true, std::memory_order_acq_rel))
            helper->kill();
        // The watchdog wakes this sleep when the helper ends.
        spinThenSleepWhile(channel->reply, seen, channel->hostSleeps, REPLY_SPIN_US, 100000);
    }
}

bool IsolatedEngine::waitForExchange(uint32_t n) {
    return waitForReply(EngineChannel::RUN_REQUEST + 1 + n);
}

// Writes text with its terminating zero; false when it does not fit.
static bool copyText(char* to, size_t capacity, const std::string& text) {
    if (text.size() >= capacity) return false;
    std::memcpy(to, text.data(), text.size());
    to[text.size()] = '\0';
    return true;
}

// Writes the whole text at offset of the file.
static bool writeAll(int fd, const std::string& text, size_t offset) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t written =
            ::pwrite(fd, text.data() + done, text.size() - done, off_t(offset + done));
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        done += size_t(written);
    }
    return true;
}

// Makes folder and the folders above it that are missing.
static bool makeFolders(const std::string& folder) {
    for (size_t at = 1; at <= folder.size(); ++at) {
        if (at < folder.size() && folder[at] != '/') continue;
        std::string part = folder.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    return true;
}

bool IsolatedEngine::startHelper() {
    std::string error;
    helper = takeHelper(error);
    if (!helper) {
        display(error);
        return false;
    }
    stopWatchdogFd = ::eventfd(0, EFD_CLOEXEC);
    if (stopWatchdogFd < 0) {
        display(std::string("Csound's process could not be watched: eventfd: ") +
                std::strerror(errno));
        return false;
    }
    return true;
}

bool IsolatedEngine::handOverScript(const std::string& path, const std::string& script) {
    EngineChannel* channel = helper->channel();
    int fd = helper->mapping.fd;
    if (!copyText(channel->path, sizeof channel->path, path)) {
        display("The script's path is too long for Csound's process: " + path);
        return false;
    }
    if (::ftruncate(fd, off_t(scriptOffset() + script.size())) != 0 ||
        !writeAll(fd, script, scriptOffset())) {
        display(std::string("The script could not be handed to Csound's process: ") +
                std::strerror(errno));
        return false;
    }
    channel->scriptBytes = script.size();
    if (!confinedTo.empty()) {
        if (!makeFolders(confinedTo) ||
            !copyText(channel->writableFolder, sizeof channel->writableFolder, confinedTo)) {
            display("The sandbox's folder could not be made: " + confinedTo + ": " +
                    std::strerror(errno));
            return false;
        }
        channel->confined = everyScriptConfined() ? EngineChannel::CONFINED_EVERY_SCRIPT
                                                  : EngineChannel::CONFINED_FROM_PATCH;
    }
    // A confined helper keeps this as the most it may ever take (see the sandbox's limits).
    askForPriority();
    const ProcessBlock* block = getProcessBlock();
    channel->atStart.sampleRate = block->sampleRate;
    channel->atStart.sampleTime = block->sampleTime;
    for (int j = 0; j < ROW_COUNT; ++j) {
        channel->atStart.knobs[j] = block->knobs[j];
        channel->atStart.switches[j] = block->switches[j];
    }
    return true;
}

bool IsolatedEngine::run(const std::string& path, const std::string& script) {
    // The script's errors go to the module that owns the start from the watchdog's thread,
    // whichever record the engine belongs to meanwhile.
    errorSink = host ? host->engineMessageSink() : nullptr;
    scriptPath = path;
    if (!startHelper() || !handOverScript(path, script)) return true;
    startHelperWakers();
    EngineChannel* channel = helper->channel();
    try {
        watchdog = std::thread([this] { watch(); });
    } catch (const std::system_error& e) {
        display(std::string("Csound's process could not be watched: ") + e.what());
        return true;
    }
    raiseAndWake(channel->request, EngineChannel::RUN_REQUEST, channel->helperSleeps);
    if (!waitForReply(EngineChannel::RUN_REQUEST)) {
        showEnd();
        return true;
    }
    takeMessage();
    hasFailed = channel->atStart.failed != 0;
    if (hasFailed) {
        helper->startAnswered();
        return true;
    }
    // Copied before it is checked, so that a helper that writes on meanwhile changes nothing.
    std::memcpy(&labels, &channel->labels, sizeof labels);
    checkLabels(labels);
    frames = std::max(1, std::min(int(channel->bufferSize), BUFFER_CAPACITY));
    slotCount = std::min(EngineChannel::MAX_SLOTS, EngineChannel::RING_FRAMES / frames);
    // The exchanges on their way and the one handed over must fit in the ring.
    lag = norvo::engine::getAudioBufferFrames() > 0 ? liveLag() : 0;
    channel->frames = frames;
    channel->slotCount = slotCount;
    setBufferSize(frames);
    setFrameDivider(channel->frameDivider);
    return true;
}

std::pair<int, int> IsolatedEngine::watchdogScheduling() {
    sched_param param{};
    int policy = -1;
    if (!watchdog.joinable() || pthread_getschedparam(watchdog.native_handle(), &policy, &param))
        return {-1, -1};
    return {policy, param.sched_priority};
}

void IsolatedEngine::watch() {
    pollfd watched[2] = {{helper->pidfd, POLLIN, 0}, {stopWatchdogFd, POLLIN, 0}};
    uint32_t lastReply = 0;
    int64_t answeredMs = nowMs();
    int priority = 0;
    for (;;) {
        followAudioThreadAsWatcher(priority);
        int ready = ::poll(watched, 2, WATCH_INTERVAL_MS);
        drainRings();
        if (ready > 0 && (watched[1].revents & POLLIN)) break;
        if (broken.load(std::memory_order_acquire)) {
            helper->kill();
            int exitCode, signal;
            helper->reap(exitCode, signal);
            endMessage = std::string(HELPER_BROKE_MESSAGE) + ". " + RESTART_ADVICE;
        } else if (ready > 0 && (watched[0].revents & POLLIN)) {
            int exitCode, signal;
            helper->reap(exitCode, signal);
            endMessage = givenUp.load(std::memory_order_acquire)
                             ? std::string(START_GIVEN_UP_MESSAGE)
                             : describeHelperEnd(exitCode, signal) + ". " + RESTART_ADVICE;
        } else if (overdue(lastReply, answeredMs)) {
            helper->kill();
            int exitCode, signal;
            helper->reap(exitCode, signal);
            endMessage = std::string(HELPER_HUNG_MESSAGE) + ". " + RESTART_ADVICE;
        } else {
            continue;
        }
        // The panel says it too, and a run without a window prints the panel's message.
        norvo::logger::log(norvo::logger::INFO_LEVEL, "src/IsolatedEngine.cpp", __LINE__,
                           "Script %s: %s", scriptPath.c_str(), endMessage.c_str());
        state.store(HELPER_ENDED, std::memory_order_release);
        // A host thread waiting for a reply looks again.
        wakeAll(helper->channel()->reply);
        break;
    }
    drainRings();
}

bool IsolatedEngine::overdue(uint32_t& lastReply, int64_t& answeredMs) {
    EngineChannel* channel = helper->channel();
    uint32_t reply = channel->reply.load(std::memory_order_acquire);
    uint32_t request = channel->request.load(std::memory_order_acquire);
    int64_t now = nowMs();
    // Counted from the latest answer, or from the moment the helper had nothing to do.
    if (reply != lastReply || reply == request) {
        lastReply = reply;
        answeredMs = now;
        return false;
    }
    // Compiling and starting, which the starting thread waits for, may take long; a helper
    // that was stopped meanwhile will not answer at all.
    bool starting = reply < EngineChannel::RUN_REQUEST;
    if (starting && now - answeredMs > EXCHANGE_LIMIT_MS && !helper->canAnswer()) return true;
    return now - answeredMs > (starting ? START_LIMIT_MS : EXCHANGE_LIMIT_MS);
}

void IsolatedEngine::drainRings() {
    std::lock_guard<std::mutex> lock(drainMutex);
    EngineChannel* channel = helper->channel();
    int64_t lines = channel->log.pending(logTaken);
    if (lines < 0) {
        broken.store(true, std::memory_order_release);
        return;
    }
    for (int64_t n = 0; n < lines; ++n, ++logTaken) {
        const ChannelLogLine& line = channel->log.entry(logTaken);
        char file[sizeof line.file];
        std::memcpy(file, line.file, sizeof file);
        file[sizeof file - 1] = '\0';
        char text[decltype(line.text)::BYTES];
        size_t length;
        if (!takeText(line.text, text, length)) return;
        norvo::logger::log(line.level, file, line.line, "%s", text);
    }
    channel->log.release(logTaken);
    drainLines();
    drainErrors();
}

template <size_t Bytes>
bool IsolatedEngine::takeText(const TextSlot<Bytes>& slot, char* text, size_t& length) {
    // Read once: the helper may change it meanwhile.
    length = slot.length;
    // Nothing that a helper writes is taken on trust.
    if (length >= Bytes) {
        broken.store(true, std::memory_order_release);
        return false;
    }
    std::memcpy(text, slot.text, length);
    text[length] = '\0';
    return true;
}

void IsolatedEngine::drainLines() {
    EngineChannel* channel = helper->channel();
    int64_t count = channel->lines.pending(linesTaken);
    if (count < 0) {
        broken.store(true, std::memory_order_release);
        return;
    }
    std::string named = norvo::string::printable(scriptPath);
    for (int64_t n = 0; n < count; ++n, ++linesTaken) {
        const ChannelMessageLine& line = channel->lines.entry(linesTaken);
        uint32_t kind = line.tag;
        char text[ChannelMessageLine::BYTES];
        if (kind > MESSAGE_ERROR) {
            broken.store(true, std::memory_order_release);
            return;
        }
        size_t length;
        if (!takeText(line, text, length)) return;
        logScriptLine(named, text, length);
        if (kind != MESSAGE_CHATTER && errorSink)
            errorSink->engineMessage(uint8_t(kind | MESSAGE_LOGGED), text, length);
    }
    channel->lines.release(linesTaken);
    uint32_t lost = channel->linesLost.load(std::memory_order_acquire) - linesLostSeen;
    linesLostSeen += lost;
    logScriptLinesLost(named, lost);
}

void IsolatedEngine::drainErrors() {
    EngineChannel* channel = helper->channel();
    int64_t errors = channel->errors.pending(errorsTaken);
    if (errors < 0) {
        broken.store(true, std::memory_order_release);
        return;
    }
    for (int64_t n = 0; n < errors; ++n, ++errorsTaken) {
        char text[ChannelError::BYTES];
        size_t length;
        if (!takeText(channel->errors.entry(errorsTaken), text, length)) return;
        if (errorSink) errorSink->engineReportError(text);
    }
    channel->errors.release(errorsTaken);
    // Errors that the helper had no room for are counted all the same; a count that a helper
    // made up says no more than how many errors it claims.
    uint32_t lost = channel->errorsLost.load(std::memory_order_acquire) - errorsLostSeen;
    errorsLostSeen += lost;
    if (lost > 0 && errorSink) errorSink->engineCountErrors(lost);
}

void IsolatedEngine::deliverErrors() {
    if (!helper) return;
    std::lock_guard<std::mutex> lock(drainMutex);
    drainErrors();
}

void IsolatedEngine::displayUnlogged(const char* text) {
    if (host) host->engineDisplay(text, std::strlen(text), false);
}

void IsolatedEngine::takeMessage() {
    EngineChannel* channel = helper->channel();
    uint32_t serial = channel->messageSerial.load(std::memory_order_acquire);
    if (serial == messageSerialSeen || (serial & 1)) return;
    char text[EngineChannel::MESSAGE_BYTES];
    // A length that no helper would write is torn or made up: the text stops at its end.
    uint32_t length = std::min(channel->message.length, uint32_t(sizeof text - 1));
    std::memcpy(text, channel->message.text, length);
    text[length] = '\0';
    // Rewritten meanwhile: the newer one is taken next time.
    if (channel->messageSerial.load(std::memory_order_acquire) != serial) return;
    messageSerialSeen = serial;
    displayUnlogged(text);
}

void IsolatedEngine::showEnd() {
    if (endShown) return;
    endShown = true;
    hasFailed = true;
    silenceOutputs(getProcessBlock());
    display(state.load(std::memory_order_acquire) == HELPER_ENDED
                ? endMessage
                : std::string(HELPER_HUNG_MESSAGE) + ". " + RESTART_ADVICE);
}

void IsolatedEngine::silenceOutputs(ProcessBlock* block) {
    for (int j = 0; j < ROW_COUNT; ++j)
        std::fill(block->outputs[j], block->outputs[j] + frames, 0.f);
}

void IsolatedEngine::collect(ProcessBlock* block) {
    const EngineChannel* channel = helper->channel();
    const ExchangeControls& back = channel->slots[slotOf(collected)];
    int at = int(slotOf(collected)) * frames;
    // Read once: a helper that says a row is silent only silences its own output.
    uint8_t silent = back.silentOutputs;
    for (int j = 0; j < ROW_COUNT; ++j) {
        if (silent >> j & 1)
            std::fill(block->outputs[j], block->outputs[j] + frames, 0.f);
        else
            std::memcpy(block->outputs[j], channel->outputs[j] + at,
                        sizeof(float) * size_t(frames));
        if (back.knobMoved[j]) block->knobs[j] = back.movedKnobs[j];
    }
    std::memcpy(block->lights, back.lights, sizeof block->lights);
    std::memcpy(block->switchLights, back.switchLights, sizeof block->switchLights);
    ++collected;
}

void IsolatedEngine::post(const ProcessBlock* block, bool live) {
    EngineChannel* channel = helper->channel();
    // The slot still holds an exchange that the helper has not done when it is a whole ring
    // behind: these inputs are then lost, and the period that comes back for them is late.
    uint32_t ring = uint32_t(slotCount);
    if (posted < ring || done(posted - ring)) {
        ExchangeControls& given = channel->slots[slotOf(posted)];
        int at = int(slotOf(posted)) * frames;
        given.sampleRate = block->sampleRate;
        given.sampleTime = block->sampleTime;
        uint8_t silent = 0;
        for (int j = 0; j < ROW_COUNT; ++j) {
            if (isSilentRow(block->inputs[j], frames))
                silent |= uint8_t(1u << j);
            else
                std::memcpy(channel->inputs[j] + at, block->inputs[j],
                            sizeof(float) * size_t(frames));
            given.knobs[j] = block->knobs[j];
            given.switches[j] = block->switches[j];
        }
        given.silentInputs = silent;
    }
    askForPriority();
    ++posted;
    uint32_t number = EngineChannel::RUN_REQUEST + posted;
    if (!live) {
        raiseAndWake(channel->request, number, channel->helperSleeps);
        return;
    }
    // The helper is woken once, at the end of the host's buffer, for all that the buffer gave
    // it; the audio thread makes no other system call for it.
    raise(channel->request, number);
    uint64_t buffer = buffersEnded();
    if (wakeAskedInBuffer != buffer) {
        wakeAskedInBuffer = buffer;
        askForWake(channel);
    }
}

void IsolatedEngine::askForPriority() {
    int wanted = helperPriorityBelow(norvo::engine::getAudioThreadPriority());
    if (wanted == priorityAsked) return;
    priorityAsked = wanted;
    helper->channel()->wantedPriority.store(wanted, std::memory_order_relaxed);
}

int IsolatedEngine::liveLag() const {
    int buffer = norvo::engine::getAudioBufferFrames();
    // A host that runs its audio without saying its buffer gets its usual one.
    if (buffer <= 0) buffer = ASSUMED_BUFFER_FRAMES;
    return std::min(plannedLagPeriods(buffer, frames), slotCount - 2);
}

void IsolatedEngine::takeBackOldest(ProcessBlock* block, bool live) {
    // Offline, each exchange is waited for, so that a render loses none.
    if (!done(collected) && !live) waitForExchange(collected);
    if (state.load(std::memory_order_acquire) == HELPER_ENDED) {
        showEnd();
        return;
    }
    if (!done(collected)) {
        // Not back in time: this period is silence, and the latency stays as it is.
        late.fetch_add(1, std::memory_order_relaxed);
        silenceOutputs(block);
        ++collected;
        return;
    }
    // Before collect, which moves on to the next exchange.
    bool failedThere = helper->channel()->slots[slotOf(collected)].failed != 0;
    collect(block);
    takeMessage();
    if (failedThere) hasFailed = true;
}

void IsolatedEngine::firstStep(ProcessBlock* block) {
    // The first period, and those planned on their way, are performed now on the thread that
    // prepares the start, on the start's silent inputs: a script's first periods often cost
    // far more than the others (vco2 builds its tables at the first note), and the start waits
    // for them so that the first step that plays finds its period back.
    EngineChannel* channel = helper->channel();
    channel->hostWaits.store(1, std::memory_order_relaxed);
    for (int n = 0; n <= lag; ++n)
        post(block, false);
    bool answered = waitForExchange(posted - 1);
    helper->startAnswered();
    if (!answered) {
        showEnd();
        return;
    }
    takeBackOldest(block, false);
}

bool IsolatedEngine::process() {
    ProcessBlock* block = getProcessBlock();
    if (endShown) return true;
    if (state.load(std::memory_order_acquire) == HELPER_ENDED) {
        showEnd();
        return true;
    }
    if (hasFailed) return true;
    if (broken.load(std::memory_order_relaxed)) {
        silenceOutputs(block);
        return true;
    }
    if (posted == 0) {
        firstStep(block);
        return true;
    }
    bool live = norvo::engine::isAudioRunning();
    if (live && !steppedLive) {
        steppedLive = true;
        helper->channel()->hostWaits.store(0, std::memory_order_relaxed);
        // Started before the host planned a live buffer: the latency grows once, to what a
        // live start plans, with silence meanwhile.
        lag = std::max(lag, liveLag());
    }
    post(block, live);
    if (posted - collected <= uint32_t(lag)) {
        silenceOutputs(block);
        return true;
    }
    takeBackOldest(block, live);
    return true;
}

// The engine of "csd" scripts, in process or apart as the setting chooses.

namespace {

// In this process until someone chooses: settingsLoad applies SCRIPTS_RUN_APART_BY_DEFAULT.
std::atomic<bool> runApart{false};
std::atomic<bool> confineEveryScript{false};

struct CsdEngineFactory : ScriptEngineFactory {
    ScriptEngine* createScriptEngine() override {
        if (runApart.load(std::memory_order_relaxed)) return new IsolatedEngine;
        return new CsoundEngine;
    }
    // Only a process of its own can be confined: the host's process needs all it has.
    ScriptEngine* createConfinedScriptEngine(const std::string& writableFolder) override {
        IsolatedEngine* engine = new IsolatedEngine;
        engine->confine(writableFolder);
        return engine;
    }
};

} // namespace

bool everyScriptConfined() {
    return confineEveryScript.load(std::memory_order_relaxed);
}

void setEveryScriptConfined(bool confined) {
    confineEveryScript.store(confined, std::memory_order_relaxed);
}

// At load time, after the registry exists and before the host calls init.
__attribute__((constructor)) static void registerAtLoad() {
    registerCsdEngines();
}

void registerCsdEngines() {
    static CsdEngineFactory factory;
    scriptEngineFactories["csd"] = &factory;
    norvo::engine::addBufferEndHandler(wakeHelpersAtBufferEnd);
}

bool scriptsRunApart() {
    return runApart.load(std::memory_order_relaxed);
}

void setScriptsRunApart(bool apart) {
    runApart.store(apart, std::memory_order_relaxed);
    if (apart) prepareSpareHelper();
}

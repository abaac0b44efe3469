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
#include <unistd.h>

#include <norvo/engine.hpp>
#include <norvo/logger.hpp>

#include "CsoundEngine.hpp"
#include "ScriptStart.hpp"

const char* const HELPER_HUNG_MESSAGE = "Csound stopped responding";
const char* const RESTART_ADVICE = "Save the script to start it again.";
const char* const HELPER_LATE_MESSAGE = "Csound is late";

// How long an exchange may take before the helper counts as hung and is killed.
static const int64_t EXCHANGE_LIMIT_MS = 1000;
// How long a start (compiling and starting the script, and its first exchange) may take: much
// longer, since a large script compiles for seconds (tens under a sanitizer) and nothing plays
// meanwhile.
static const int64_t START_LIMIT_MS = 60000;
// How often the watchdog looks at the helper.
static const int WATCH_INTERVAL_MS = 20;
// How long a helper asked to quit may take to end before it is killed.
static const int QUIT_WAIT_MS = 200;
// How many exchanges in a row must find the next one back as well before one is let go: about a
// second's worth at 32 frames, so that a host's burst of buffers is not mistaken for spare.
static const int AHEAD_BEFORE_DROPPING = 1500;
// The smallest exchange, in frames: a wake of the helper costs tens of microseconds across
// cores, which an exchange of a period of one frame could never pay.
static const int SMALLEST_EXCHANGE = 32;

int exchangeFrames(int ksmps) {
    if (ksmps < 1) return 1;
    if (ksmps >= SMALLEST_EXCHANGE) return std::min(ksmps, BUFFER_CAPACITY);
    return (SMALLEST_EXCHANGE + ksmps - 1) / ksmps * ksmps;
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
    if (!helper || helper->reaped) return;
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
    return inert || state.load(std::memory_order_acquire) == HELPER_ENDED;
}

bool IsolatedEngine::done(uint32_t number) const {
    // Numbers only grow; the difference also holds across a wrap.
    return int32_t(helper->channel()->reply.load(std::memory_order_acquire) - number) >= 0;
}

bool IsolatedEngine::waitForReply(uint32_t number) {
    EngineChannel* channel = helper->channel();
    for (;;) {
        uint32_t seen = channel->reply.load(std::memory_order_acquire);
        if (int32_t(seen - number) >= 0) return true;
        if (state.load(std::memory_order_acquire) == HELPER_ENDED) return false;
        // The watchdog wakes this sleep when the helper ends.
        sleepWhile(channel->reply, seen, channel->hostSleeps, 100000);
    }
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

bool IsolatedEngine::startHelper() {
    std::string error;
    helper = takeHelper(error);
    if (!helper) {
        display(error);
        return false;
    }
    stopWatchdogFd = ::eventfd(0, EFD_CLOEXEC);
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
    const ProcessBlock* block = getProcessBlock();
    channel->atStart.sampleRate = block->sampleRate;
    channel->atStart.sampleTime = block->sampleTime;
    for (int j = 0; j < ROW_COUNT; ++j) {
        channel->atStart.knobs[j] = block->knobs[j];
        channel->atStart.switches[j] = block->switches[j];
    }
    return true;
}

int IsolatedEngine::run(const std::string& path, const std::string& script) {
    if (!startHelper() || !handOverScript(path, script)) return 0;
    EngineChannel* channel = helper->channel();
    watchdog = std::thread([this] { watch(); });
    raiseAndWake(channel->request, EngineChannel::RUN_REQUEST, channel->helperSleeps);
    if (!waitForReply(EngineChannel::RUN_REQUEST)) {
        showEnd();
        return 0;
    }
    takeMessage();
    takeErrors();
    inert = channel->atStart.engineFailed != 0;
    if (inert) return 0;
    frames = exchangeFrames(channel->bufferSize);
    slotCount = std::min(EngineChannel::MAX_SLOTS, EngineChannel::RING_FRAMES / frames);
    channel->frames = frames;
    channel->slotCount = slotCount;
    setBufferSize(frames);
    setFrameDivider(channel->frameDivider);
    return 0;
}

void IsolatedEngine::watch() {
    pollfd watched[2] = {{helper->pidfd, POLLIN, 0}, {stopWatchdogFd, POLLIN, 0}};
    uint32_t lastReply = 0;
    int64_t answeredMs = nowMs();
    for (;;) {
        int ready = ::poll(watched, 2, WATCH_INTERVAL_MS);
        drainLog();
        if (ready > 0 && (watched[1].revents & POLLIN)) break;
        if (ready > 0 && (watched[0].revents & POLLIN)) {
            int exitCode, signal;
            helper->reap(exitCode, signal);
            endMessage = describeHelperEnd(exitCode, signal) + ". " + RESTART_ADVICE;
        } else if (overdue(lastReply, answeredMs)) {
            helper->kill();
            int exitCode, signal;
            helper->reap(exitCode, signal);
            endMessage = std::string(HELPER_HUNG_MESSAGE) + ". " + RESTART_ADVICE;
        } else {
            continue;
        }
        norvo::logger::log(norvo::logger::WARN_LEVEL, "src/IsolatedEngine.cpp", __LINE__,
                           "Script %s: %s", helper->channel()->path, endMessage.c_str());
        state.store(HELPER_ENDED, std::memory_order_release);
        // A host thread waiting for a reply looks again.
        wakeAll(helper->channel()->reply);
        break;
    }
    drainLog();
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
    // The start and the first exchange, which the starting thread waits for.
    bool starting = reply < EngineChannel::RUN_REQUEST + 1;
    return now - answeredMs > (starting ? START_LIMIT_MS : EXCHANGE_LIMIT_MS);
}

void IsolatedEngine::drainLog() {
    EngineChannel* channel = helper->channel();
    uint32_t head = channel->logHead.load(std::memory_order_acquire);
    uint32_t tail = channel->logTail.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        const ChannelLogLine& line = channel->log[tail % EngineChannel::LOG_LINES];
        char file[sizeof line.file], text[sizeof line.text];
        std::memcpy(file, line.file, sizeof file);
        std::memcpy(text, line.text, sizeof text);
        file[sizeof file - 1] = text[sizeof text - 1] = '\0';
        norvo::logger::log(line.level, file, line.line, "%s", text);
    }
    channel->logTail.store(tail, std::memory_order_release);
}

void IsolatedEngine::displayUnlogged(const char* text) {
    // A start's message goes straight into the start; a fading engine's is not shown, as
    // display does.
    if (start) {
        if (start->preparing) start->message = text;
        return;
    }
    display(text);
}

void IsolatedEngine::takeMessage() {
    EngineChannel* channel = helper->channel();
    uint32_t serial = channel->messageSerial.load(std::memory_order_acquire);
    if (serial == messageSerialSeen || (serial & 1)) return;
    char text[EngineChannel::MESSAGE_BYTES];
    std::memcpy(text, channel->message, sizeof text);
    text[sizeof text - 1] = '\0';
    // Rewritten meanwhile: the newer one is taken next time.
    if (channel->messageSerial.load(std::memory_order_acquire) != serial) return;
    messageSerialSeen = serial;
    displayUnlogged(text);
}

void IsolatedEngine::takeErrors() {
    EngineChannel* channel = helper->channel();
    uint32_t head = channel->errorHead.load(std::memory_order_acquire);
    uint32_t tail = channel->errorTail.load(std::memory_order_relaxed);
    for (; tail != head; ++tail) {
        char* text = channel->errors[tail % EngineChannel::ERROR_SLOTS];
        text[EngineChannel::ERROR_BYTES - 1] = '\0';
        reportError(text);
    }
    channel->errorTail.store(tail, std::memory_order_release);
}

void IsolatedEngine::showEnd() {
    if (endShown) return;
    endShown = true;
    inert = true;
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
    const ExchangeControls& back = channel->slots[collected % uint32_t(slotCount)];
    int at = channel->slotFrames(collected);
    for (int j = 0; j < ROW_COUNT; ++j) {
        std::memcpy(block->outputs[j], channel->outputs[j] + at, sizeof(float) * size_t(frames));
        if (back.knobMoved[j]) block->knobs[j] = back.movedKnobs[j];
    }
    std::memcpy(block->lights, back.lights, sizeof block->lights);
    std::memcpy(block->switchLights, back.switchLights, sizeof block->switchLights);
    ++collected;
}

void IsolatedEngine::dropSpareExchange(uint32_t next) {
    // The next one back already as well, every time for a while: one exchange fewer on the
    // way would do. Its outputs are let go, which shortens the latency by an exchange.
    if (posted == collected || !done(next)) {
        aheadRun = 0;
        return;
    }
    if (++aheadRun < AHEAD_BEFORE_DROPPING) return;
    aheadRun = 0;
    const ExchangeControls& back = helper->channel()->slots[collected % uint32_t(slotCount)];
    if (back.stepResult != 0 || back.engineFailed) return;
    ++collected;
    dropped.fetch_add(1, std::memory_order_relaxed);
}

void IsolatedEngine::post(const ProcessBlock* block, bool wake) {
    EngineChannel* channel = helper->channel();
    ExchangeControls& given = channel->slots[posted % uint32_t(slotCount)];
    int at = channel->slotFrames(posted);
    given.sampleRate = block->sampleRate;
    given.sampleTime = block->sampleTime;
    for (int j = 0; j < ROW_COUNT; ++j) {
        std::memcpy(channel->inputs[j] + at, block->inputs[j], sizeof(float) * size_t(frames));
        given.knobs[j] = block->knobs[j];
        given.switches[j] = block->switches[j];
    }
    ++posted;
    uint32_t number = EngineChannel::RUN_REQUEST + posted;
    // In real time the helper looks for requests once an exchange's time by itself, so that
    // the audio thread makes no system call; offline it is woken, since the host waits for it.
    if (!wake)
        raise(channel->request, number);
    else
        raiseAndWake(channel->request, number, channel->helperSleeps);
}

bool IsolatedEngine::takeBackOldest(ProcessBlock* block, int& result) {
    uint32_t oldest = EngineChannel::RUN_REQUEST + collected + 1;
    // Offline, each exchange is waited for, so that a render loses none.
    if (!done(oldest) && !norvo::engine::isAudioRunning()) waitForReply(oldest);
    if (state.load(std::memory_order_acquire) == HELPER_ENDED) {
        showEnd();
        return false;
    }
    if (!done(oldest)) {
        // Not back yet: this exchange is silence, and one more is on its way from now on.
        late.fetch_add(1, std::memory_order_relaxed);
        silenceOutputs(block);
        if (!lastWasLate) display(lateMessage);
        lastWasLate = true;
        return true;
    }
    const ExchangeControls& back = helper->channel()->slots[collected % uint32_t(slotCount)];
    int stepResult = back.stepResult;
    bool engineFailed = back.engineFailed != 0;
    collect(block);
    lastWasLate = false;
    takeMessage();
    takeErrors();
    if (stepResult != 0) {
        result = stepResult;
        return false;
    }
    if (engineFailed) {
        inert = true;
        return false;
    }
    dropSpareExchange(oldest + 1);
    return true;
}

int IsolatedEngine::firstStep(ProcessBlock* block) {
    // The first exchange, on the thread that prepares the start, is waited for: a script's first
    // periods often cost far more than the others (vco2 builds its tables at the first note),
    // and the start already waits for the first period in process. Its outputs play from the
    // switch on, as a first step's do in process, and what it printed shows from then on.
    post(block, true);
    int result = 0;
    waitForReply(EngineChannel::RUN_REQUEST + 1);
    if (!takeBackOldest(block, result)) return result;
    // A second exchange on the same inputs keeps one on its way from the start: the script's
    // own sound keeps time with the host's frames, and only what the host gives it (inputs,
    // knobs, switches) reaches it one exchange later than in process.
    post(block, !norvo::engine::isAudioRunning());
    return 0;
}

int IsolatedEngine::process() {
    ProcessBlock* block = getProcessBlock();
    if (endShown) return 0;
    if (state.load(std::memory_order_acquire) == HELPER_ENDED) {
        showEnd();
        return 0;
    }
    if (inert) return 0;
    if (posted == 0) return firstStep(block);
    int result = 0;
    if (collected != posted && !takeBackOldest(block, result)) return result;
    // With every slot on its way the helper is a whole ring behind: these inputs are lost.
    if (posted - collected < uint32_t(slotCount)) post(block, !norvo::engine::isAudioRunning());
    return 0;
}

// The engine of "csd" scripts, in process or apart as the setting chooses.

namespace {

std::atomic<bool> runApart{false};

struct CsdEngineFactory : ScriptEngineFactory {
    ScriptEngine* createScriptEngine() override {
        if (runApart.load(std::memory_order_relaxed)) return new IsolatedEngine;
        return new CsoundEngine;
    }
};

} // namespace

void registerCsdEngines() {
    static CsdEngineFactory factory;
    scriptEngineFactories["csd"] = &factory;
}

bool scriptsRunApart() {
    return runApart.load(std::memory_order_relaxed);
}

void setScriptsRunApart(bool apart) {
    runApart.store(apart, std::memory_order_relaxed);
    if (apart) prepareSpareHelper();
}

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
// How long a start (compiling and starting the script) may take: much longer, since a large
// script compiles for seconds and nothing plays meanwhile.
static const int64_t START_LIMIT_MS = 20000;
// How often the watchdog looks at the helper.
static const int WATCH_INTERVAL_MS = 20;
// How long a helper asked to quit may take to end before it is killed.
static const int QUIT_WAIT_MS = 200;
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
    // A helper still busy with an exchange would not see the request: it is killed at once.
    if (replied()) {
        request(COMMAND_QUIT);
        helper->end(QUIT_WAIT_MS);
    } else {
        helper->end(0);
    }
}

std::string IsolatedEngine::getEngineName() {
    return "Csound";
}

bool IsolatedEngine::failed() const {
    return inert || state.load(std::memory_order_acquire) == HELPER_ENDED;
}

bool IsolatedEngine::replied() const {
    return helper->channel()->reply.load(std::memory_order_acquire) == requested;
}

void IsolatedEngine::request(EngineCommand command) {
    EngineChannel* channel = helper->channel();
    channel->command.store(command, std::memory_order_relaxed);
    ++requested;
    raiseAndWake(channel->request, requested, channel->helperSleeps);
}

bool IsolatedEngine::waitForReply(int limitMs) {
    EngineChannel* channel = helper->channel();
    int64_t deadline = limitMs >= 0 ? nowMs() + limitMs : INT64_MAX;
    for (;;) {
        uint32_t seen = channel->reply.load(std::memory_order_acquire);
        if (seen == requested) return true;
        if (state.load(std::memory_order_acquire) == HELPER_ENDED) return false;
        int64_t left = deadline - nowMs();
        if (left <= 0) return false;
        // The watchdog wakes this sleep when the helper ends.
        sleepWhile(channel->reply, seen, channel->hostSleeps, int(std::min<int64_t>(left, 100)));
    }
}

// Writes text, cut to fit, with its terminating zero.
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

int IsolatedEngine::run(const std::string& path, const std::string& script) {
    if (!startHelper()) return 0;
    EngineChannel* channel = helper->channel();
    int fd = helper->mapping.fd;
    if (!copyText(channel->path, sizeof channel->path, path)) {
        display("The script's path is too long for Csound's process: " + path);
        return 0;
    }
    if (::ftruncate(fd, off_t(scriptOffset() + script.size())) != 0 ||
        !writeAll(fd, script, scriptOffset())) {
        display(std::string("The script could not be handed to Csound's process: ") +
                std::strerror(errno));
        return 0;
    }
    channel->scriptBytes = script.size();
    const ProcessBlock* block = getProcessBlock();
    channel->sampleRate = block->sampleRate;
    channel->sampleTime = block->sampleTime;
    for (int j = 0; j < ROW_COUNT; ++j) {
        channel->knobs[j] = block->knobs[j];
        channel->switches[j] = block->switches[j];
    }
    startWatchdog();
    request(COMMAND_RUN);
    if (!waitForReply(-1)) {
        showEnd();
        return 0;
    }
    takeMessageAndErrors();
    inert = channel->engineFailed != 0;
    if (inert) return 0;
    frames = exchangeFrames(channel->bufferSize);
    setBufferSize(frames);
    setFrameDivider(channel->frameDivider);
    return 0;
}

void IsolatedEngine::startWatchdog() {
    watchdog = std::thread([this] { watch(); });
}

void IsolatedEngine::watch() {
    pollfd watched[2] = {{helper->pidfd, POLLIN, 0}, {stopWatchdogFd, POLLIN, 0}};
    uint32_t watchedRequest = 0;
    int64_t watchedSince = 0;
    for (;;) {
        int ready = ::poll(watched, 2, WATCH_INTERVAL_MS);
        drainLog();
        if (ready > 0 && (watched[1].revents & POLLIN)) break;
        if (ready > 0 && (watched[0].revents & POLLIN)) {
            int exitCode, signal;
            helper->reap(exitCode, signal);
            endMessage = describeHelperEnd(exitCode, signal) + ". " + RESTART_ADVICE;
        } else if (overdue(watchedRequest, watchedSince)) {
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
        // A host thread waiting for the reply looks again.
        wakeAll(helper->channel()->reply);
        break;
    }
    drainLog();
}

bool IsolatedEngine::overdue(uint32_t& watchedRequest, int64_t& watchedSinceMs) {
    EngineChannel* channel = helper->channel();
    uint32_t pending = channel->request.load(std::memory_order_acquire);
    if (channel->reply.load(std::memory_order_acquire) == pending) return false;
    int64_t now = nowMs();
    if (pending != watchedRequest) {
        watchedRequest = pending;
        watchedSinceMs = now;
        return false;
    }
    bool starting = channel->command.load(std::memory_order_relaxed) == COMMAND_RUN;
    return now - watchedSinceMs > (starting ? START_LIMIT_MS : EXCHANGE_LIMIT_MS);
}

void IsolatedEngine::drainLog() {
    EngineChannel* channel = helper->channel();
    uint32_t head = channel->logHead.load(std::memory_order_acquire);
    uint32_t tail = channel->logTail.load(std::memory_order_relaxed);
    // A helper that wrote past the ring has lost lines; only whole ones are copied.
    if (head - tail > EngineChannel::LOG_LINES) tail = head - EngineChannel::LOG_LINES;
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

void IsolatedEngine::displayUnlogged(const std::string& text) {
    // While the start is prepared each message goes to the log; the helper has logged it.
    bool preparing = start && start->preparing;
    if (preparing) start->preparing = false;
    display(text);
    if (preparing) start->preparing = true;
}

void IsolatedEngine::takeMessageAndErrors() {
    EngineChannel* channel = helper->channel();
    if (channel->messageSerial != messageSerialSeen) {
        messageSerialSeen = channel->messageSerial;
        channel->message[sizeof channel->message - 1] = '\0';
        displayUnlogged(channel->message);
    }
    int count = channel->errorCount;
    for (int i = 0; i < count; ++i) {
        int slot = std::min(i, EngineChannel::ERRORS_PER_EXCHANGE - 1);
        channel->errors[slot][EngineChannel::ERROR_BYTES - 1] = '\0';
        reportError(channel->errors[slot]);
    }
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

void IsolatedEngine::takeOutputs(ProcessBlock* block) {
    const EngineChannel* channel = helper->channel();
    for (int j = 0; j < ROW_COUNT; ++j) {
        std::memcpy(block->outputs[j], channel->outputs[j], sizeof(float) * size_t(frames));
        if (channel->knobMoved[j]) block->knobs[j] = channel->movedKnobs[j];
    }
    std::memcpy(block->lights, channel->lights, sizeof block->lights);
    std::memcpy(block->switchLights, channel->switchLights, sizeof block->switchLights);
}

void IsolatedEngine::giveInputs(const ProcessBlock* block) {
    EngineChannel* channel = helper->channel();
    channel->frames = frames;
    channel->sampleRate = block->sampleRate;
    channel->sampleTime = block->sampleTime;
    for (int j = 0; j < ROW_COUNT; ++j) {
        std::memcpy(channel->inputs[j], block->inputs[j], sizeof(float) * size_t(frames));
        channel->knobs[j] = block->knobs[j];
        channel->switches[j] = block->switches[j];
    }
}

int IsolatedEngine::process() {
    ProcessBlock* block = getProcessBlock();
    if (endShown) return 0;
    if (state.load(std::memory_order_acquire) == HELPER_ENDED) {
        showEnd();
        return 0;
    }
    if (inert) return 0;
    if (replyPending) {
        // Offline, each exchange is waited for, so that a render loses none.
        if (!replied() && !norvo::engine::isRealTime()) waitForReply(-1);
        if (!replied()) {
            if (state.load(std::memory_order_acquire) == HELPER_ENDED) {
                showEnd();
                return 0;
            }
            // The helper is still at the previous exchange: this one is silence, and its
            // inputs are not handed over.
            late.fetch_add(1, std::memory_order_relaxed);
            silenceOutputs(block);
            if (!lastWasLate) display(HELPER_LATE_MESSAGE);
            lastWasLate = true;
            return 0;
        }
        replyPending = false;
        lastWasLate = false;
        takeOutputs(block);
        takeMessageAndErrors();
        EngineChannel* channel = helper->channel();
        if (channel->stepResult != 0) return channel->stepResult;
        if (channel->engineFailed) {
            inert = true;
            return 0;
        }
    }
    giveInputs(block);
    request(COMMAND_EXCHANGE);
    replyPending = true;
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

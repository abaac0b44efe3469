// The life of a script start, in the order it happens:
//
//   prepare  (the starting thread, no lock): a fresh engine compiles and starts the text and
//            takes its first step in the module's spare block, while the old engine plays on.
//   switch   (under engineMutex, never waiting): the module takes the start's engine, block and
//            texts and leaves its own in the start's record. While the host says that its
//            audio runs and an engine plays, the starting thread publishes the start and the
//            audio thread switches at the old engine's period boundary, fading the old outputs
//            into the new over 5 ms; otherwise (nothing plays, the host steps the module itself
//            or not at all, the module is being destroyed, or the host stops its audio while
//            the start waits) the starting thread switches at once.
//   retire   (the starting thread, no lock): once the fade is over, the old engine is destroyed.
//
// A start asked for on the thread that it would wait for (inside a start, inside an engine
// step, or on the audio thread while the host's audio runs) is refused and logged.
//
// The states that a start leaves behind, from the switch on:
//   empty text            no engine, everything reset; the message says why for an empty
//                         file and for a file that was not read: missing, without an engine
//                         for its name ("No engine for .%s extension", or for a name without
//                         one a message naming the file), no regular file, too large, or
//                         refused by the system
//   no engine             a text given for a path that no engine runs: script kept, no
//                         engine, the same message as above
//   run failed            script kept, no engine, the engine's own message
//   inert engine          script and engine name kept, an engine that refused the text and
//                         performs nothing (the Csound engine after a failed compile or start),
//                         its message; failedToRun is true
//   kept previous         a reload of the playing file whose text did not start: script holds
//                         the new text, the last engine that started plays on, the message is
//                         the engine's with "The previous version still plays." (no switch)
//   first step failed     script and engine name kept, no engine, logged
//   running               script, engine name and the engine's message
#include "IsolatedEngine.hpp"
#include "Scriblet.hpp"
#include "ThreadChecks.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>

#include <norvo/asset.hpp>
#include <norvo/engine.hpp>
#include <norvo/logger.hpp>
#include <norvo/string.hpp>

// How long the old engine's outputs take to fade into the new ones.
static const double CROSSFADE_SECONDS = 0.005;
// Added to the message of a reload that did not compile while the last script that did plays.
static const char* const PREVIOUS_VERSION_PLAYS = "The previous version still plays.";
// How often the starting thread looks whether the audio thread has switched.
static const auto HANDOVER_POLL = std::chrono::microseconds(200);

void ScriptStart::engineDisplay(const char* text, size_t length, bool toLog) {
    // A fading engine's words are not shown, and would allocate on the audio thread.
    if (!preparing) return;
    message.assign(text, length);
    if (toLog) logStartMessage(path, message);
}

void ScriptStart::engineReportError(const char* text) {
    if (module) module->engineReportError(text);
}

void ScriptStart::engineMessage(uint8_t kind, const char* text, size_t length) {
    if (module) module->engineMessage(kind, text, length);
}

void ScriptStart::engineCountErrors(size_t count) {
    if (module) module->engineCountErrors(count);
}

void ScriptStart::engineLog(const char* text) {
    if (preparing) logStartMessage(path, text);
}

std::string Scriblet::sandboxFolder() const {
    // The name comes from the patch: only plain characters make the folder's name.
    std::string name = norvo::string::filename(document.path());
    name = name.substr(0, name.rfind('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    if (name.empty()) name = "script";
    return norvo::asset::user("Scriblet/sandbox/" + name);
}

std::unique_lock<std::mutex> Scriblet::lockAheadOfSteps() {
    lockWanted.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock<std::mutex> lock(engineMutex);
    lockWanted.fetch_sub(1, std::memory_order_acq_rel);
    return lock;
}

bool Scriblet::startWouldWaitForItself(const char* what) {
    const char* where =
        handover.whyStartWouldWaitForItself(scriptEngine.load(std::memory_order_relaxed));
    if (!where) return false;
    norvo::logger::log(2, "src/ScriptStart.cpp", __LINE__,
                       "%s refused: called %s, where the start would wait for its own thread", what,
                       where);
    assert(!"a script start on the thread that it would wait for");
    return true;
}

void Scriblet::setScript(std::string text) {
    if (startWouldWaitForItself("setScript")) return;
    std::lock_guard<std::mutex> starting(startMutex);
    StartRequest request;
    request.text = std::move(text);
    startScript(std::move(request));
}

void Scriblet::startConsentedScript() {
    if (startWouldWaitForItself("Starting the patch's script")) return;
    std::lock_guard<std::mutex> starting(startMutex);
    StartRequest request;
    request.fromPendingScript = true;
    request.confined = true;
    {
        std::unique_lock<std::mutex> lock = lockAheadOfSteps();
        if (!document.consentGranted()) return;
        // The text stays pending until the switch stores it in script.
        if (document.pendingScript()) request.text = *document.pendingScript();
    }
    if (request.text.empty()) return;
    norvo::logger::log(norvo::logger::INFO_LEVEL, "src/ScriptStart.cpp", __LINE__,
                       "Script %s: the user agreed; running the copy kept in the patch",
                       norvo::string::printable(document.path()).c_str());
    startScript(std::move(request));
}

void Scriblet::onReset() {
    // One start from reading the text to restarting it, so that a reload on the watcher's
    // thread in between is not undone by restarting the older text.
    if (startWouldWaitForItself("Reset")) return;
    std::lock_guard<std::mutex> starting(startMutex);
    StartRequest request;
    request.text = scriptCopy();
    startScript(std::move(request));
}

void Scriblet::onSampleRateChange() {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::onSampleRateChange");
    // With no script there is nothing to restart at the new rate.
    if (!scriptCopy().empty()) onReset();
}

void Scriblet::step() {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::step");
    destroyFailedEngine();
    drainMessages();
    takeLabels();
}

void Scriblet::takeLabels() {
    uint32_t serial = labelsSerial.load(std::memory_order_acquire);
    if (serial == panelLabels.serial) return;
    ScriptLabels copy;
    {
        std::unique_lock<std::mutex> lock(engineMutex, std::try_to_lock);
        if (!lock.owns_lock()) return;
        copy = labels;
        serial = labelsSerial.load(std::memory_order_relaxed);
    }
    panelLabels.serial = serial;
    panelLabels.label(copy);
    for (int j = 0; j < ROW_COUNT; ++j) {
        if (auto* knob = dynamic_cast<KnobQuantity*>(paramQuantities[KNOB_PARAM + j]))
            knob->label(copy.knobNames[j], copy.knobUnits[j], copy.knobRanges[j]);
        std::string name = printableLabel(copy.switchNames[j]);
        paramQuantities[SWITCH_PARAM + j]->name =
            name.empty() ? norvo::string::f("Switch %d", j + 1) : name;
    }
}

void Scriblet::startScript(StartRequest request) {
    handover.beginStart();
    destroyFailedEngine();
    retire(handOver(prepareStart(std::move(request))));
    handover.endStart();
}

ScriptStart* Scriblet::prepareStart(StartRequest request) {
    ScriptStart* start = new ScriptStart;
    start->block = spareBlock;
    start->fromPendingScript = request.fromPendingScript;
    start->keepPlayingOnFailure = request.keepPlayingOnFailure;
    // Nobody else uses the spare block: the last start's old engine is retired.
    resetProcessBlock(start->block);
    if (request.text.empty()) {
        start->message = std::move(request.emptyMessage);
        return start;
    }
    start->script = std::make_shared<const std::string>(std::move(request.text));
    // The engine is chosen by the path, never by the text.
    std::string name = norvo::string::filename(document.path());
    std::string extension = norvo::string::filenameExtension(name);
    bool confined = request.confined || everyScriptConfined();
    ScriptEngine* engine = confined ? createConfinedScriptEngine(extension, sandboxFolder())
                                    : createScriptEngine(extension);
    if (!engine && confined && createScriptEngine(extension)) {
        start->message = norvo::string::f("No sandbox for .%s scripts", extension.c_str());
        logStartMessage(document.path(), start->message);
        return start;
    }
    if (!engine) {
        start->message = noEngineMessage(name);
        logStartMessage(document.path(), start->message);
        return start;
    }
    start->module = this;
    start->path = document.path();
    engine->host = start;
    // The engine's run already sees the panel and the host's rate.
    fillForStart(start->block, start->knobsBefore);
    SCRIBLET_EXPECT_THREAD(handover.isStartingThread(), "ScriptEngine::run");
    bool kept = engine->run(document.path(), *start->script);
    // An engine that refused the text may stay as one that performs nothing.
    start->failedToStart = !kept || engine->failed();
    if (!kept) {
        deleteQuietly(engine);
        return start;
    }
    start->engineName = engine->getEngineName();
    if (const ScriptLabels* labels = engine->scriptLabels()) start->labels = *labels;
    start->engine = engine;
    runFirstStep(start);
    return start;
}

bool Scriblet::keepPlaying(ScriptStart* start) {
    ScriptEngine* playing = scriptEngine.load(std::memory_order_relaxed);
    if (!start->keepPlayingOnFailure || !start->failedToStart || !playing || playing->failed())
        return false;
    // The patch holds the text as the file does; the next text that compiles switches.
    document.swapScript(start->script);
    document.setMessage(start->message.empty() ? std::string(PREVIOUS_VERSION_PLAYS)
                                               : start->message + "\n" + PREVIOUS_VERSION_PLAYS);
    return true;
}

void Scriblet::runFirstStep(ScriptStart* start) {
    ProcessBlock* b = start->block;
    if (stepWith(start->engine, b, b->sampleRate, b->sampleTime, start->knobsBefore)) {
        // An engine that stopped for good in its first period (its process crashed or hung
        // there) did not start: a reload then leaves the last script that did playing.
        if (start->engine->failed()) start->failedToStart = true;
        return;
    }
    logStepFailure(document.path());
    deleteQuietly(start->engine);
    start->engine = nullptr;
}

ScriptStart* Scriblet::handOver(ScriptStart* start) {
    {
        std::unique_lock<std::mutex> lock = lockAheadOfSteps();
        // The start keeps nothing but its text: its record goes back to be retired.
        if (keepPlaying(start)) return start;
        // Nothing to fade from, or no audio thread to leave the switch to: the host steps the
        // module itself (offline) or not at all, or the module is being destroyed.
        if (!scriptEngine.load(std::memory_order_relaxed) || audioStopped ||
            !ScriptHandover::aThreadSteps()) {
            switchTo(start, false, 0.f);
            return takeRetired();
        }
        handover.publish(start);
    }
    waitForSwitch();
    std::unique_lock<std::mutex> lock = lockAheadOfSteps();
    return takeRetired();
}

ScriptStart* Scriblet::takeRetired() {
    return handover.takeRetired();
}

void Scriblet::waitForSwitch() {
    while (!handover.isDone()) {
        std::this_thread::sleep_for(HANDOVER_POLL);
        // The host has stopped its audio thread or its render, or is stopping it: no one else
        // will switch.
        if (!ScriptHandover::aThreadSteps()) {
            std::unique_lock<std::mutex> lock = lockAheadOfSteps();
            completeHandover();
        }
    }
}

void Scriblet::completeHandover() {
    if (handover.isPublished()) switchTo(handover.takePublished(), false, 0.f);
    if (handover.fadingStart()) handover.endFade();
}

void Scriblet::retire(ScriptStart* old) {
    if (!old) return;
    if (old->engine) deleteQuietly(old->engine);
    delete old;
}

void Scriblet::destroyFailedEngine() {
    ScriptEngine* engine = failedEngine.exchange(nullptr, std::memory_order_acq_rel);
    if (!engine) return;
    std::string failedPath;
    {
        std::unique_lock<std::mutex> lock = lockAheadOfSteps();
        failedPath = document.path();
    }
    logStepFailure(failedPath);
    deleteQuietly(engine);
}

void Scriblet::deleteQuietly(ScriptEngine* engine) {
    retiredLatePeriods.fetch_add(engine->latePeriods(), std::memory_order_relaxed);
    // What it says on its way out is not shown: the message keeps the text that explains why
    // it went.
    ScriptStart leftOver;
    leftOver.preparing = false;
    engine->host = &leftOver;
    delete engine;
}

// Reads frame index of the block's outputs.
static void readFrame(const ProcessBlock* b, int32_t index, float* frame) {
    for (int i = 0; i < ROW_COUNT; ++i)
        frame[i] = blockLoad(b->outputs[i][index & (BUFFER_CAPACITY - 1)]);
}

void Scriblet::switchTo(ScriptStart* start, bool fade, float sampleRate) {
    ScriptEngine* old = scriptEngine.load(std::memory_order_relaxed);
    ScriptEngine* engine = start->engine;
    // Swaps move no text, so the audio thread allocates and frees nothing here.
    document.swapScript(start->script);
    document.swapEngineName(start->engineName);
    document.swapMessage(start->message);
    if (start->fromPendingScript) document.swapPendingScript(start->pendingScript);
    // A copy of fixed size: the panel takes it up on its thread.
    std::swap(labels, start->labels);
    labelsSerial.fetch_add(1, std::memory_order_release);
    ProcessBlock* oldBlock = block;
    __atomic_store_n(&block, start->block, __ATOMIC_RELAXED);
    start->block = spareBlock = oldBlock;
    start->frameCounter = frameCounter.load(std::memory_order_relaxed);
    start->bufferIndex = bufferIndex.load(std::memory_order_relaxed);
    int32_t oldDivider = frameDivider.load(std::memory_order_relaxed);
    frameDivider.store(start->frameDivider, std::memory_order_relaxed);
    start->frameDivider = oldDivider;
    start->preparing = false;
    frameCounter.store(0, std::memory_order_relaxed);
    bufferIndex.store(0, std::memory_order_relaxed);
    if (engine) {
        engine->host = this;
        moveChangedKnobs(block->knobs, start->knobsBefore);
    }
    copyLights(block);
    start->engine = old;
    if (old) old->host = start;
    scriptEngine.store(engine, std::memory_order_release);
    readFrame(oldBlock, 0, start->playing);
    readFrame(block, 0, playingFrame);
    if (fade && old)
        handover.fadeOut(start, int32_t(std::lround(double(sampleRate) * CROSSFADE_SECONDS)));
    else
        handover.finish(start);
}

// The hand-over frames: the same exchange as processFrame, under the lock, with the switch at
// the playing engine's period boundary and the fading engine stepped beside it.

void Scriblet::processHandoverFrame(const ProcessArgs& args) {
    giveWayToWaitingLock();
    std::lock_guard<std::mutex> lock(engineMutex);
    // An engine that starts fading in this frame has taken its step as the playing one.
    ScriptStart* fadingBefore = handover.fadingStart();
    bool played = advancePlaying(args);
    ScriptStart* fading = handover.fadingStart();
    if (fading && fading == fadingBefore) advanceFading(args);
    fading = handover.fadingStart();
    if (fading) {
        const float* old = fading->playing;
        float gain = handover.nextFadeGain();
        for (int i = 0; i < ROW_COUNT; ++i)
            outputs[i].setVoltage(old[i] + (playingFrame[i] - old[i]) * gain);
    } else if (played) {
        for (int i = 0; i < ROW_COUNT; ++i)
            outputs[i].setVoltage(playingFrame[i]);
    }
}

bool Scriblet::advancePlaying(const ProcessArgs& args) {
    int32_t counted = frameCounter.load(std::memory_order_relaxed) + 1;
    if (counted < frameDivider.load(std::memory_order_relaxed)) {
        frameCounter.store(counted, std::memory_order_relaxed);
        return false;
    }
    frameCounter.store(0, std::memory_order_relaxed);
    bool switchDue = handover.isPublished();
    ScriptEngine* engine = scriptEngine.load(std::memory_order_relaxed);
    if (!engine && switchDue) {
        // Nothing plays, so nothing fades: the new start collects this frame's inputs as the
        // first of its block, as the frames after any switch do.
        switchTo(handover.takePublished(), false, args.sampleRate);
        switchDue = false;
        engine = scriptEngine.load(std::memory_order_relaxed);
    }
    if (!engine) {
        silence();
        std::fill(playingFrame, playingFrame + ROW_COUNT, 0.f);
        // Nothing new will play: the old engine fades into silence from now on.
        if (handover.fadingStart()) handover.beginFadeIn();
        return false;
    }
    int32_t index = bufferIndex.load(std::memory_order_relaxed);
    bool full = collectHandoverFrame(block, index, playingFrame);
    bufferIndex.store(index, std::memory_order_relaxed);
    if (!full) return true;
    // The failing frame keeps the outputs.
    handover.beginStep();
    bool stepped = stepPlaying(engine, args);
    handover.endStep();
    if (!stepped) return false;
    // The old engine's period has just begun to play: the switch falls here, and the new
    // start's first step plays from this frame on while the old fades out.
    if (switchDue) {
        switchTo(handover.takePublished(), true, args.sampleRate);
        return true;
    }
    readFrame(block, 0, playingFrame);
    if (handover.fadingStart()) handover.beginFadeIn();
    return true;
}

bool Scriblet::collectHandoverFrame(ProcessBlock* b, int32_t& index, float* frame) {
    int32_t slot = index & (BUFFER_CAPACITY - 1);
    for (int i = 0; i < ROW_COUNT; ++i)
        blockStore(b->inputs[i][slot], inputs[i].getVoltage());
    index = slot + 1;
    if (index < blockBufferSize(b)) {
        readFrame(b, index, frame);
        return false;
    }
    index = 0;
    return true;
}

void Scriblet::advanceFading(const ProcessArgs& args) {
    ScriptStart* f = handover.fadingStart();
    if (++f->frameCounter < f->frameDivider) return;
    f->frameCounter = 0;
    ProcessBlock* b = f->block;
    if (!collectHandoverFrame(b, f->bufferIndex, f->playing)) return;
    float knobsGiven[ROW_COUNT];
    // An old engine that fails while it fades is let go at once.
    handover.beginStep();
    bool stepped = stepWith(f->engine, b, args.sampleRate, args.sampleTime, knobsGiven);
    handover.endStep();
    if (!stepped) {
        handover.endFade();
        return;
    }
    readFrame(b, 0, f->playing);
}

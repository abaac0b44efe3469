// The life of a script start, in the order it happens:
//
//   prepare  (the starting thread, no lock): a fresh engine compiles and starts the text and
//            takes its first step in the exchange's spare block, while the old engine plays on.
//   switch   (never waiting, no lock): the exchange takes the start's engine and block and
//            puts the old ones in the leaving record. While a thread of the host steps the
//            module and an engine plays, the starting thread publishes the start and the
//            stepping thread switches at the old engine's period boundary, fading the old
//            outputs into the new over 5 ms; otherwise (nothing plays, no thread steps, the
//            module is being destroyed, or the host stops stepping while the start waits) the
//            starting thread switches itself.
//   texts    (the starting thread, the texts' lock held): the module takes the start's texts.
//   retire   (the starting thread, no lock): once the fade is over, the old engine is destroyed.
#include "StartRunner.hpp"
#include "IsolatedEngine.hpp"
#include "ThreadChecks.hpp"

#include <chrono>
#include <thread>

#include <norvo/string.hpp>

// How often the starting thread looks whether the stepping thread has switched.
static const auto HANDOVER_POLL = std::chrono::microseconds(200);

void PreparedStart::engineDisplay(const char* text, size_t length, bool toLog) {
    message.assign(text, length);
    if (toLog) logStartMessage(path, message);
}

StartRunner::StartRunner(FrameExchange& exchange, EngineHost& module, StartTexts& texts)
    : exchange(exchange), module(module), texts(texts) {
    leaving.module = &module;
}

const char* StartRunner::whyStartWouldWaitForItself() const {
    // Once the audio has stopped for the module (its destructor), a start switches on its own
    // thread, so even the thread that stepped it last waits for no one.
    bool waitsForTheSteppingThread =
        exchange.playingEngine() != nullptr && !audioStopped.load(std::memory_order_acquire);
    return machine.whyStartWouldWaitForItself(waitsForTheSteppingThread);
}

void StartRunner::run(Request request) {
    machine.beginStart();
    PreparedStart* start = prepare(std::move(request));
    bool kept;
    {
        std::lock_guard<std::mutex> lock(texts.textsMutex());
        // The start keeps nothing but its text; the playing engine stays.
        kept = texts.keepPlaying(*start, exchange.playingEngine());
    }
    if (kept)
        machine.move(ScriptHandover::KEEP_PLAYING);
    else
        handOver(*start);
    {
        // Readers of the playing engine hold this lock: none still holds the old one after it.
        std::lock_guard<std::mutex> lock(texts.textsMutex());
        if (!kept) texts.takeTexts(*start);
        machine.takeRetired();
    }
    retire();
    if (start->engine) deleteQuietly(start->engine);
    delete start;
    machine.endStart();
}

PreparedStart* StartRunner::prepare(Request request) {
    PreparedStart* start = new PreparedStart;
    start->generation = ++startsMade;
    start->block = exchange.spareBlock();
    start->fromPendingScript = request.fromPendingScript;
    start->keepPlayingOnFailure = request.keepPlayingOnFailure;
    // Nobody else uses the spare block: the last start's old engine is retired.
    resetProcessBlock(start->block);
    if (request.text.empty()) {
        start->message = std::move(request.emptyMessage);
        return start;
    }
    start->script = std::make_shared<const std::string>(std::move(request.text));
    bool confined = request.confined || everyScriptConfined();
    ScriptEngine* engine =
        confined ? createConfinedScriptEngine(request.extension, request.sandboxFolder)
                 : createScriptEngine(request.extension);
    if (!engine && confined && createScriptEngine(request.extension)) {
        start->message = norvo::string::f("No sandbox for .%s scripts", request.extension.c_str());
        logStartMessage(request.path, start->message);
        return start;
    }
    if (!engine) {
        start->message = std::move(request.noEngineMessage);
        logStartMessage(request.path, start->message);
        return start;
    }
    runEngine(*start, engine, request.path);
    return start;
}

void StartRunner::runEngine(PreparedStart& start, ScriptEngine* engine, const std::string& path) {
    start.module = &module;
    start.path = path;
    engine->host = &start;
    // The engine's run already sees the panel and the host's rate.
    exchange.fillForStart(start.block, start.knobsBefore);
    SCRIBLET_EXPECT_THREAD(machine.isStartingThread(), "ScriptEngine::run");
    bool kept = engine->run(path, *start.script);
    // An engine that refused the text may stay as one that performs nothing.
    start.failed = !kept || engine->failed();
    if (!kept) {
        deleteQuietly(engine);
        return;
    }
    start.engineName = engine->getEngineName();
    if (const ScriptLabels* labels = engine->scriptLabels()) start.labels = *labels;
    start.engine = engine;
    runFirstStep(start);
}

void StartRunner::runFirstStep(PreparedStart& start) {
    if (exchange.firstStep(start)) {
        // An engine that stopped for good in its first period (its process crashed or hung
        // there) did not start: a reload then leaves the last script that did playing.
        if (start.engine->failed()) start.failed = true;
        return;
    }
    logStepFailure(start.path);
    deleteQuietly(start.engine);
    start.engine = nullptr;
}

bool StartRunner::switchesHere() const {
    return !exchange.playingEngine() || audioStopped.load(std::memory_order_acquire) ||
           !ScriptHandover::aThreadSteps();
}

void StartRunner::handOver(PreparedStart& start) {
    machine.publish(&start);
    // A thread that steps and finds nothing playing takes the start at its next frame; the
    // starting thread takes it first when it can, as a module that no thread steps yet (one
    // being loaded) would otherwise wait for good.
    if (switchesHere()) {
        if (PreparedStart* taken = machine.takePublished()) exchange.switchTo(*taken, false, 0.f);
    }
    waitForSwitch();
}

void StartRunner::waitForSwitch() {
    while (!machine.isDone()) {
        std::this_thread::sleep_for(HANDOVER_POLL);
        // The host has stopped its audio thread or its render: no one else will switch, nor
        // fade out.
        if (ScriptHandover::aThreadSteps() && !audioStopped.load(std::memory_order_acquire))
            continue;
        if (PreparedStart* taken = machine.takePublished()) exchange.switchTo(*taken, false, 0.f);
        if (machine.isFading()) machine.endFade();
    }
}

void StartRunner::retire() {
    ScriptEngine* old = leaving.track.engine.exchange(nullptr, std::memory_order_acq_rel);
    if (old) deleteQuietly(old);
    exchange.takeBackLeavingBlock();
}

void StartRunner::deleteQuietly(ScriptEngine* engine) {
    latePeriods.fetch_add(engine->latePeriods(), std::memory_order_relaxed);
    // What it says on its way out is not shown: the message keeps the text that explains why
    // it went.
    LeavingEngine leftOver;
    engine->host = &leftOver;
    delete engine;
}

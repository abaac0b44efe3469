// The module's starts: what it asks of its start runner (StartRunner.cpp), and what it does
// with a start's texts. A start asked for on the thread that it would wait for (inside a start,
// inside an engine step, or on the audio thread while the host's audio runs) is refused and
// logged.
//
// The states that a start leaves behind, from the switch on:
//   empty text            no engine, everything reset; the message says why for an empty
//                         file and for a file that was not read: missing, without an engine
//                         for its name ("No engine for .%s extension", or for a name without
//                         one a message naming the file), no regular file, too large, or
//                         refused by the system
//   no engine             a text given for a path that no engine runs: script kept, no
//                         engine, the same message as above
//   not kept              run returned false: script kept, no engine, the engine's own message
//   failed engine         script and engine name kept, an engine that refused the text and
//                         performs nothing (the Csound engine after a failed compile or start),
//                         its message; failedToRun is true
//   kept previous         a reload of the playing file whose text did not start: script holds
//                         the new text, the last engine that started plays on, the message is
//                         the engine's with "The previous version still plays." (no switch)
//   first step failed     script and engine name kept, no engine, logged
//   running               script, engine name and the engine's message
#include "Scriblet.hpp"
#include "ThreadChecks.hpp"

#include <cassert>
#include <cctype>

#include <norvo/asset.hpp>
#include <norvo/engine.hpp>
#include <norvo/logger.hpp>
#include <norvo/string.hpp>

// Added to the message of a reload that did not compile while the last script that did plays.
static const char* const PREVIOUS_VERSION_PLAYS = "The previous version still plays.";

std::string Scriblet::sandboxFolder() const {
    // The name comes from the patch: only plain characters make the folder's name.
    std::string name = norvo::string::filename(document.path());
    name = name.substr(0, name.rfind('.'));
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') c = '_';
    if (name.empty()) name = "script";
    return norvo::asset::user("Scriblet/sandbox/" + name);
}

bool Scriblet::startWouldWaitForItself(const char* what) {
    const char* where = runner.whyStartWouldWaitForItself();
    if (!where) return false;
    norvo::logger::log(2, "src/ScriptStart.cpp", __LINE__,
                       "%s refused: called %s, where the start would wait for its own thread", what,
                       where);
    assert(!"a script start on the thread that it would wait for");
    return true;
}

void Scriblet::setScript(std::string text) {
    if (startWouldWaitForItself("setScript")) return;
    std::unique_lock<std::mutex> starting = runner.lockStarts();
    runner.run(startRequest(std::move(text)));
}

void Scriblet::startConsentedScript() {
    if (startWouldWaitForItself("Starting the patch's script")) return;
    std::unique_lock<std::mutex> starting = runner.lockStarts();
    std::string text;
    {
        std::lock_guard<std::mutex> lock(engineMutex);
        if (!document.consentGranted()) return;
        // The text stays pending until the start's texts store it in script.
        if (document.pendingScript()) text = *document.pendingScript();
    }
    if (text.empty()) return;
    norvo::logger::log(norvo::logger::INFO_LEVEL, "src/ScriptStart.cpp", __LINE__,
                       "Script %s: the user agreed; running the copy kept in the patch",
                       norvo::string::printable(document.path()).c_str());
    StartRunner::Request request = startRequest(std::move(text));
    request.fromPendingScript = true;
    request.confined = true;
    runner.run(std::move(request));
}

void Scriblet::onReset() {
    // One start from reading the text to restarting it, so that a reload on the watcher's
    // thread in between is not undone by restarting the older text.
    if (startWouldWaitForItself("Reset")) return;
    std::unique_lock<std::mutex> starting = runner.lockStarts();
    runner.run(startRequest(scriptCopy()));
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

StartRunner::Request Scriblet::startRequest(std::string text, std::string emptyMessage) {
    StartRunner::Request request;
    request.text = std::move(text);
    request.emptyMessage = std::move(emptyMessage);
    request.path = document.path();
    // The engine is chosen by the path, never by the text.
    std::string name = norvo::string::filename(document.path());
    request.extension = norvo::string::filenameExtension(name);
    if (!hasScriptEngine(request.extension)) request.noEngineMessage = noEngineMessage(name);
    request.sandboxFolder = sandboxFolder();
    // A start destroys the engine whose step failed before it.
    destroyFailedEngine();
    return request;
}

bool Scriblet::keepPlaying(PreparedStart& start, ScriptEngine* playing) {
    if (!start.keepPlayingOnFailure || !start.failed || !playing || playing->failed())
        return false;
    // The patch holds the text as the file does; the next text that compiles switches.
    document.swapScript(start.script);
    document.setMessage(start.message.empty() ? std::string(PREVIOUS_VERSION_PLAYS)
                                               : start.message + "\n" + PREVIOUS_VERSION_PLAYS);
    return true;
}

void Scriblet::takeTexts(PreparedStart& start) {
    // Swaps move no text: the old ones are freed with the start's record, outside the lock.
    document.swapScript(start.script);
    document.swapEngineName(start.engineName);
    document.swapMessage(start.message);
    // The old engine's last words are not the new script's; the new one's may be here.
    document.takeGeneration(start.generation);
    if (start.fromPendingScript) document.swapPendingScript(start.pendingScript);
    // A copy of fixed size: the panel takes it up on its thread.
    std::swap(labels, start.labels);
    labelsSerial.fetch_add(1, std::memory_order_release);
}

void Scriblet::destroyFailedEngine() {
    ScriptEngine* engine = exchange.takeFailedEngine();
    if (!engine) return;
    std::string failedPath;
    {
        // Taken after the engine left the exchange: no reader of the playing engine holds it.
        std::lock_guard<std::mutex> lock(engineMutex);
        failedPath = document.path();
    }
    logStepFailure(failedPath);
    runner.deleteQuietly(engine);
}

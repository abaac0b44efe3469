// Whether the module's script runs, for a host that reports a script that never played.
#include "Scriblet.hpp"
#include "ThreadChecks.hpp"

#include <norvo/logger.hpp>
#include <norvo/string.hpp>

bool Scriblet::failedToRun(std::string& reason) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::failedToRun");
    std::lock_guard<std::mutex> lock(engineMutex);
    ScriptEngine* engine = exchange.playingEngine();
    // A script that did not compile, was refused or did not start may stay as an engine that
    // performs nothing.
    bool failed = document.hasScript() && (!engine || engine->failed());
    // Neither does a file that was named and not read, unless the patch's copy of it waits
    // for consent, whose answer the host hears by itself.
    if (!document.hasScript() && !document.pathProblem().empty() && !document.path().empty() &&
        !document.pendingScript())
        failed = true;
    if (failed) reason = document.currentMessage();
    return failed;
}

size_t Scriblet::takeScriptErrors(std::vector<std::string>& errors) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::takeScriptErrors");
    {
        // Those that a script in its own process raised up to its latest exchange, too.
        std::lock_guard<std::mutex> lock(engineMutex);
        if (ScriptEngine* engine = exchange.playingEngine()) engine->deliverErrors();
    }
    drainMessages();
    return scriptErrors.take(errors);
}

void Scriblet::drainMessages(const std::string* scriptPath) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::drainMessages");
    if (!messages.mayHold()) return;
    std::string named = norvo::string::printable(scriptPath ? *scriptPath : document.path());
    size_t lost = messages.take([&](const char* text, size_t length, uint8_t tag) {
        if (!(tag & MESSAGE_LOGGED)) logScriptLine(named, text, length);
        if ((tag & ~MESSAGE_LOGGED) == MESSAGE_CHATTER) return;
        document.addToHistory(text, length);
    });
    logScriptLinesLost(named, lost);
}

std::vector<std::string> Scriblet::messageHistoryCopy() {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::messageHistoryCopy");
    drainMessages();
    return document.historyCopy();
}

uint64_t Scriblet::messageHistoryAdded() {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::messageHistoryAdded");
    drainMessages();
    return document.historyAdded();
}

int Scriblet::getLatencyFrames() {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::getLatencyFrames");
    std::lock_guard<std::mutex> lock(engineMutex);
    ScriptEngine* engine = exchange.playingEngine();
    return engine ? engine->latencyFrames() : 0;
}

uint64_t Scriblet::getLatePeriods() {
    std::lock_guard<std::mutex> lock(engineMutex);
    ScriptEngine* engine = exchange.playingEngine();
    return runner.retiredLatePeriods() + (engine ? engine->latePeriods() : 0);
}

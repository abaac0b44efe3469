// Whether the module's script runs, for a host that reports a script that never played.
#include "Scriblet.hpp"
#include "ThreadChecks.hpp"

bool Scriblet::failedToRun(std::string& reason) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::failedToRun");
    std::lock_guard<std::mutex> lock(engineMutex);
    ScriptEngine* engine = scriptEngine.load(std::memory_order_acquire);
    // A script that did not compile, was refused or did not start may stay as an engine that
    // performs nothing.
    bool failed = script && !script->empty() && (!engine || engine->failed());
    // Neither does a file that was named and not read, unless the patch's copy of it waits
    // for consent, whose answer the host hears by itself.
    bool noText = !script || script->empty();
    if (noText && !pathProblem.empty() && !path.empty() && !pendingScript) failed = true;
    if (failed) reason = currentMessage();
    return failed;
}

size_t Scriblet::takeScriptErrors(std::vector<std::string>& errors) {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::takeScriptErrors");
    {
        // Those that a script in its own process raised up to its latest exchange, too.
        std::lock_guard<std::mutex> lock(engineMutex);
        if (ScriptEngine* engine = scriptEngine.load(std::memory_order_acquire))
            engine->deliverErrors();
    }
    return scriptErrors.take(errors);
}

std::vector<std::string> Scriblet::messageHistoryCopy() {
    std::string latest = messageCopy();
    if (latest.empty()) return {};
    return {latest};
}

int Scriblet::getLatencyFrames() {
    SCRIBLET_EXPECT_THREAD(isUserInterfaceThread(), "Scriblet::getLatencyFrames");
    std::lock_guard<std::mutex> lock(engineMutex);
    ScriptEngine* engine = scriptEngine.load(std::memory_order_acquire);
    return engine ? engine->latencyFrames() : 0;
}

uint64_t Scriblet::getLatePeriods() {
    std::lock_guard<std::mutex> lock(engineMutex);
    ScriptEngine* engine = scriptEngine.load(std::memory_order_acquire);
    return retiredLatePeriods.load(std::memory_order_relaxed) +
           (engine ? engine->latePeriods() : 0);
}

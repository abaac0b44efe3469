// Whether the module's script runs, for a host that reports a script that never played.
#include "CsoundEngine.hpp"
#include "Scriblet.hpp"

bool Scriblet::failedToRun(std::string& reason) {
    std::lock_guard<std::mutex> lock(engineMutex);
    ScriptEngine* engine = scriptEngine.load(std::memory_order_acquire);
    // A Csound script that did not compile, was refused or did not start stays as an engine
    // that performs nothing.
    auto* csound = dynamic_cast<CsoundEngine*>(engine);
    bool failed = !script.empty() && (!engine || (csound && !csound->compiled()));
    if (failed) reason = message;
    return failed;
}

/*
 * Steps a Scriblet, or a bare CsoundEngine, on the test's own thread. ModuleDriver sends a script
 * through a real file and the module's process, while EngineDriver owns its engine and takes the
 * module's texts mutex around every use of it here.
 */
#include "module_drivers.hpp"

#include <mutex>

#include "CsoundEngine.hpp"
#include "IsolatedEngine.hpp"

namespace csoundtest {

RunApart::RunApart(bool apart) : before(scriptsRunApart()) {
    setScriptsRunApart(apart);
}

RunApart::~RunApart() {
    setScriptsRunApart(before);
}

ModuleDriver::ModuleDriver() : module(new Scriblet) {}

void ModuleDriver::load(const std::string& text, const std::string& name) {
    module->setPath(folder.write(name, text));
}

void ModuleDriver::run(int64_t count) {
    Scriblet::ProcessArgs args;
    args.sampleRate = 48000.f;
    args.sampleTime = 1.f / 48000.f;
    for (int64_t i = 0; i < count; ++i) {
        // The count carries on from one run to the next instead of starting again at 0.
        args.frame = frame++;
        module->process(args);
    }
}

std::string ModuleDriver::engineName() const {
    return module->engineNameCopy();
}

CsoundEngine* ModuleDriver::engine() const {
    return dynamic_cast<CsoundEngine*>(module->playingEngine());
}

EngineDriver::~EngineDriver() {
    std::lock_guard<std::mutex> lock(module->textsMutex());
    engine.reset();
}

void EngineDriver::start(const std::string& script, const std::string& path) {
    std::lock_guard<std::mutex> lock(module->textsMutex());
    // The new engine is constructed before reset destroys the old one, so both exist for a moment.
    engine.reset(new CsoundEngine);
    engine->host = module.get();
    engine->run(path, script);
}

void EngineDriver::period() {
    std::lock_guard<std::mutex> lock(module->textsMutex());
    engine->process();
}

} // namespace csoundtest

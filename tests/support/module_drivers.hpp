#pragma once
// A Scriblet module driven frame by frame on the test thread, and a Csound engine on a module's
// block: what the tests that run a script through the module share.
#include <memory>
#include <string>

#include "Scriblet.hpp"
#include "csound_support.hpp"

struct CsoundEngine;

namespace csoundtest {

// One Scriblet module whose script comes from a real file, stepped on the calling thread.
// Scripts made from now on run apart (or in process) until the scope ends.
struct RunApart {
    bool before;
    explicit RunApart(bool apart = true);
    ~RunApart();
};

struct ModuleDriver {
    TempFolder folder;
    std::unique_ptr<Scriblet> module;
    int64_t frame = 0;

    ModuleDriver();
    // Writes text to a file called name and makes it the module's script.
    void load(const std::string& text, const std::string& name = "script.csd");
    // Calls the module's process once per frame, count times, at 48 kHz.
    void run(int64_t count);
    void setInput(int row, float volts) { module->inputs[row].setVoltage(volts); }
    void setKnob(int row, float value) {
        module->params[Scriblet::KNOB_PARAM + row].setValue(value);
    }
    void setSwitch(int row, bool pressed) {
        module->params[Scriblet::SWITCH_PARAM + row].setValue(pressed ? 1.f : 0.f);
    }
    float output(int row) const { return module->outputs[row].getVoltage(); }
    float light(int row, int colour) const {
        return module->lights[Scriblet::ROW_LIGHT + 3 * row + colour].getBrightness();
    }
    float switchLight(int row, int colour) const {
        return module->lights[Scriblet::SWITCH_LIGHT + 3 * row + colour].getBrightness();
    }
    std::string message() const { return module->messageCopy(); }
    std::string engineName() const;
    // The running engine, or null.
    CsoundEngine* engine() const;
};

// A CsoundEngine on a module's block, started and stepped by the test itself: the test fills
// the block (rates, knobs, switches, inputs) before start and between periods, as the module
// does. Test thread only, apart from period, which any one thread may call.
struct EngineDriver {
    std::unique_ptr<Scriblet> module{new Scriblet};
    std::unique_ptr<CsoundEngine> engine;

    ~EngineDriver();
    ProcessBlock* block() const { return module->engineBlock(); }
    // Replaces the engine with a new one running script (as from a file at path).
    void start(const std::string& script, const std::string& path = "");
    // One engine step under the module's lock.
    void period();
    std::string message() const { return module->messageCopy(); }
};

} // namespace csoundtest

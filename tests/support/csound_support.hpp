#pragma once
// Helpers for the Csound engine's tests: documents built from an orchestra, a module driven
// frame by frame on the test thread, and programs started with an argument vector.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Scriblet.hpp"

struct CsoundEngine;

#include "temp_files.hpp"

namespace csoundtest {

// A whole .csd text: header (sr 48000, the given ksmps and 0dbfs), the orchestra, a score
// and <CsOptions> holding options.
std::string document(const std::string& orchestra, int ksmps = 32,
                     const std::string& zeroDbfs = "1", const std::string& score = "i1 0 3600",
                     const std::string& options = "");

using TempFolder = testfiles::TempDir;

// tests/scripts/six_saws.csd: a script with some weight at its start and in every period.
std::string sixSawsScript();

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

// A finished program: its exit status (or -1 when it did not end normally) and its output.
struct ProgramResult {
    int status = -1;
    // The signal that ended it, or 0; a program that ran out of time was killed (SIGKILL).
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Any thread. Starts program with args in workingFolder (empty: this process's), adding the
// variables in set to the environment and leaving out those named in unset; waits up to
// timeoutSeconds, then kills it.
ProgramResult runProgram(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& set = {},
                         const std::vector<std::string>& unset = {}, int timeoutSeconds = 120,
                         const std::string& workingFolder = "");

using testfiles::readFile;

// The resident memory of this process in kilobytes.
long residentKilobytes();

// Any thread, before the children start. Under AddressSanitizer, has the programs that this
// process starts leave a crash's signal alone, so that a child that crashes on purpose dies by
// its own signal as in a plain build rather than through the sanitizer's handler (which ends
// it with an abort of its own). Elsewhere it does nothing.
void letChildrenDieByTheirOwnSignal();

} // namespace csoundtest

#pragma once
// The options that set a module up before it runs, shared by the commands that take them:
// --input N=SOURCE, --knob N=VALUE, --switch N=0|1 and --trust, N being a jack of module 1 or,
// as M.N, of module M. A knob or switch may also be given timed steps (VALUE,VALUE@SECONDS,...),
// which an offline run applies at their frames.
#include <cstdint>
#include <string>
#include <vector>

#include <norvo/engine.hpp>

#include "cli.hpp"
#include "input_source.hpp"

namespace norvo::host {

// A value that a knob or switch takes, and when: seconds from the first frame.
struct TimedValue {
    double seconds = 0;
    float value = 0;
};

// What the options give one module.
struct ModuleControls {
    InputSource inputs[6];
    bool inputSet[6] = {};
    // The values given to each knob and switch, in time order; empty when not given.
    std::vector<TimedValue> knobs[6];
    std::vector<TimedValue> switches[6];
    // The first option that named the module, for an error when there is no such module.
    std::string namedBy;
};

struct ControlOptions {
    // Module M's at [M - 1], as far as the last module that an option names.
    std::vector<ModuleControls> modules;
    bool trust = false;
    // The options of module number (from 1), or null when none names it.
    const ModuleControls* of(size_t number) const {
        return number >= 1 && number <= modules.size() ? &modules[number - 1] : nullptr;
    }
};

// The help lines of these options.
extern const char* const CONTROL_OPTIONS_HELP;

// Any thread. Reads "VALUE" or timed steps "VALUE@SECONDS,VALUE@SECONDS,..." (the first may
// leave out "@SECONDS" and then holds from the start) into values. False with problem (one
// phrase, naming the part that is wrong) for a part that is no number, an empty part, a
// negative time or times that do not increase. The values' range is left to the caller.
bool parseTimedValues(const std::string& text, std::vector<TimedValue>& values,
                      std::string& problem);

// Main thread. When arg is one of these options, reads its value from reader into options
// and returns true; false otherwise. A bad value sets error (and still returns true).
bool readControlOption(const std::string& arg, cli::ArgumentReader& reader, ControlOptions& options,
                       std::string& error);

// Main thread. The sound files that --input options read, named by their option.
std::vector<cli::NamedFile> soundFileInputs(const ControlOptions& options);

// Main thread, once the modules are made. False with error when an option names a module
// that is not there or was not made (numbered as Session::numberedModules gives them).
bool checkControlModules(const ControlOptions& options,
                         const std::vector<engine::Module*>& numbered, std::string& error);

// Main thread, before the first frame. Sets the knobs and switches of module number to the
// values given for time 0, and marks the inputs given as connected (the others unplugged) and
// every output as connected.
void applyControls(const ControlOptions& options, size_t number, engine::Module* module);

// Main thread. Whether a knob or switch has a step after time 0.
bool hasTimedControls(const ControlOptions& options);

// An input that --input feeds: module number (from 1) and input (from 0).
struct FedInput {
    size_t module;
    int input;
};

// Main thread. The inputs that the options feed, module by module.
std::vector<FedInput> fedInputs(const ControlOptions& options);

// The steps after time 0 of every knob and switch, as frames at one rate, which the audio
// thread applies as the frames come.
class ControlSchedule {
public:
    // Main thread. The steps of options at rate (a step's frame is its time × rate, rounded),
    // for the modules by number (borrowed; a step of a module that is not there is dropped).
    ControlSchedule(const ControlOptions& options, const std::vector<engine::Module*>& numbered,
                    double rate);
    // Audio thread, frames in increasing order; allocates nothing. Sets every parameter
    // whose step falls on frame or before it, and returns the frame of the next step
    // (INT64_MAX when none is left).
    int64_t applyUpTo(int64_t frame);

private:
    struct Step {
        int64_t frame;
        engine::Module* module;
        int param;
        float value;
    };
    std::vector<Step> steps;
    size_t next = 0;
};

// Audio thread; allocates nothing. Writes the voltages of the inputs fed (fedInputs, in that
// order) for count frames from first into rows, fed.size() a frame (rows[frame * fed.size() +
// k]).
void fillInputs(ControlOptions& options, const std::vector<FedInput>& fed, int64_t first, int count,
                double rate, float* rows);

} // namespace norvo::host

#pragma once
// The options that set a module up before it runs, shared by the commands that take them:
// --input N=SOURCE, --knob N=VALUE, --switch N=0|1 and --trust.
#include <string>
#include <vector>

#include <norvo/engine.hpp>

#include "cli.hpp"
#include "input_source.hpp"

namespace norvo::host {

struct ControlOptions {
    InputSource inputs[6];
    bool inputSet[6] = {};
    float knobs[6] = {};
    bool knobSet[6] = {};
    float switches[6] = {};
    bool switchSet[6] = {};
    bool trust = false;
};

// The help lines of these options.
extern const char* const CONTROL_OPTIONS_HELP;

// Main thread. When arg is one of these options, reads its value from reader into options
// and returns true; false otherwise. A bad value sets error (and still returns true).
bool readControlOption(const std::string& arg, cli::ArgumentReader& reader, ControlOptions& options,
                       std::string& error);

// Main thread. The sound files that --input options read, named by their option.
std::vector<cli::NamedFile> soundFileInputs(const ControlOptions& options);

// Main thread, before the first frame. Sets the knobs and switches given and marks the
// inputs given as connected (the others unplugged) and every output as connected.
void applyControls(const ControlOptions& options, engine::Module* module);

// Audio thread; allocates nothing. Writes the voltages of the inputs given for count frames
// from first into rows, six a frame (rows[frame * 6 + input]); the other inputs' places are
// left as they are.
void fillInputs(ControlOptions& options, int64_t first, int count, double rate, float* rows);

} // namespace norvo::host

#pragma once
// The options that set a module up before it runs, shared by the commands that take them:
// --input N=SOURCE, --knob N=VALUE, --switch N=0|1 and --trust.
#include <string>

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

// Main thread, before the first frame. Sets the knobs and switches given and marks the
// inputs given as connected (the others unplugged) and every output as connected.
void applyControls(const ControlOptions& options, engine::Module* module);

// Audio thread; allocates nothing. Feeds the connected inputs their voltage for frame.
void feedInputs(ControlOptions& options, engine::Module* module, int64_t frame, double rate);

} // namespace norvo::host

#pragma once
// The options that set a module up before it runs, shared by the commands that take them:
// --input N=SOURCE, --knob N=VALUE, --switch N=0|1 and --trust. A knob or switch may also
// be given timed steps (VALUE,VALUE@SECONDS,...), which an offline run applies at their frames.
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

struct ControlOptions {
    InputSource inputs[6];
    bool inputSet[6] = {};
    // The values given to each knob and switch, in time order; empty when not given.
    std::vector<TimedValue> knobs[6];
    std::vector<TimedValue> switches[6];
    bool trust = false;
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

// Main thread, before the first frame. Sets the knobs and switches to the values given for
// time 0, and marks the inputs given as connected (the others unplugged) and every output as
// connected.
void applyControls(const ControlOptions& options, engine::Module* module);

// Main thread. Whether a knob or switch has a step after time 0.
bool hasTimedControls(const ControlOptions& options);

// The steps after time 0 of every knob and switch, as frames at one rate, which the audio
// thread applies as the frames come.
class ControlSchedule {
public:
    // Main thread. The steps of options at rate (a step's frame is its time × rate, rounded).
    ControlSchedule(const ControlOptions& options, double rate);
    // Audio thread, frames in increasing order; allocates nothing. Sets every parameter of
    // module whose step falls on frame or before it, and returns the frame of the next step
    // (INT64_MAX when none is left).
    int64_t applyUpTo(engine::Module* module, int64_t frame);

private:
    struct Step {
        int64_t frame;
        int param;
        float value;
    };
    std::vector<Step> steps;
    size_t next = 0;
};

// Audio thread; allocates nothing. Writes the voltages of the inputs given for count frames
// from first into rows, six a frame (rows[frame * 6 + input]); the other inputs' places are
// left as they are.
void fillInputs(ControlOptions& options, int64_t first, int count, double rate, float* rows);

} // namespace norvo::host

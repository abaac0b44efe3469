#pragma once
// What feeds an input jack in an offline render: a constant voltage, a test signal or a
// sound file.
#include <cstdint>
#include <string>
#include <vector>

namespace norvo::host {

// Sound files and audio devices carry volts divided by this: full scale is 5 V.
constexpr float VOLTS_PER_FULL_SCALE = 5.f;

struct InputSource {
    enum Kind { CONSTANT, SINE, SQUARE, SAW, NOISE, SOUND_FILE };
    Kind kind = CONSTANT;
    // The constant's voltage, or the signal's peak voltage.
    double amplitude = 0.0;
    double frequency = 0.0;
    // A sound file's path, its first channel in volts, and its own sample rate.
    std::string path;
    std::vector<float> samples;
    double fileRate = 0.0;
    uint32_t noiseState = 0x9e3779b9u;

    // Audio thread; allocates nothing. The voltage at frame for a render at sampleRate.
    float voltageAt(int64_t frame, double sampleRate);
};

// Main thread. Reads "VOLTS", "sine:FREQ[:AMP]", "square:FREQ[:AMP]", "saw:FREQ[:AMP]",
// "noise[:AMP]" (AMP in volts, default 5) or the path of a sound file (read whole, first
// channel). False with a one-line error.
bool parseInputSource(const std::string& text, InputSource& source, std::string& error);

} // namespace norvo::host

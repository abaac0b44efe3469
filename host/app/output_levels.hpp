#pragma once
// The peak and RMS level of each of a module's six outputs over an offline render.
#include <cstdint>

namespace norvo::host {

constexpr int OUTPUT_COUNT = 6;

// Per output: peak and sum of squares over the run's finite samples, and how many samples
// were not finite (NaN or infinite), which the peak and the sum leave out.
struct OutputLevels {
    float peak[OUTPUT_COUNT] = {};
    double sumSquares[OUTPUT_COUNT] = {};
    int64_t nonFinite[OUTPUT_COUNT] = {};

    // Audio thread. Takes in count frames of six voltages each, in frame order; the sums are
    // the same whatever the frames are grouped in.
    void add(const float* frames, int count);
};

} // namespace norvo::host

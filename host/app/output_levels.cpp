#include "output_levels.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

// The six outputs are kept side by side in vector lanes: outputs 1 to 4 in `low`,
// outputs 3 to 6 in `high` (so a frame is two loads and outputs 3 and 4 are done twice, their
// `high` lanes unused). Each lane takes the same steps as `sum += double(v) * v` and
// `peak = max(peak, |v|)` frame after frame, so no sum and no peak differs from adding the
// frames one by one. A sample that is not finite is counted and taken as 0 for both: one NaN
// or infinity would otherwise make the RMS NaN or infinite and the peak infinite.

namespace norvo::host {
namespace {

typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Bits4 __attribute__((vector_size(16)));
typedef double Doubles4 __attribute__((vector_size(32)));

Floats4 loadFloats4(const float* from) {
    Floats4 v;
    std::memcpy(&v, from, sizeof v);
    return v;
}

// In the compiler's vector types, so that every processor gets its own vector instructions.
void addSideBySide(OutputLevels& levels, const float* frames, int count) {
    Floats4 lowPeak = {levels.peak[0], levels.peak[1], levels.peak[2], levels.peak[3]};
    Floats4 highPeak = {levels.peak[2], levels.peak[3], levels.peak[4], levels.peak[5]};
    const double* sums = levels.sumSquares;
    Doubles4 lowSum = {sums[0], sums[1], sums[2], sums[3]};
    Doubles4 highSum = {sums[2], sums[3], sums[4], sums[5]};
    const Bits4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    const float inf = __builtin_inff();
    const Floats4 infinity = {inf, inf, inf, inf};
    // Per lane, the samples that were not finite in this call.
    Bits4 lowBad = {}, highBad = {};
    for (int i = 0; i < count; ++i) {
        const float* frame = frames + size_t(i) * OUTPUT_COUNT;
        Floats4 low = loadFloats4(frame), high = loadFloats4(frame + 2);
        Floats4 lowSize = Floats4(Bits4(low) & magnitude);
        Floats4 highSize = Floats4(Bits4(high) & magnitude);
        // All ones where finite (a NaN compares false), zero elsewhere.
        Bits4 lowFinite = lowSize < infinity, highFinite = highSize < infinity;
        lowBad += lowFinite + 1;
        highBad += highFinite + 1;
        low = Floats4(Bits4(low) & lowFinite);
        high = Floats4(Bits4(high) & highFinite);
        lowSize = Floats4(Bits4(lowSize) & lowFinite);
        highSize = Floats4(Bits4(highSize) & highFinite);
        lowPeak = lowPeak < lowSize ? lowSize : lowPeak;
        highPeak = highPeak < highSize ? highSize : highPeak;
        Doubles4 lowWide = __builtin_convertvector(low, Doubles4);
        Doubles4 highWide = __builtin_convertvector(high, Doubles4);
        lowSum += lowWide * lowWide;
        highSum += highWide * highWide;
    }
    for (int o = 0; o < 4; ++o) {
        levels.peak[o] = lowPeak[o];
        levels.sumSquares[o] = lowSum[o];
        levels.nonFinite[o] += lowBad[o];
    }
    for (int o = 4; o < OUTPUT_COUNT; ++o) {
        levels.peak[o] = highPeak[o - 2];
        levels.sumSquares[o] = highSum[o - 2];
        levels.nonFinite[o] += highBad[o - 2];
    }
}

} // namespace

void OutputLevels::add(const float* frames, int count) {
    addSideBySide(*this, frames, count);
}

} // namespace norvo::host

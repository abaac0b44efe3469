#include "output_levels.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <emmintrin.h>

// The six outputs are kept side by side in vector lanes. Each lane takes the same steps as
// `sum += double(v) * v` and `peak = max(peak, |v|)` frame after frame, so no sum and no peak
// differs from adding the frames one by one. A sample that is not finite is counted and taken
// as 0 for both: one NaN or infinity would otherwise make the RMS NaN or infinite and the peak
// infinite.
//
// Samples are nearly always finite, so a block is first taken in without looking: a NaN or an
// infinity then leaves a sum that is not finite (the square of a finite float never overflows
// a double), and only such a block is taken in again, from the sums before it, sample by
// sample with the count.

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

// The peaks of two frames at a time: twelve floats are three vectors of four, each holding its
// own outputs (1-4, then 5, 6, 1, 2, then 3-6), with the highest and lowest value of each lane.
// Floats widen to doubles exactly, so the float extremes are the ones the doubles would give.
struct FloatExtremes {
    __m128 high[3], low[3];

    // From the peaks so far, each as its highest value and its negated lowest.
    explicit FloatExtremes(const float* peak) {
        high[0] = _mm_setr_ps(peak[0], peak[1], peak[2], peak[3]);
        high[1] = _mm_setr_ps(peak[4], peak[5], peak[0], peak[1]);
        high[2] = _mm_setr_ps(peak[2], peak[3], peak[4], peak[5]);
        for (int k = 0; k < 3; ++k)
            low[k] = _mm_sub_ps(_mm_setzero_ps(), high[k]);
    }
    void take(int k, __m128 v) {
        high[k] = _mm_max_ps(high[k], v);
        low[k] = _mm_min_ps(low[k], v);
    }
    // Output o's peak: the larger of its highest value and its negated lowest, in every lane
    // that holds it; +0 rather than -0 for a silent output.
    void store(float* peak) const {
        float highs[12], lows[12];
        for (int k = 0; k < 3; ++k) {
            _mm_storeu_ps(highs + 4 * k, high[k]);
            _mm_storeu_ps(lows + 4 * k, low[k]);
        }
        for (int o = 0; o < OUTPUT_COUNT; ++o) {
            float top = std::max(highs[o], highs[o + OUTPUT_COUNT]);
            float bottom = std::min(lows[o], lows[o + OUTPUT_COUNT]);
            peak[o] = std::fabs(std::max(top, -bottom));
        }
    }
};

// Three pairs of outputs (1 and 2, 3 and 4, 5 and 6), each widened to two doubles (which
// hold every float exactly) for the sums of squares; the peaks from the floats, two frames at a
// time. False, with levels changed, when a sample was not finite. In SSE2, which every x86-64
// processor has: the compiler's vector types gave a loop of scalar conversions here.
bool addAllFinite(OutputLevels& levels, const float* frames, int count) {
    double* s = levels.sumSquares;
    FloatExtremes extremes(levels.peak);
    __m128d sum12 = _mm_loadu_pd(s), sum34 = _mm_loadu_pd(s + 2), sum56 = _mm_loadu_pd(s + 4);
    auto addSquares = [](__m128d& sum, __m128 twoLow) {
        __m128d v = _mm_cvtps_pd(twoLow);
        sum = _mm_add_pd(sum, _mm_mul_pd(v, v));
    };
    // The extremes of three vectors that hold two frames, and the squares of the first frame
    // (a, the high half of a, the low half of b).
    auto takeFirstFrame = [&](__m128 a, __m128 b, __m128 c) {
        extremes.take(0, a);
        extremes.take(1, b);
        extremes.take(2, c);
        addSquares(sum12, a);
        addSquares(sum34, _mm_movehl_ps(a, a));
        addSquares(sum56, b);
    };
    int i = 0;
    for (; i + 2 <= count; i += 2) {
        const float* two = frames + size_t(i) * OUTPUT_COUNT;
        __m128 a = _mm_loadu_ps(two), b = _mm_loadu_ps(two + 4), c = _mm_loadu_ps(two + 8);
        takeFirstFrame(a, b, c);
        addSquares(sum12, _mm_movehl_ps(b, b));
        addSquares(sum34, c);
        addSquares(sum56, _mm_movehl_ps(c, c));
    }
    if (i < count) {
        // The last frame of an odd count, padded with the same frame's values, which change no
        // extreme; its squares are added once.
        const float* frame = frames + size_t(i) * OUTPUT_COUNT;
        __m128 a = _mm_loadu_ps(frame);
        __m128 b = _mm_setr_ps(frame[4], frame[5], frame[0], frame[1]);
        __m128 c = _mm_setr_ps(frame[2], frame[3], frame[4], frame[5]);
        takeFirstFrame(a, b, c);
    }
    extremes.store(levels.peak);
    _mm_storeu_pd(s, sum12);
    _mm_storeu_pd(s + 2, sum34);
    _mm_storeu_pd(s + 4, sum56);
    bool finite = true;
    for (int o = 0; o < OUTPUT_COUNT; ++o) {
        // A NaN compares false.
        finite = finite && s[o] < __builtin_inf();
    }
    return finite;
}

// Outputs 1 to 4 in `low`, outputs 3 to 6 in `high` (so a frame is two loads and outputs 3
// and 4 are done twice, their `high` lanes unused).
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
    const OutputLevels before = *this;
    if (addAllFinite(*this, frames, count)) return;
    *this = before;
    addSideBySide(*this, frames, count);
}

} // namespace norvo::host

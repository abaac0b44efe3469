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

// Three pairs of outputs (1 and 2, 3 and 4, 5 and 6), each widened to two doubles (which
// hold every float exactly); the peak is the larger of the highest value and the negated
// lowest. False, with levels changed, when a sample was not finite. In SSE2, which every
// x86-64 processor has: the compiler's vector types gave a loop of scalar conversions here.
bool addAllFinite(OutputLevels& levels, const float* frames, int count) {
    const float* p = levels.peak;
    double* s = levels.sumSquares;
    __m128d high12 = _mm_set_pd(p[1], p[0]), high34 = _mm_set_pd(p[3], p[2]);
    __m128d high56 = _mm_set_pd(p[5], p[4]);
    const __m128d zero = _mm_setzero_pd();
    __m128d low12 = _mm_sub_pd(zero, high12), low34 = _mm_sub_pd(zero, high34);
    __m128d low56 = _mm_sub_pd(zero, high56);
    __m128d sum12 = _mm_loadu_pd(s), sum34 = _mm_loadu_pd(s + 2), sum56 = _mm_loadu_pd(s + 4);
    auto widen = [](const float* two) {
        return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64((const __m128i*)two)));
    };
    for (int i = 0; i < count; ++i) {
        const float* frame = frames + size_t(i) * OUTPUT_COUNT;
        __m128d v12 = widen(frame), v34 = widen(frame + 2), v56 = widen(frame + 4);
        high12 = _mm_max_pd(high12, v12);
        high34 = _mm_max_pd(high34, v34);
        high56 = _mm_max_pd(high56, v56);
        low12 = _mm_min_pd(low12, v12);
        low34 = _mm_min_pd(low34, v34);
        low56 = _mm_min_pd(low56, v56);
        sum12 = _mm_add_pd(sum12, _mm_mul_pd(v12, v12));
        sum34 = _mm_add_pd(sum34, _mm_mul_pd(v34, v34));
        sum56 = _mm_add_pd(sum56, _mm_mul_pd(v56, v56));
    }
    double highs[OUTPUT_COUNT], lows[OUTPUT_COUNT];
    _mm_storeu_pd(highs, high12);
    _mm_storeu_pd(highs + 2, high34);
    _mm_storeu_pd(highs + 4, high56);
    _mm_storeu_pd(lows, low12);
    _mm_storeu_pd(lows + 2, low34);
    _mm_storeu_pd(lows + 4, low56);
    _mm_storeu_pd(s, sum12);
    _mm_storeu_pd(s + 2, sum34);
    _mm_storeu_pd(s + 4, sum56);
    bool finite = true;
    for (int o = 0; o < OUTPUT_COUNT; ++o) {
        // +0 rather than -0 for a silent output.
        levels.peak[o] = std::fabs(float(std::max(highs[o], -lows[o])));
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

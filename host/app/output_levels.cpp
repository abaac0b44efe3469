#include "output_levels.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define LEVELS_HAVE_AVX_VERSION 1
#endif

// Both versions keep the six outputs side by side in vector lanes: outputs 1 to 4 in `low`,
// outputs 3 to 6 in `high` (so a frame is two loads and outputs 3 and 4 are done twice, their
// `high` lanes unused). Each lane takes the same steps as `sum += double(v) * v` and
// `peak = max(peak, |v|)` frame after frame, so no sum and no peak differs from adding the
// frames one by one. A peak is never NaN: a NaN sample compares false and leaves it.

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

// Any processor, in the compiler's vector types.
void addPortable(OutputLevels& levels, const float* frames, int count) {
    Floats4 lowPeak = {levels.peak[0], levels.peak[1], levels.peak[2], levels.peak[3]};
    Floats4 highPeak = {levels.peak[2], levels.peak[3], levels.peak[4], levels.peak[5]};
    const double* sums = levels.sumSquares;
    Doubles4 lowSum = {sums[0], sums[1], sums[2], sums[3]};
    Doubles4 highSum = {sums[2], sums[3], sums[4], sums[5]};
    const Bits4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    for (int i = 0; i < count; ++i) {
        const float* frame = frames + size_t(i) * OUTPUT_COUNT;
        Floats4 low = loadFloats4(frame), high = loadFloats4(frame + 2);
        Floats4 lowSize = Floats4(Bits4(low) & magnitude);
        Floats4 highSize = Floats4(Bits4(high) & magnitude);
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
    }
    for (int o = 4; o < OUTPUT_COUNT; ++o) {
        levels.peak[o] = highPeak[o - 2];
        levels.sumSquares[o] = highSum[o - 2];
    }
}

#ifdef LEVELS_HAVE_AVX_VERSION
// Processors with AVX: the widening of four floats is one instruction, which the compiler's
// vector types do not give (14 instructions a frame instead of 19). Outputs 5 and 6 are summed
// from their own 64-bit load, which needs no alignment.
__attribute__((target("avx"))) void addAvx(OutputLevels& levels, const float* frames, int count) {
    __m128 lowPeak = _mm_loadu_ps(levels.peak);
    __m128 highPeak = _mm_loadu_ps(levels.peak + 2);
    __m256d lowSum = _mm256_loadu_pd(levels.sumSquares);
    __m128d topSum = _mm_loadu_pd(levels.sumSquares + 4);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    for (int i = 0; i < count; ++i) {
        const float* frame = frames + size_t(i) * OUTPUT_COUNT;
        __m128 low = _mm_loadu_ps(frame), high = _mm_loadu_ps(frame + 2);
        // maxps gives its second operand when the first is NaN or the two are equal.
        lowPeak = _mm_max_ps(_mm_and_ps(low, magnitude), lowPeak);
        highPeak = _mm_max_ps(_mm_and_ps(high, magnitude), highPeak);
        __m256d lowWide = _mm256_cvtps_pd(low);
        __m128d topWide = _mm_cvtps_pd(
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(frame + 4))));
        lowSum = _mm256_add_pd(lowSum, _mm256_mul_pd(lowWide, lowWide));
        topSum = _mm_add_pd(topSum, _mm_mul_pd(topWide, topWide));
    }
    float high[4];
    _mm_storeu_ps(high, highPeak);
    _mm_storeu_ps(levels.peak, lowPeak);
    levels.peak[4] = high[2];
    levels.peak[5] = high[3];
    _mm256_storeu_pd(levels.sumSquares, lowSum);
    _mm_storeu_pd(levels.sumSquares + 4, topSum);
}
#endif

} // namespace

void OutputLevels::add(const float* frames, int count) {
#ifdef LEVELS_HAVE_AVX_VERSION
    static const bool haveAvx = __builtin_cpu_supports("avx");
    if (haveAvx) return addAvx(*this, frames, count);
#endif
    addPortable(*this, frames, count);
}

} // namespace norvo::host

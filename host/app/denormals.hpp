#pragma once
// Audio threads run with flush-to-zero and denormals-are-zero, as real hosts do, so that a
// decaying filter never slows down on subnormal numbers.
#if defined(__SSE__) || defined(__x86_64__)
#include <pmmintrin.h>
#include <xmmintrin.h>
#endif

namespace norvo::host {

// The calling thread only.
inline void enableFlushToZero() {
#if defined(__SSE__) || defined(__x86_64__)
    _MM_SET_FLUSH_ZERO_MODE(_MM_FLUSH_ZERO_ON);
    _MM_SET_DENORMALS_ZERO_MODE(_MM_DENORMALS_ZERO_ON);
#endif
}

} // namespace norvo::host

// Folding the lanes of SSE2 registers that vector loops over 16-bit values keep.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

#if defined(__SSE2__)
// Folds the eight 16-bit lanes of running minima `low` and maxima `high`, as the vector loops
// over 16-bit values keep them, into `lowest` and `highest`.
inline void foldLanes(__m128i low, __m128i high, int16_t& lowest, int16_t& highest) {
    alignas(16) int16_t lanes[2][8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), high);
    for (int i = 0; i < 8; ++i) {
        lowest = lanes[0][i] < lowest ? lanes[0][i] : lowest;
        highest = lanes[1][i] > highest ? lanes[1][i] : highest;
    }
}
#endif

} // namespace talvex

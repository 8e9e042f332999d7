// Median edge prediction: turns the rows of a plane into residuals against the median edge
// detector of their west, north and north-west neighbours, and planes of residuals back in place.
#include "common/lanes.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

namespace {

// Residuals are formed and undone in unsigned arithmetic: wrapping modulo 2^32 keeps the transform
// exactly reversible without signed overflow, whatever values a damaged plane holds.
inline int32_t wrapSub(int32_t value, int32_t prediction) {
    return static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(prediction));
}
inline int32_t wrapAdd(int32_t residual, int32_t prediction) {
    return static_cast<int32_t>(static_cast<uint32_t>(residual) +
                                static_cast<uint32_t>(prediction));
}

// The predictor as two selects with no branch, so that the per-cell loops carry no
// data-dependent jumps. When c equals both a and b the two selects agree (both give a).
inline int32_t predict(int32_t a, int32_t b, int32_t c) {
    const int32_t low = a < b ? a : b;
    const int32_t high = a < b ? b : a;
    // When c lies strictly between a and b, a + b − c does too, so the wrapped sum is exact;
    // otherwise it is discarded by a select.
    int32_t p = wrapSub(wrapAdd(a, b), c);
    p = c >= high ? low : p;
    p = c <= low ? high : p;
    return p;
}

// predictRow cell by cell, in the values' own width: the residuals of 16-bit values (below 2^14
// in magnitude) fit 16 bits, and the selects then handle twice as many cells per vector as in
// 32 bits.
template <typename Value>
void predictRowOf(std::span<const Value> above, std::span<const Value> values,
                  std::span<Value> residuals) {
    const size_t width = values.size();
    if (width == 0) {
        return;
    }
    // Raw pointers into rows that never overlap (the residuals have a buffer of their own), so
    // that the compiler is free to handle several cells at a time.
    const Value* v = values.data();
    Value* out = residuals.data();
    if (above.empty()) {
        out[0] = v[0];
        for (size_t x = 1; x < width; ++x) {
            out[x] = static_cast<Value>(wrapSub(v[x], v[x - 1]));
        }
        return;
    }
    const Value* up = above.data();
    out[0] = static_cast<Value>(wrapSub(v[0], up[0]));
    for (size_t x = 1; x < width; ++x) {
        out[x] = static_cast<Value>(wrapSub(v[x], predict(v[x - 1], up[x], up[x - 1])));
    }
}

} // namespace

void predictRow(std::span<const int16_t> above, std::span<const int16_t> values,
                std::span<int16_t> residuals, int16_t& lowest, int16_t& highest) {
    const size_t width = values.size();
    if (width == 0) {
        return;
    }
    int16_t* out = residuals.data();
    // Cells 1 … scalarFrom − 1 are done eight at a time, with their range; the rest one by one.
    size_t scalarFrom = 1;
    if (above.empty()) {
        predictRowOf(above, values, residuals);
    } else {
        const int16_t* v = values.data();
        const int16_t* up = above.data();
        out[0] = static_cast<int16_t>(v[0] - up[0]);
#if defined(__SSE2__)
        // The predictor's two selects as masks, the range as running minimum and maximum.
        // Values below 2^14 in magnitude keep a + b − c inside 16 bits.
        __m128i low8 = _mm_set1_epi16(lowest);
        __m128i high8 = _mm_set1_epi16(highest);
        for (; scalarFrom + 8 <= width; scalarFrom += 8) {
            const size_t x = scalarFrom;
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x - 1));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(up + x - 1));
            const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x));
            const __m128i lo = _mm_min_epi16(a, b);
            const __m128i hi = _mm_max_epi16(a, b);
            __m128i p = _mm_sub_epi16(_mm_add_epi16(a, b), c);
            const __m128i belowHigh = _mm_cmpgt_epi16(hi, c); // else c ≥ high: low
            p = _mm_or_si128(_mm_and_si128(belowHigh, p), _mm_andnot_si128(belowHigh, lo));
            const __m128i aboveLow = _mm_cmpgt_epi16(c, lo); // else c ≤ low: high
            p = _mm_or_si128(_mm_and_si128(aboveLow, p), _mm_andnot_si128(aboveLow, hi));
            const __m128i residual = _mm_sub_epi16(value, p);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), residual);
            low8 = _mm_min_epi16(low8, residual);
            high8 = _mm_max_epi16(high8, residual);
        }
        foldLanes(low8, high8, lowest, highest);
#endif
        for (size_t x = scalarFrom; x < width; ++x) {
            out[x] = static_cast<int16_t>(v[x] - predict(v[x - 1], up[x], up[x - 1]));
        }
    }
    lowest = std::min(lowest, out[0]);
    highest = std::max(highest, out[0]);
    for (size_t x = scalarFrom; x < width; ++x) {
        lowest = std::min(lowest, out[x]);
        highest = std::max(highest, out[x]);
    }
}

namespace {

// N planes of 16-bit residuals back into values in place, their rows in one loop so that the
// planes' west-to-east chains overlap: the prediction's arithmetic, wrapped to 16 bits.
template <size_t N>
void unpredictTogether(int16_t* const* planes, size_t width, size_t first, size_t last) {
    auto add = [](int32_t residual, int32_t prediction) {
        return static_cast<int16_t>(static_cast<uint16_t>(residual + prediction));
    };
    // Every plane's step of one cell, spelled out per plane so that each plane's state stays in
    // registers.
    auto eachPlane = [](auto&& step) {
        [&]<size_t... P>(std::index_sequence<P...>) {
            (step(P), ...);
        }
        (std::make_index_sequence<N>{});
    };
    std::array<int16_t*, N> row;
    std::array<const int16_t*, N> up;
    std::array<int32_t, N> west;
    size_t y = first;
    if (y == 0) {
        eachPlane([&](size_t p) {
            row[p] = planes[p];
            west[p] = row[p][0];
        });
        for (size_t x = 1; x < width; ++x) {
            eachPlane([&](size_t p) {
                west[p] = add(row[p][x], west[p]);
                row[p][x] = static_cast<int16_t>(west[p]);
            });
        }
        y = 1;
    } else {
        eachPlane([&](size_t p) { row[p] = planes[p] + (y - 1) * width; });
    }
    for (; y < last; ++y) {
        eachPlane([&](size_t p) {
            up[p] = row[p];
            row[p] += width;
            west[p] = add(row[p][0], up[p][0]);
            row[p][0] = static_cast<int16_t>(west[p]);
        });
        for (size_t x = 1; x < width; ++x) {
            eachPlane([&](size_t p) {
                west[p] = add(row[p][x], predict(west[p], up[p][x], up[p][x - 1]));
                row[p][x] = static_cast<int16_t>(west[p]);
            });
        }
    }
}

// One plane alone: two rows at a time, the lower one a column behind the upper one (whose cells
// it reads as its north and north-west), so that their west-to-east chains overlap as the
// planes' chains do when several go together. Row 0, and a last row without a partner, go on
// their own. The arithmetic is unpredictTogether's.
void unpredictAlone(int16_t* plane, size_t width, size_t first, size_t last) {
    auto add = [](int32_t residual, int32_t prediction) {
        return static_cast<int16_t>(static_cast<uint16_t>(residual + prediction));
    };
    // Row `row` against the row above it, `up` (none for row 0).
    auto oneRow = [&](const int16_t* up, int16_t* row) {
        int32_t west = up == nullptr ? row[0] : add(row[0], up[0]);
        row[0] = static_cast<int16_t>(west);
        for (size_t x = 1; x < width; ++x) {
            west = add(row[x], up == nullptr ? west : predict(west, up[x], up[x - 1]));
            row[x] = static_cast<int16_t>(west);
        }
    };
    size_t y = first;
    if (y == 0) {
        oneRow(nullptr, plane);
        y = 1;
    }
    for (; y + 1 < last; y += 2) {
        const int16_t* up = plane + (y - 1) * width;
        int16_t* a = plane + y * width;
        int16_t* b = a + width;
        int32_t westA = add(a[0], up[0]);
        a[0] = static_cast<int16_t>(westA);
        westA = add(a[1], predict(westA, up[1], up[0]));
        a[1] = static_cast<int16_t>(westA);
        int32_t westB = add(b[0], a[0]);
        b[0] = static_cast<int16_t>(westB);
        for (size_t x = 2; x < width; ++x) {
            westA = add(a[x], predict(westA, up[x], up[x - 1]));
            a[x] = static_cast<int16_t>(westA);
            westB = add(b[x - 1], predict(westB, a[x - 1], a[x - 2]));
            b[x - 1] = static_cast<int16_t>(westB);
        }
        westB = add(b[width - 1], predict(westB, a[width - 1], a[width - 2]));
        b[width - 1] = static_cast<int16_t>(westB);
    }
    if (y < last) {
        oneRow(plane + (y - 1) * width, plane + y * width);
    }
}

#if defined(__SSE2__)
// Eight rows at once, as a wavefront: lane i of a vector holds row y + i at column t − i, so that
// the eight cells of step t depend only on step t − 1 (their west, and the north of the lane
// below) and step t − 2 (the north-west), never on each other. Row i's cells come in, and go
// back, eight columns at a time, through a transpose of eight rows each loaded i columns to the
// left. The rows work in a scratch copy with margins, which the lanes that run ahead of column 0
// or past the last column read and write; those cells never feed a real one, and column 0 takes
// its north alone, as the scalar loop does. The arithmetic is unpredictTogether's, lane by lane.
constexpr size_t WaveRows = 8;
constexpr size_t WaveLeft = 8;   // scratch columns before column 0
constexpr size_t WaveRight = 16; // and after the last: the lanes run up to 14 past it

inline void transpose8(__m128i* v) {
    const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]);
    const __m128i a1 = _mm_unpackhi_epi16(v[0], v[1]);
    const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]);
    const __m128i a3 = _mm_unpackhi_epi16(v[2], v[3]);
    const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]);
    const __m128i a5 = _mm_unpackhi_epi16(v[4], v[5]);
    const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]);
    const __m128i a7 = _mm_unpackhi_epi16(v[6], v[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2);
    const __m128i b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3);
    const __m128i b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6);
    const __m128i b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7);
    const __m128i b7 = _mm_unpackhi_epi32(a5, a7);
    v[0] = _mm_unpacklo_epi64(b0, b4);
    v[1] = _mm_unpackhi_epi64(b0, b4);
    v[2] = _mm_unpacklo_epi64(b1, b5);
    v[3] = _mm_unpackhi_epi64(b1, b5);
    v[4] = _mm_unpacklo_epi64(b2, b6);
    v[5] = _mm_unpackhi_epi64(b2, b6);
    v[6] = _mm_unpacklo_epi64(b3, b7);
    v[7] = _mm_unpackhi_epi64(b3, b7);
}

// The predictor of eight lanes: predict's two selects.
inline __m128i predictLanes(__m128i a, __m128i b, __m128i c) {
    const __m128i low = _mm_min_epi16(a, b);
    const __m128i high = _mm_max_epi16(a, b);
    __m128i p = _mm_sub_epi16(_mm_add_epi16(a, b), c);
    const __m128i keepBelowHigh = _mm_cmpgt_epi16(high, c); // c < high
    p = _mm_or_si128(_mm_and_si128(keepBelowHigh, p), _mm_andnot_si128(keepBelowHigh, low));
    const __m128i keepAboveLow = _mm_cmpgt_epi16(c, low); // c > low
    return _mm_or_si128(_mm_and_si128(keepAboveLow, p), _mm_andnot_si128(keepAboveLow, high));
}

// Rows y … y + 7 (y ≥ 1) of N planes, the row above them values already, the planes' steps side
// by side so that their chains overlap; `scratch` has room for N × nine rows of
// width + WaveLeft + WaveRight cells.
template <size_t N>
void unpredictEightRows(int16_t* const* planes, size_t width, size_t y,
                        std::vector<int16_t>& scratch) {
    const size_t stride = width + WaveLeft + WaveRight;
    // Each plane's scratch: row 0 the row above, rows 1 … 8 the residuals, then the values.
    std::array<const int16_t*, N> above;
    std::array<int16_t*, N> rows;
    for (size_t p = 0; p < N; ++p) {
        int16_t* own = scratch.data() + p * (WaveRows + 1) * stride;
        for (size_t r = 0; r <= WaveRows; ++r) {
            std::copy_n(planes[p] + (y - 1 + r) * width, width, own + r * stride + WaveLeft);
        }
        above[p] = own + WaveLeft;
        rows[p] = own + stride + WaveLeft;
    }
    // columnZero[j]: lane j alone, the lane at column 0 in step j.
    __m128i columnZero[WaveRows];
    for (size_t j = 0; j < WaveRows; ++j) {
        alignas(16) std::array<int16_t, WaveRows> lanes{};
        lanes[j] = -1;
        columnZero[j] = _mm_load_si128(reinterpret_cast<const __m128i*>(lanes.data()));
    }
    __m128i west[N];        // step t − 1's cells
    __m128i northBefore[N]; // step t − 1's norths: step t's north-wests
    for (size_t p = 0; p < N; ++p) {
        west[p] = _mm_setzero_si128();
        northBefore[p] = _mm_setzero_si128();
    }
    __m128i v[N][WaveRows];
    const auto block = [&](size_t column, bool atColumnZero) {
        for (size_t p = 0; p < N; ++p) {
            for (size_t i = 0; i < WaveRows; ++i) {
                v[p][i] = _mm_loadu_si128(
                    reinterpret_cast<const __m128i*>(rows[p] + i * stride + column - i));
            }
            transpose8(v[p]); // v[p][j]: step column + j's residuals
        }
        for (size_t j = 0; j < WaveRows; ++j) {
            for (size_t p = 0; p < N; ++p) {
                const __m128i north =
                    _mm_or_si128(_mm_slli_si128(west[p], 2),
                                 _mm_cvtsi32_si128(static_cast<uint16_t>(above[p][column + j])));
                __m128i a = west[p];
                __m128i c = northBefore[p];
                if (atColumnZero) {
                    // Lane j is at column 0: its prediction is its north.
                    const __m128i lane = columnZero[j];
                    a = _mm_or_si128(_mm_and_si128(lane, north), _mm_andnot_si128(lane, a));
                    c = _mm_or_si128(_mm_and_si128(lane, north), _mm_andnot_si128(lane, c));
                }
                west[p] = _mm_add_epi16(v[p][j], predictLanes(a, north, c));
                northBefore[p] = north;
                v[p][j] = west[p];
            }
        }
        for (size_t p = 0; p < N; ++p) {
            transpose8(v[p]); // v[p][i]: row i's values, from column − i
            for (size_t i = 0; i < WaveRows; ++i) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(rows[p] + i * stride + column - i),
                                 v[p][i]);
            }
        }
    };
    const size_t blocks = (width + WaveRows - 1 + WaveRows - 1) / WaveRows;
    block(0, true);
    for (size_t k = 1; k < blocks; ++k) {
        block(k * WaveRows, false);
    }
    for (size_t p = 0; p < N; ++p) {
        for (size_t r = 0; r < WaveRows; ++r) {
            std::copy_n(rows[p] + r * stride, width, planes[p] + (y + r) * width);
        }
    }
}
#endif

// Rows first … last − 1 of N planes: eight at a time as a wavefront where the vectors allow, the
// rest with `rest` (rows first' … last' − 1).
template <size_t N, typename Rest>
void unpredictInWaves(int16_t* const* planes, size_t width, size_t first, size_t last,
                      const Rest& rest) {
#if defined(__SSE2__)
    size_t y = first;
    if (y == 0) {
        rest(0, 1);
        y = 1;
    }
    if (last - y >= WaveRows) {
        std::vector<int16_t> scratch(N * (WaveRows + 1) * (width + WaveLeft + WaveRight));
        for (; y + WaveRows <= last; y += WaveRows) {
            unpredictEightRows<N>(planes, width, y, scratch);
        }
    }
    if (y < last) {
        rest(y, last);
    }
#else
    rest(first, last);
#endif
}

// Narrower planes go cell by cell: a wavefront's start and end cost more than it saves there.
constexpr size_t MinWaveWidth = 32;

} // namespace

void unpredictPlanes(std::span<const std::span<int16_t>> planes, int32_t width, int32_t height) {
    unpredictPlaneRows(planes, width, height, 0, height);
}

void unpredictPlaneRows(std::span<const std::span<int16_t>> planes, int32_t width, int32_t height,
                        int32_t first, int32_t last) {
    if (width < 2 || height < 2 || first < 0 || last > height || first >= last) {
        return;
    }
    const auto w = static_cast<size_t>(width);
    const auto from = static_cast<size_t>(first);
    const auto to = static_cast<size_t>(last);
    for (size_t p = 0; p < planes.size();) {
        int16_t* group[3] = {nullptr, nullptr, nullptr};
        const size_t n = std::min<size_t>(3, planes.size() - p);
        for (size_t i = 0; i < n; ++i) {
            group[i] = planes[p + i].data();
        }
        if (w < MinWaveWidth) {
            if (n == 3) {
                unpredictTogether<3>(group, w, from, to);
            } else if (n == 2) {
                unpredictTogether<2>(group, w, from, to);
            } else {
                unpredictAlone(group[0], w, from, to);
            }
        } else if (n == 3) {
            unpredictInWaves<3>(group, w, from, to,
                                [&](size_t a, size_t b) { unpredictTogether<3>(group, w, a, b); });
        } else if (n == 2) {
            unpredictInWaves<2>(group, w, from, to,
                                [&](size_t a, size_t b) { unpredictTogether<2>(group, w, a, b); });
        } else {
            unpredictInWaves<1>(group, w, from, to,
                                [&](size_t a, size_t b) { unpredictAlone(group[0], w, a, b); });
        }
        p += n;
    }
}

} // namespace talvex

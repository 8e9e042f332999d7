// The three high-order planes in 16 bits per value: derived from a picture's pixels row by row
// and predicted on the way (compress), and the pixels of depth 0 put back together from them
// (restore). The loops take sixteen or eight pixels at a time with SSE2.
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

namespace {

using HighRows = std::array<std::vector<int16_t>, HighPlanes>;

#if defined(__SSE2__)
// One round of separating 16 pixels' bytes, 48 of them in x, y, z: each output interleaves the
// low halves of two input halves. Four rounds leave the bytes at offsets 0, 3, 6, … in x, those
// at 1, 4, 7, … in y and those at 2, 5, 8, … in z: blue, green and red.
inline void separateRound(__m128i& x, __m128i& y, __m128i& z) {
    const __m128i a = _mm_unpacklo_epi8(x, _mm_unpackhi_epi64(y, y));
    const __m128i b = _mm_unpacklo_epi8(_mm_unpackhi_epi64(x, x), z);
    const __m128i c = _mm_unpacklo_epi8(y, _mm_unpackhi_epi64(z, z));
    x = a;
    y = b;
    z = c;
}
#endif

// Row y of the three high-order planes: R >> d, (G >> d) − (R >> d), (B >> d) − (R >> d), from
// one pass over the row's pixels, sixteen at a time with SSE2. The depth is a constant of each
// instance.
template <int Depth> void highPlaneRows(const PictureRows& raster, int32_t y, HighRows& rows) {
    const uint8_t* pixel = raster.row(y);
    const size_t width = static_cast<size_t>(raster.width);
    int16_t* red = rows[0].data();
    int16_t* green = rows[1].data();
    int16_t* blue = rows[2].data();
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16, pixel += 48) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
        __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 16));
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 32));
        for (int round = 0; round < 4; ++round) {
            separateRound(b, g, r);
        }
        for (int half = 0; half < 2; ++half) {
            auto widen = [&](__m128i v) {
                return _mm_srli_epi16(
                    half == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero), Depth);
            };
            const __m128i r16 = widen(r);
            const size_t at = x + 8 * static_cast<size_t>(half);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(red + at), r16);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(green + at), _mm_sub_epi16(widen(g), r16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + at), _mm_sub_epi16(widen(b), r16));
        }
    }
#endif
    for (; x < width; ++x, pixel += 3) {
        const int r = pixel[2] >> Depth;
        red[x] = static_cast<int16_t>(r);
        green[x] = static_cast<int16_t>((pixel[1] >> Depth) - r);
        blue[x] = static_cast<int16_t>((pixel[0] >> Depth) - r);
    }
}

// deriveResidualRows at a depth that is a constant of each instance, into planes whose index 0
// is the start of row `origin`.
template <int Depth>
void deriveBandAtDepth(const PictureRows& raster, int32_t first, int32_t last, int32_t origin,
                       const HighPlaneSpans& planes, std::array<ValueRange, HighPlanes>& ranges) {
    const auto width = static_cast<size_t>(raster.width);
    const bool predicted = raster.width >= 2 && raster.height >= 2;
    HighRows above;
    HighRows values;
    // Where a plane has no span, its residuals are only measured: each row goes to `measured`.
    HighRows measured;
    for (int k = 0; k < HighPlanes; ++k) {
        above[k].resize(width);
        values[k].resize(width);
        if (planes[k].empty()) {
            measured[k].resize(width);
        }
    }
    if (predicted && first > 0) {
        highPlaneRows<Depth>(raster, first - 1, above);
    }
    for (int32_t y = first; y < last; ++y) {
        highPlaneRows<Depth>(raster, y, values);
        for (int k = 0; k < HighPlanes; ++k) {
            const std::span<int16_t> out =
                planes[k].empty()
                    ? std::span<int16_t>(measured[k])
                    : planes[k].subspan(static_cast<size_t>(y - origin) * width, width);
            ValueRange& range = ranges[k];
            if (predicted) {
                predictRow(y == 0 ? std::span<const int16_t>{} : std::span<const int16_t>(above[k]),
                           values[k], out, range.lowest, range.highest);
                continue;
            }
            std::copy(values[k].begin(), values[k].end(), out.begin());
            for (const int16_t v : out) {
                range.lowest = std::min(range.lowest, v);
                range.highest = std::max(range.highest, v);
            }
        }
        std::swap(above, values);
    }
}

} // namespace

namespace {

void deriveFrom(const PictureRows& raster, int32_t depth, int32_t first, int32_t last,
                int32_t origin, const HighPlaneSpans& planes,
                std::array<ValueRange, HighPlanes>& ranges) {
    switch (depth) {
    case 0:
        return deriveBandAtDepth<0>(raster, first, last, origin, planes, ranges);
    case 1:
        return deriveBandAtDepth<1>(raster, first, last, origin, planes, ranges);
    case 2:
        return deriveBandAtDepth<2>(raster, first, last, origin, planes, ranges);
    default:
        return deriveBandAtDepth<3>(raster, first, last, origin, planes, ranges);
    }
}

} // namespace

void deriveResidualRows(const Raster& raster, int32_t depth, int32_t first, int32_t last,
                        const HighPlaneSpans& planes, std::array<ValueRange, HighPlanes>& ranges) {
    deriveFrom(rowsOf(raster), depth, first, last, 0, planes, ranges);
}

void deriveResidualBand(const Raster& raster, int32_t depth, int32_t first, int32_t last,
                        const HighPlaneSpans& band, std::array<ValueRange, HighPlanes>& ranges) {
    deriveFrom(rowsOf(raster), depth, first, last, first, band, ranges);
}

void deriveResidualBand(const PictureRows& rows, int32_t depth, int32_t first, int32_t last,
                        const HighPlaneSpans& band, std::array<ValueRange, HighPlanes>& ranges) {
    deriveFrom(rows, depth, first, last, first, band, ranges);
}

bool narrowResiduals(std::span<const int32_t> values, int16_t* to) {
    const int32_t* in = values.data();
    const size_t n = values.size();
    size_t i = 0;
    bool inRange = true;
#if defined(__SSE2__)
    // Eight at a time: the low 16 bits of each value, sign-extended, pack without saturating.
    const __m128i below = _mm_set1_epi32(-ResidualLimit);
    const __m128i above = _mm_set1_epi32(ResidualLimit - 1);
    __m128i outside = _mm_setzero_si128();
    for (; i + 8 <= n; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 4));
        outside = _mm_or_si128(outside,
                               _mm_or_si128(_mm_cmplt_epi32(a, below), _mm_cmpgt_epi32(a, above)));
        outside = _mm_or_si128(outside,
                               _mm_or_si128(_mm_cmplt_epi32(b, below), _mm_cmpgt_epi32(b, above)));
        const __m128i low = _mm_srai_epi32(_mm_slli_epi32(a, 16), 16);
        const __m128i high = _mm_srai_epi32(_mm_slli_epi32(b, 16), 16);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_packs_epi32(low, high));
    }
    inRange = _mm_movemask_epi8(outside) == 0;
#endif
    for (; i < n; ++i) {
        const int32_t v = in[i];
        inRange &= v >= -ResidualLimit && v < ResidualLimit;
        to[i] = static_cast<int16_t>(static_cast<uint16_t>(v));
    }
    return inRange;
}

void combineDepthZeroPixels(const ConstHighPlaneSpans& planes, size_t first, size_t last,
                            Raster& raster) {
    const int16_t* red = planes[0].data();
    const int16_t* green = planes[1].data();
    const int16_t* blue = planes[2].data();
    uint8_t* pixel = raster.bytes.data() + 3 * first;
    size_t i = first;
#if defined(__SSE2__)
    // Eight pixels at a time: their bytes formed in 16-bit lanes, widened to blue | green << 8 |
    // red << 16 in 32-bit lanes, and packed to 3 bytes each, 12 bytes in each half. Each half is
    // stored as 16 bytes, so two pixels beyond the eight must follow, whose bytes come later.
    const __m128i low = _mm_set1_epi16(0xFF);
    const __m128i lowWords = _mm_set_epi32(0, -1, 0, -1);
    const __m128i lowHalf = _mm_set_epi32(0, 0, -1, -1);
    auto pack = [&](__m128i four) {
        // Two pixels per 64-bit lane: the upper one moved down next to the lower one's 3 bytes.
        const __m128i pairs = _mm_or_si128(_mm_and_si128(four, lowWords),
                                           _mm_srli_epi64(_mm_andnot_si128(lowWords, four), 8));
        // The upper lane's 6 bytes moved down next to the lower lane's.
        return _mm_or_si128(_mm_and_si128(pairs, lowHalf),
                            _mm_srli_si128(_mm_andnot_si128(lowHalf, pairs), 2));
    };
    for (; i + 10 <= last; i += 8, pixel += 24) {
        const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(red + i));
        const __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(green + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blue + i));
        const __m128i blueGreen = _mm_or_si128(_mm_and_si128(_mm_add_epi16(b, r), low),
                                               _mm_slli_epi16(_mm_add_epi16(g, r), 8));
        const __m128i redByte = _mm_and_si128(r, low);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel),
                         pack(_mm_unpacklo_epi16(blueGreen, redByte)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pixel + 12),
                         pack(_mm_unpackhi_epi16(blueGreen, redByte)));
    }
#endif
    for (; i < last; ++i, pixel += 3) {
        pixel[0] = static_cast<uint8_t>(blue[i] + red[i]);
        pixel[1] = static_cast<uint8_t>(green[i] + red[i]);
        pixel[2] = static_cast<uint8_t>(red[i]);
    }
}

} // namespace talvex

// Image transforms: median edge prediction of planes, and the low-order bit split that turns
// each pixel's colour into a rank within the image's distinct colour codes.
#pragma once

#include "common/pictures.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace talvex {

// Median edge prediction. Each value of a plane is replaced by its residual: its difference from
// a prediction made from its west (a), north (b) and north-west (c) neighbours — min(a, b) when
// c ≥ max(a, b), max(a, b) when c ≤ min(a, b), a + b − c otherwise. The first row uses the west
// value only, the first column the north value only; the first value stays as it is. Planes of
// fewer than two rows or columns are stored unpredicted, which callers see to.

// The residuals of one row of a plane, for callers that derive the plane row by row instead of
// holding it: `above` is the previous row's values, empty for row 0; the residuals of `values`
// go to `residuals`. For values held in 16 bits, below 2^14 in magnitude, whose residuals then
// fit too; `lowest` and `highest` are lowered and raised to take in every residual of the row.
void predictRow(std::span<const int16_t> above, std::span<const int16_t> values,
                std::span<int16_t> residuals, int16_t& lowest, int16_t& highest);
// Planes of 16-bit residuals, width × height each, back into their values in place; the planes'
// rows go through one loop, so that their west-to-east chains overlap. Planes of fewer than two
// rows or columns are left as they are. Each plane gets its values wherever they fit 16 bits
// (every plane of a valid file); otherwise the arithmetic wraps.
void unpredictPlanes(std::span<const std::span<int16_t>> planes, int32_t width, int32_t height);
// The same for rows first … last − 1 alone, the rows above them already values: a plane can be
// unpredicted band by band, in order, as its residuals arrive. The values are unpredictPlanes'.
void unpredictPlaneRows(std::span<const std::span<int16_t>> planes, int32_t width, int32_t height,
                        int32_t first, int32_t last);

// The low-order bit split at depth d = 1 … 3. A pixel's ColourCode interleaves its bits: bit
// 3k + 2 holds bit k of red, 3k + 1 bit k of green, 3k bit k of blue. Its high part is
// code >> 3d, its low part the low 3d bits. The stored code list holds the picture's distinct
// codes in ascending order, entry i as the low part of code i plus the flag 2^(3d) when code i
// has the same high part as code i − 1; a pixel's rank is the position of its code counted from
// the first code of its high part.
//
// The split is found from which codes a picture holds, so that ranks can be coded as they are
// found: `seen` has one bit per possible code; `before[w]` counts the marked codes of word w's
// group in the words before w (only at depth 3, where a group of 512 codes spans 8 words). The
// marks take 2 MiB whatever the picture's size, in a large block of their own: one huge page to
// fault in where the system has them, not 512 small ones.
struct CodeMarks {
    int32_t depth = 0;
    std::vector<uint64_t, LargeBlockAllocator<uint64_t>> seen;
    std::vector<uint16_t> before;
    int32_t largestRank = 0; // the largest rank any pixel has: the largest group's size − 1
};
// Marks every pixel's ColourCode at depth 1 … 3. False when memory runs out or for another depth.
bool markPictureCodes(const Raster& raster, int32_t depth, CodeMarks& marks);
// The same in steps, for a picture whose rows come a band at a time: startCodeMarks makes room,
// markCodes marks the codes of some pixels (3 bytes each; several threads may mark at once),
// finishCodeMarks counts the marks for `depth` 1 … 3 once every pixel is marked. Marks made for
// one depth serve every other: only finishCodeMarks depends on it. False when memory runs out
// or for a depth outside 1 … 3.
bool startCodeMarks(CodeMarks& marks);
void markCodes(std::span<const uint8_t> pixels, CodeMarks& marks);
bool finishCodeMarks(int32_t depth, CodeMarks& marks);
// The stored code list. False when memory runs out.
bool storedCodeList(const CodeMarks& marks, IntList& codeList);
// A pixel's ColourCode, from its three bytes as a raster holds them (blue, green, red).
uint32_t colourCode(const uint8_t* pixel);
// The split of a picture whose distinct codes are already known: `distinct` ascending, and
// `positions[i]` the place of pixel i's code among them. Gives each pixel's rank (`ranks`, one per
// position) and the stored code list (`storedList`, room for distinct.size() entries), the very
// values pictureRanks and storedCodeList give for the picture.
void splitKnownCodes(std::span<const uint32_t> distinct, std::span<const uint32_t> positions,
                     int32_t depth, std::span<int32_t> ranks, std::span<int32_t> storedList);
// The ranks of the pixels first … first + ranks.size() − 1 of the picture (in row order) whose
// codes were marked.
void pictureRanks(const CodeMarks& marks, const Raster& raster, size_t first,
                  std::span<int32_t> ranks);
// The ranks of the pixels whose bytes `pixels` holds (3 each, ranks.size() of them); false when
// one of their codes was not marked (they then have no rank, and `ranks` no defined values).
bool pixelRanks(const CodeMarks& marks, std::span<const uint8_t> pixels, std::span<int32_t> ranks);

// The inverse, over the high planes as the restore operation holds them, in 16 bits: red >> d,
// and (green >> d) − (red >> d) and (blue >> d) − (red >> d); ranks in 16 bits. The entries of
// `codeList` are replaced by the full codes; every pixel of `raster` (allocated by the caller,
// width × height = ranks.size()) is written. False for a rank plane or code list that breaks the
// split's properties, for a high value (or sum) outside 0 … 255 >> d (a damaged file), for sizes
// that differ, or when memory runs out; nothing is read or written outside the arrays. After a
// failure the raster and the list hold no defined values.
bool joinLowBitPlanes(std::span<const int16_t> red, std::span<const int16_t> greenLessRed,
                      std::span<const int16_t> blueLessRed, std::span<const uint16_t> ranks,
                      IntList& codeList, int32_t depth, Raster& raster);

// The same join in steps, for a restore that follows its decoders band by band: joinHighParts
// over every band of pixels (in any order, one at a time) checks their high values and parks each
// pixel's high part in its three bytes; once all have been, finishLowBitJoin checks the code list
// against the high parts that occur and turns it into full codes; joinColours then gives any band
// its colours (bands concurrently). Together they refuse exactly what joinLowBitPlanes refuses.
struct LowBitJoin {
    int32_t depth = 0;
    std::vector<uint64_t> present; // one bit per possible high part: whether it occurs
    std::unique_ptr<LargeArray<int32_t>> starts; // where each high part's group starts
};
// False for a depth outside 1 … 3 or when memory runs out.
bool startLowBitJoin(int32_t depth, LowBitJoin& join);
// `pixels` holds 3 bytes for each value of the three planes (all of one size).
bool joinHighParts(LowBitJoin& join, std::span<const int16_t> red,
                   std::span<const int16_t> greenLessRed, std::span<const int16_t> blueLessRed,
                   std::span<uint8_t> pixels);
// finishLowBitJoin throws std::bad_alloc when memory runs out: that is no damage.
bool finishLowBitJoin(LowBitJoin& join, IntList& codeList);
// `pixels` as joinHighParts left them, 3 bytes for each rank.
bool joinColours(const LowBitJoin& join, const IntList& codeList, std::span<const uint16_t> ranks,
                 std::span<uint8_t> pixels);
// The same join with each pixel's rank parked beside its high part, for a restore that holds
// neither planes nor ranks: a pixel's high part (3 × (8 − d) bits) and its rank (below 2^(3d))
// fill its 24 bits exactly, as (high part << 3d) | rank. parkHighParts is joinHighParts with the
// band's ranks, joinParkedColours joinColours over the parked pixels; together with
// finishLowBitJoin between them they refuse exactly what joinLowBitPlanes refuses.
bool parkHighParts(LowBitJoin& join, std::span<const int16_t> red,
                   std::span<const int16_t> greenLessRed, std::span<const int16_t> blueLessRed,
                   std::span<const uint16_t> ranks, std::span<uint8_t> pixels);
bool joinParkedColours(const LowBitJoin& join, const IntList& codeList, std::span<uint8_t> pixels);

// ---------------------------------------------------------------------------------------------
// The high-order planes in 16 bits, to and from the picture's pixels
// ---------------------------------------------------------------------------------------------

// R >> d, (G >> d) − (R >> d) and (B >> d) − (R >> d), in this order.
inline constexpr int HighPlanes = 3;
using HighPlaneSpans = std::array<std::span<int16_t>, HighPlanes>;
using ConstHighPlaneSpans = std::array<std::span<const int16_t>, HighPlanes>;

// The smallest and largest of some 16-bit values; empty (lowest above highest) before the first.
struct ValueRange {
    int16_t lowest = std::numeric_limits<int16_t>::max();
    int16_t highest = std::numeric_limits<int16_t>::min();

    void include(const ValueRange& other) {
        lowest = std::min(lowest, other.lowest);
        highest = std::max(highest, other.highest);
    }
};

// Rows first … last − 1 of the three high-order planes' residuals at `depth` 0 … 3, straight from
// the picture's pixels, and the range they cover widened into `ranges`; for a plane given as an
// empty span only the range. Values lie in −255 … 255, residuals in −510 … 510: 16 bits hold both.
// Each plane given spans width × height values. Planes of fewer than two rows or columns are
// stored unpredicted.
void deriveResidualRows(const Raster& raster, int32_t depth, int32_t first, int32_t last,
                        const HighPlaneSpans& planes, std::array<ValueRange, HighPlanes>& ranges);
// The same into planes that hold rows first … last − 1 alone: row `first` at index 0, each plane
// given (last − first) × width values.
void deriveResidualBand(const Raster& raster, int32_t depth, int32_t first, int32_t last,
                        const HighPlaneSpans& band, std::array<ValueRange, HighPlanes>& ranges);
// The same from rows held apart: `rows` holds rows first … last − 1, and row first − 1 when
// first > 0 and the picture is predicted.
void deriveResidualBand(const PictureRows& rows, int32_t depth, int32_t first, int32_t last,
                        const HighPlaneSpans& band, std::array<ValueRange, HighPlanes>& ranges);

// Residuals of a valid file lie in −510 … 510 and the values made from them in −255 … 255, so
// 16 bits hold the high planes throughout. At depth 1–3 a residual past ±2^14 can only make a
// value out of range, which is damage; it is refused as it arrives, so that no 16-bit value wraps
// before the range check and the file is refused exactly when 32-bit values would refuse it. At
// depth 0 nothing is out of range, and a damaged file's residuals wrap.
inline constexpr int32_t ResidualLimit = 1 << 14;

// Decoded residuals into 16 bits at `to` (room for values.size()), wrapping; false when one lies
// outside ±ResidualLimit.
bool narrowResiduals(std::span<const int32_t> values, int16_t* to);

// Pixels first … last − 1 (in row order) at depth 0 from the unpredicted high planes: red, and
// red added to the differences, modulo 256. The planes and the raster have the same size.
void combineDepthZeroPixels(const ConstHighPlaneSpans& planes, size_t first, size_t last,
                            Raster& raster);

} // namespace talvex

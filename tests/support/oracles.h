// Reference forms of the image transforms for tests: whole planes of 32-bit values, written as
// plainly as the .kvz format describes them, for the production forms (row-wise, 16-bit, built
// for speed) to be compared against. Slow and simple on purpose.
#pragma once

#include "common/pictures.h"

#include <cstdint>

namespace talvex::oracle {

// Median edge prediction from the west (a), north (b) and north-west (c) values: min(a, b) when
// c ≥ max(a, b), max(a, b) when c ≤ min(a, b), a + b − c otherwise (exact for any int32 values).
int32_t medianEdgePredict(int32_t a, int32_t b, int32_t c);
// In place: every value becomes its residual (row 0 against the west value, column 0 against
// the north value, the first value unchanged), and back; residuals wrap modulo 2^32. Planes of
// fewer than two rows or columns are left unchanged.
void predictPlane(Plane& plane);
void unpredictPlane(Plane& plane);

// ColourCode: bit 3k + 2 holds bit k of red, 3k + 1 bit k of green, 3k bit k of blue. Bits of
// `code` above bit 23 are ignored.
int32_t interleaveColour(uint8_t red, uint8_t green, uint8_t blue);
void deinterleaveColour(int32_t code, uint8_t& red, uint8_t& green, uint8_t& blue);

// The low-bit split at depth 1 … 3 of a plane of ColourCodes: the ranks into `rankPlane` (same
// size, allocated by the caller) and the stored code list. False for another depth, for planes
// of different sizes or for a code outside 0 … 2^24 − 1.
bool splitLowBits(const Plane& codePlane, int32_t depth, Plane& rankPlane, IntList& codeList);

// The join: `highPlanes` hold red >> d, green >> d, blue >> d; the entries of `codeList` are
// replaced by the full codes and every pixel of `raster` (allocated by the caller, same size) is
// written. False, for damage, exactly where the production join refuses: a depth outside 1 … 3,
// sizes that differ, a high value outside 0 … 255 >> d, a list entry outside 0 … 2^(3d+1) − 1,
// entry 0 flagged, low parts not ascending within a group, as many groups as distinct high parts
// not given, or a rank outside its pixel's group.
bool joinLowBits(const Plane (&highPlanes)[3], const Plane& rankPlane, IntList& codeList,
                 int32_t depth, Raster& raster);

} // namespace talvex::oracle

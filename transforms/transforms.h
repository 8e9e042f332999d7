// Image transforms: median edge prediction of planes, and the low-order bit split that turns
// each pixel's colour into a rank within the image's distinct colour codes.
#pragma once

#include "common/common.h"

#include <cstdint>
#include <span>
#include <vector>

namespace talvex {

// Median edge prediction from the west (a), north (b) and north-west (c) values.
int32_t medianEdgePredict(int32_t a, int32_t b, int32_t c);
// In place: every value becomes its residual, and back. Planes of fewer than two rows or
// columns are left unchanged.
void predictPlane(Plane& plane);
void unpredictPlane(Plane& plane);

// ColourCode: bit 3k + 2 holds bit k of red, 3k + 1 bit k of green, 3k bit k of blue.
int32_t interleaveColour(uint8_t red, uint8_t green, uint8_t blue);
void deinterleaveColour(int32_t code, uint8_t& red, uint8_t& green, uint8_t& blue);

// The distinct values (all in 0 … 2^24 − 1) of a plane in ascending order. False when memory
// runs out or a value lies outside that range.
bool collectDistinctCodes(const Plane& plane, IntList& codes);
// Entry h: index of the first code whose high part (code >> 3·depth) is h, or −1. Empty on
// allocation failure, for a depth outside 0 … 3 or a code outside 0 … 2^24 − 1.
std::vector<int32_t> buildBucketTable(std::span<const int32_t> codes, int32_t depth);

// Forward split at depth 1 … 3. `codePlane` holds each pixel's ColourCode; `rankPlane` (same
// size, allocated by the caller) receives the ranks; `codeList` the stored code list. False when
// memory runs out.
bool splitLowBits(const Plane& codePlane, int32_t depth, Plane& rankPlane, IntList& codeList);

// Inverse: `highPlanes` hold red >> d, green >> d, blue >> d; the entries of `codeList` are
// replaced by the full codes; every pixel of `raster` (allocated by the caller, same size) is
// written. False for a rank plane or code list that breaks the split's properties (a damaged
// file) or when memory runs out; nothing is read or written outside the arrays. After a failure
// the raster and the list hold no defined values. A high-plane value outside 0 … 255 >> depth
// is damage too.
bool joinLowBits(const Plane (&highPlanes)[3], const Plane& rankPlane, IntList& codeList,
                 int32_t depth, Raster& raster);

} // namespace talvex

// Pictures and integer planes in memory, integer lists, and the split depth.
#pragma once

#include "common/large_blocks.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvex {

// Largest number of pixels a picture in memory may have. Every plane holds one signed 32-bit
// count of values (the coded block's `count`), so width × height must stay below 2^31.
inline constexpr int64_t MaxPixels = 0x7FFFFFFF;

// The number of low-order bits per channel given to the low-bit stage: 0 … 3, 1 at start.
inline constexpr int32_t MinDepth = 0;
inline constexpr int32_t MaxDepth = 3;
inline constexpr int32_t DefaultDepth = 1;

// A picture as `height` rows of `width` × 3 bytes, blue, green, red per pixel, row 0 at the top.
// The rows share one contiguous block; row(r) points at the first byte of row r.
struct Raster {
    int32_t width = 0;
    int32_t height = 0;
    PixelBytes bytes;

    size_t rowBytes() const { return static_cast<size_t>(width) * 3; }
    uint8_t* row(int32_t r) { return bytes.data() + static_cast<size_t>(r) * rowBytes(); }
    const uint8_t* row(int32_t r) const {
        return bytes.data() + static_cast<size_t>(r) * rowBytes();
    }
};

// Some rows of a picture of `width` × `height` pixels, laid out as a Raster lays out its rows,
// wherever they are held: a raster's own rows, or a band read from a file. Row `first` starts
// the bytes; the row above it, when it is needed and held apart, is at `above`.
struct PictureRows {
    int32_t width = 0;
    int32_t height = 0;
    int32_t first = 0;
    const uint8_t* bytes = nullptr;
    const uint8_t* above = nullptr;

    size_t rowBytes() const { return static_cast<size_t>(width) * 3; }
    const uint8_t* row(int32_t r) const {
        return r < first && above != nullptr
                   ? above
                   : bytes + static_cast<ptrdiff_t>(r - first) * static_cast<ptrdiff_t>(rowBytes());
    }
};

// All the rows of `raster`.
inline PictureRows rowsOf(const Raster& raster) {
    return {raster.width, raster.height, 0, raster.bytes.data(), nullptr};
}

// A plane of `height` rows of `width` signed 32-bit values, row 0 at the top, rows contiguous.
struct Plane {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<int32_t> cells;

    int32_t* row(int32_t r) { return cells.data() + static_cast<size_t>(r) * width; }
    const int32_t* row(int32_t r) const { return cells.data() + static_cast<size_t>(r) * width; }
};

// An owned array of signed 32-bit integers. count() is the number of values.
struct IntList {
    std::vector<int32_t> values;

    int32_t count() const { return static_cast<int32_t>(values.size()); }
};

// Allocate a raster or plane of width × height (both ≥ 0, at most MaxPixels values). Returns false,
// leaving the object empty, when the size is negative, too large, or the memory cannot be had.
// The contents are zero.
bool allocateRaster(Raster& raster, int32_t width, int32_t height);
bool allocatePlane(Plane& plane, int32_t width, int32_t height);

} // namespace talvex

// Pixel comparison of two bitmaps: the same dimensions and the same bytes in every pixel,
// whatever the headers, the row order or the pad bytes of the two files.
#include "bitmap/bitmap.h"

#include <cstring>

namespace talvex {

namespace {

// The whole picture of a bitmap of any size, 0 rows or columns included. The file's length is
// checked against its headers before anything is allocated for them.
bool readPicture(const char* path, Raster& raster) {
    int32_t width = 0;
    int32_t height = 0;
    readBmpSize(path, width, height);
    // readBmpSize never reports a height of −2^31, so the magnitude is a valid int32 value.
    const int32_t rows = height < 0 ? -height : height;
    return fileCanHoldPixels(path, width, rows) && allocateRaster(raster, width, rows) &&
           readBmpPixels(path, raster, width, rows);
}

} // namespace

PixelComparisonResult comparePixelData(const char* firstPath, const char* secondPath) {
    Raster a;
    if (!readPicture(firstPath, a)) {
        return {PixelComparison::Unreadable, 0};
    }
    Raster b;
    if (!readPicture(secondPath, b)) {
        return {PixelComparison::Unreadable, 1};
    }
    // Each Raster has exactly its picture's size, so one comparison covers every row.
    const bool identical =
        a.width == b.width && a.height == b.height && a.bytes.size() == b.bytes.size() &&
        (a.bytes.empty() || std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0);
    return {identical ? PixelComparison::Identical : PixelComparison::Different, -1};
}

bool comparePixels(const char* firstPath, const char* secondPath) {
    return comparePixelData(firstPath, secondPath).comparison == PixelComparison::Identical;
}

} // namespace talvex

// Pixel comparison of two bitmaps: the same dimensions and the same bytes in every pixel,
// whatever the headers, the row order or the pad bytes of the two files.
#include "bitmap/bitmap.h"
#include "common/files.h"

#include <cstring>

namespace talvex {

namespace {

// The whole picture of a bitmap of any size, 0 rows or columns included. The file's length is
// checked against its headers before anything is allocated for them.
bool readPicture(const char* path, Raster& raster, std::string& reason) {
    int32_t width = 0;
    int32_t height = 0;
    readBmpSize(path, width, height);
    // readBmpSize never reports a height of −2^31, so the magnitude is a valid int32 value.
    const int32_t rows = height < 0 ? -height : height;
    if (!fileCanHoldPixels(path, width, rows)) {
        // Nothing is allocated for it: the reader, given no room, names the file's own fault.
        const FileError error = inputFileError(path);
        Raster none;
        if (error != FileError::None) {
            reason = fileErrorText(error);
        } else if (readBmpPixels(path, none, width, rows, &reason) || reason.empty()) {
            reason = "the file is shorter than its header says";
        }
        return false;
    }
    if (!allocateRaster(raster, width, rows)) {
        reason = "out of memory";
        return false;
    }
    return readBmpPixels(path, raster, width, rows, &reason);
}

} // namespace

PixelComparisonResult comparePixelData(const char* firstPath, const char* secondPath) {
    std::string reason;
    Raster a;
    if (!readPicture(firstPath, a, reason)) {
        return {PixelComparison::Unreadable, 0, reason};
    }
    Raster b;
    if (!readPicture(secondPath, b, reason)) {
        return {PixelComparison::Unreadable, 1, reason};
    }
    // Each Raster has exactly its picture's size, so one comparison covers every row.
    const bool identical =
        a.width == b.width && a.height == b.height && a.bytes.size() == b.bytes.size() &&
        (a.bytes.empty() || std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0);
    return {identical ? PixelComparison::Identical : PixelComparison::Different, -1, {}};
}

bool comparePixels(const char* firstPath, const char* secondPath) {
    return comparePixelData(firstPath, secondPath).comparison == PixelComparison::Identical;
}

} // namespace talvex

// Pixel comparison of two bitmaps: the same dimensions and the same bytes in every pixel,
// whatever the headers, the row order or the pad bytes of the two files.
#include "bitmap/bitmap.h"

#include <cstring>

namespace talvex {

bool comparePixels(const char* firstPath, const char* secondPath) {
    int32_t widthA = 0, heightA = 0, widthB = 0, heightB = 0;
    readBmpSize(firstPath, widthA, heightA);
    readBmpSize(secondPath, widthB, heightB);
    // readBmpSize never reports a height of −2^31, so the magnitudes are valid int32 values.
    heightA = heightA < 0 ? -heightA : heightA;
    heightB = heightB < 0 ? -heightB : heightB;
    if (widthA != widthB || heightA != heightB) {
        return false;
    }
    Raster a, b;
    if (!fileCanHoldPixels(firstPath, widthA, heightA) ||
        !fileCanHoldPixels(secondPath, widthB, heightB) || !allocateRaster(a, widthA, heightA) ||
        !allocateRaster(b, widthB, heightB) || !readBmpPixels(firstPath, a, widthA, heightA) ||
        !readBmpPixels(secondPath, b, widthB, heightB)) {
        return false;
    }
    // Both Rasters have exactly the pictures' size, so one comparison covers every row.
    return a.bytes.size() == b.bytes.size() &&
           (a.bytes.empty() || std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0);
}

} // namespace talvex

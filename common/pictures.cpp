// Allocating pictures and planes.
#include "common/pictures.h"

namespace talvex {

// Both functions empty the object first and set its dimensions last, so a failure leaves it 0 × 0.
bool allocateRaster(Raster& raster, int32_t width, int32_t height) {
    // Drops the old block too: resize writes no zeros here, so reused capacity would keep old
    // pixels.
    raster = Raster{};
    // Dividing cannot overflow; width 65536 allows 32767 rows.
    if (width < 0 || height < 0 || (width > 0 && height > MaxPixels / width)) {
        return false;
    }
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    if (!tryResize(raster.bytes, bytes)) {
        return false;
    }
    raster.width = width;
    raster.height = height;
    return true;
}

bool allocatePlane(Plane& plane, int32_t width, int32_t height) {
    plane = Plane{};
    if (width < 0 || height < 0 || (width > 0 && height > MaxPixels / width)) {
        return false;
    }
    // These cells use the standard allocator, so resize itself writes the zeros.
    if (!tryResize(plane.cells, static_cast<size_t>(width) * static_cast<size_t>(height))) {
        return false;
    }
    plane.width = width;
    plane.height = height;
    return true;
}

} // namespace talvex

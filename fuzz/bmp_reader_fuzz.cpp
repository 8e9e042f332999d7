// Fuzz target: the BMP reader over bytes, as the compress operation uses it: the dimensions from
// the headers, then the pixels into a raster of that capacity. The raster has one spare column
// and one spare row whose bytes the reader must never touch, and a refused file must leave the
// whole raster untouched. A raster one pixel narrower or one row shorter than the picture must
// be refused, and an exact one must receive the same pixels as the roomy one.
#include "fuzz/fuzz_support.h"

#include "bitmap/bitmap.h"
#include "common/pictures.h"

#include <algorithm>
#include <cstring>

namespace {

using talvex::fuzz::fail;

constexpr const char* Target = "bmp_reader";
constexpr uint8_t Canary = 0xCC;

bool allCanary(const uint8_t* bytes, size_t count) {
    return std::all_of(bytes, bytes + count, [](uint8_t b) { return b == Canary; });
}

// A raster of width × rows with every byte set to the canary; false if it cannot be had.
bool canaryRaster(talvex::Raster& raster, int32_t width, int32_t rows) {
    if (!talvex::allocateRaster(raster, width, rows)) {
        return false;
    }
    std::fill(raster.bytes.begin(), raster.bytes.end(), Canary);
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> file(data, size);
    int32_t width = 0;
    int32_t height = 0;
    talvex::readBmpSizeFromBytes(file, width, height);
    // In 64 bits: the magnitude of −2^31 has no 32-bit value.
    const int64_t rows = height < 0 ? -int64_t{height} : height;
    if (width < 0 || rows >= INT32_MAX) {
        // The size reader refuses such headers itself; the pixel reader must refuse them too,
        // without a raster to write to.
        talvex::Raster none;
        if (talvex::readBmpPixelsFromBytes(file, none, width, static_cast<int32_t>(rows))) {
            fail(Target, "pixels read for a header that describes no picture");
        }
        return 0;
    }
    // The roomy raster is (width + 1) × (rows + 1); see MaxFuzzPixels.
    if ((width + int64_t{1}) * (rows + 1) > talvex::fuzz::MaxFuzzPixels) {
        return 0;
    }
    const auto rows32 = static_cast<int32_t>(rows);

    talvex::Raster roomy;
    if (!canaryRaster(roomy, width + 1, rows32 + 1)) {
        return 0;
    }
    const bool read = talvex::readBmpPixelsFromBytes(file, roomy, width + 1, rows32 + 1);
    const size_t pictureRowBytes = static_cast<size_t>(width) * 3;
    if (!read) {
        if (!allCanary(roomy.bytes.data(), roomy.bytes.size())) {
            fail(Target, "a refused file changed the raster");
        }
    } else {
        for (int32_t r = 0; r <= rows32; ++r) {
            const size_t skip = r < rows32 ? pictureRowBytes : 0;
            if (!allCanary(roomy.row(r) + skip, roomy.rowBytes() - skip)) {
                fail(Target, "the reader wrote outside the picture's rows and columns");
            }
        }
    }

    talvex::Raster exact;
    if (!canaryRaster(exact, width, rows32)) {
        return 0;
    }
    if (talvex::readBmpPixelsFromBytes(file, exact, width, rows32) != read) {
        fail(Target, "an exact raster and a roomy one give different results");
    }
    if (read) {
        for (int32_t r = 0; r < rows32 && pictureRowBytes > 0; ++r) {
            if (std::memcmp(exact.row(r), roomy.row(r), pictureRowBytes) != 0) {
                fail(Target, "an exact raster and a roomy one received different pixels");
            }
        }
        talvex::Raster small;
        if (width > 0 && canaryRaster(small, width - 1, rows32) &&
            talvex::readBmpPixelsFromBytes(file, small, width - 1, rows32)) {
            fail(Target, "a picture was read into a raster one pixel too narrow");
        }
        if (rows32 > 0 && canaryRaster(small, width, rows32 - 1) &&
            talvex::readBmpPixelsFromBytes(file, small, width, rows32 - 1)) {
            fail(Target, "a picture was read into a raster one row too short");
        }
    }
    return 0;
}

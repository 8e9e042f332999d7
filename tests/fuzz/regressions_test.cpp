// Inputs that once crashed a fuzz target (tests/data/fuzz/regressions/<target>/), each with the
// clean outcome that the product owes it. The replay tests run the same files through the
// targets themselves.
#include "faults/fault_support.h"

#include "bitmap/bitmap.h"
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvex {
namespace {

std::string regression(const char* target, const char* name) {
    return std::string(TALVEX_TEST_DATA_DIR) + "/fuzz/regressions/" + target + "/" + name;
}

// 54 header bytes claiming 0 x 32 pixels: a bitmap without columns. The target once compared
// its empty rows through null pointers. The reader must leave the raster alone, and compress
// must refuse the file as a bitmap it cannot use.
TEST(FuzzRegressions, ZeroWidthBitmapIsRefusedByCompressWithoutTouchingRaster) {
    const std::string path = regression("bmp_reader", "zero-width-32-rows.bmp");
    const std::vector<uint8_t> bytes = faults::readBytes(path);
    ASSERT_EQ(bytes.size(), 54u);
    int32_t width = -1;
    int32_t height = -1;
    readBmpSizeFromBytes(bytes, width, height);
    EXPECT_EQ(width, 0);
    EXPECT_EQ(height, 32);
    Raster raster;
    ASSERT_TRUE(allocateRaster(raster, 1, 33));
    std::fill(raster.bytes.begin(), raster.bytes.end(), uint8_t{0xCC});
    readBmpPixelsFromBytes(bytes, raster, 1, 33);
    EXPECT_EQ(raster.bytes, PixelBytes(raster.bytes.size(), 0xCC));

    faults::TempDir dir;
    const EngineResult result =
        compressFile(path.c_str(), dir.file("out.kvz").c_str(), {DepthRule::Fixed, 1});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.failure, Failure::UnreadableBitmap);
    EXPECT_TRUE(dir.names().empty());
}

} // namespace
} // namespace talvex

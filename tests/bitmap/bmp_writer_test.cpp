// Tests of the BMP writer and of file measuring: the exact bytes of a small file, round trips,
// ImageMagick reading what we write, and failures that must leave an existing file untouched.
#include "bitmap/bitmap.h"
#include "test_files.h"
#include "common/files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace talvex {
namespace {

using test::patternRaster;

// Drives writeBmp, countFileBytes and the read-back calls on small pictures whose file bytes can
// be worked out by hand. Files go to the running test's scratch folder, so a count of -1 or a
// single directory entry says something about the call under test alone. The size checked here is
// 54 header bytes plus the rows, with a row rounded up to 4 bytes: 54 + 2 * 4 = 62. The first test
// pins the layout byte for byte, and the later ones rely on reading back instead.
TEST(WriteBmp, OneByTwoPictureGivesItsSixtyTwoBytes) {
    Raster raster;
    ASSERT_TRUE(allocateRaster(raster, 1, 2));
    raster.bytes = {1, 2, 3, 4, 5, 6}; // top pixel 1,2,3; bottom pixel 4,5,6
    const std::string path = test::scratchPath("one.bmp");
    ASSERT_TRUE(writeBmp(path.c_str(), raster, 1, 2));
    const std::vector<uint8_t> expected = {
        'B', 'M', 62, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0,        // file header
        40,  0,   0,  0, 1, 0, 0, 0, 2, 0, 0,  0, 1, 0, 24, 0, // size, width, height, planes, bits
        0,   0,   0,  0, 0, 0, 0, 0, 0, 0, 0,  0, 0, 0, 0,  0, 0,
        0,   0,   0,  0, 0, 0, 0, 4, 5, 6, 0,  1, 2, 3, 0, // bottom row first, one zero pad byte
                                                           // each
    };
    EXPECT_EQ(test::readFile(path), expected);
    EXPECT_EQ(countFileBytes(path.c_str()), 62);
}

TEST(WriteBmp, RoundTripReproducesEveryWidthAndHeight) {
    // One path serves all twenty sizes, so a write must fully replace a longer file: 1x4 takes 70
    // bytes and the 2x1 that follows takes 62.
    const std::string path = test::scratchPath("round.bmp");
    // Widths 1 to 5 need 1, 2, 3, 0 and 1 pad bytes per row, which covers each possible remainder.
    for (int32_t width = 1; width <= 5; ++width) {
        for (int32_t height = 1; height <= 4; ++height) {
            SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
            const Raster picture = patternRaster(width, height, static_cast<uint8_t>(width));
            ASSERT_TRUE(writeBmp(path.c_str(), picture, width, height));
            const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
            EXPECT_EQ(countFileBytes(path.c_str()), static_cast<int64_t>(54 + stride * height));
            Raster back;
            ASSERT_TRUE(allocateRaster(back, width, height));
            // Filled with a value other than zero so that bytes the reader leaves alone don't pass
            // for pixels.
            std::fill(back.bytes.begin(), back.bytes.end(), uint8_t{0xCC});
            ASSERT_TRUE(readBmpPixels(path.c_str(), back, width, height));
            EXPECT_TRUE(back.bytes == picture.bytes);
        }
    }
}

TEST(WriteBmp, HeightZeroWritesTheHeadersOnly) {
    Raster raster;
    ASSERT_TRUE(allocateRaster(raster, 3, 0));
    const std::string path = test::scratchPath("empty.bmp");
    ASSERT_TRUE(writeBmp(path.c_str(), raster, 3, 0));
    EXPECT_EQ(countFileBytes(path.c_str()), 54);
    Raster back;
    ASSERT_TRUE(allocateRaster(back, 3, 0));
    // Reading zero rows counts as success, not as a short file.
    EXPECT_TRUE(readBmpPixels(path.c_str(), back, 3, 0));
}

TEST(WriteBmp, DimensionsBeyondTheRasterFail) {
    const Raster raster = patternRaster(2, 2);
    const std::string path = test::scratchPath("bad.bmp");
    EXPECT_FALSE(writeBmp(path.c_str(), raster, 3, 2));
    EXPECT_FALSE(writeBmp(path.c_str(), raster, 2, 3));
    EXPECT_FALSE(writeBmp(path.c_str(), raster, -1, 2));
    // The three refused calls must not have created the file either; the scratch folder starts
    // empty, so -1 means none of them did.
    EXPECT_EQ(countFileBytes(path.c_str()), -1);
}

TEST(WriteBmp, FailedWriteLeavesTheExistingFileAndNoLeftovers) {
    const std::string path = test::scratchPath("keep.bmp");
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    ASSERT_TRUE(test::writeFile(path, old));
    // A 40-pixel row is 120 bytes with no padding, so the full file would be 54 + 40 * 120 = 4854
    // bytes, far above the write limit of 1000.
    const Raster raster = patternRaster(40, 40);
    setFileFaultsForTesting({.writeLimit = 1000, .readLimit = -1});
    // The result is kept and checked only after the faults are reset, so that the injected limit
    // doesn't reach the checks below or later tests.
    const bool ok = writeBmp(path.c_str(), raster, 40, 40);
    setFileFaultsForTesting({});
    EXPECT_FALSE(ok);
    EXPECT_EQ(test::readFile(path), old);
    const auto dir = std::filesystem::path(path).parent_path();
    // The one entry is keep.bmp; a partly written file left beside it would make two. The empty
    // braces stand for the end iterator.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(WriteBmp, MissingFolderFails) {
    // The scratch folder is created but this subfolder is not, so success would mean that the
    // writer makes folders itself.
    const std::string path = test::scratchPath("no-such-folder/x.bmp");
    EXPECT_FALSE(writeBmp(path.c_str(), patternRaster(1, 1), 1, 1));
}

TEST(CountFileBytes, MissingEmptyAndFolderGiveTheirCounts) {
    const std::string empty = test::scratchPath("empty");
    ASSERT_TRUE(test::writeFile(empty, {}));
    const std::string some = test::scratchPath("some");
    ASSERT_TRUE(test::writeFile(some, std::vector<uint8_t>(1234, 7)));
    // Missing files and folders give -1, which keeps them apart from an empty file's 0.
    EXPECT_EQ(countFileBytes(test::scratchPath("missing").c_str()), -1);
    EXPECT_EQ(countFileBytes(empty.c_str()), 0);
    EXPECT_EQ(countFileBytes(some.c_str()), 1234);
    EXPECT_EQ(countFileBytes(std::filesystem::path(some).parent_path().string().c_str()), -1);
}

#ifndef _WIN32
// What we write, ImageMagick reads back with the same pixels.
TEST(WriteBmp, ImageMagickReadsBackTheSamePixels) {
    for (const auto& [w, h] : {std::pair{1, 1}, {2, 3}, {5, 4}, {33, 17}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const Raster picture = patternRaster(w, h, 9);
        const std::string path = test::scratchPath("ours.bmp");
        ASSERT_TRUE(writeBmp(path.c_str(), picture, w, h));
        FILE* pipe = popen(("convert '" + path + "' -depth 8 rgb:-").c_str(), "r");
        ASSERT_NE(pipe, nullptr);
        // The spare byte exposes surplus output: if more pixels arrive than expected, fread
        // returns one too many and the size check fails.
        std::vector<uint8_t> rgb(picture.bytes.size() + 1);
        const size_t n = std::fread(rgb.data(), 1, rgb.size(), pipe);
        ASSERT_EQ(pclose(pipe), 0);
        ASSERT_EQ(n, picture.bytes.size());
        // The raster holds blue, green, red while the pipe delivers red, green, blue, so the outer
        // two bytes of a pixel are swapped in the comparison.
        for (size_t i = 0; i < n; i += 3) {
            ASSERT_EQ(rgb[i], picture.bytes[i + 2]) << i;
            ASSERT_EQ(rgb[i + 1], picture.bytes[i + 1]) << i;
            ASSERT_EQ(rgb[i + 2], picture.bytes[i]) << i;
        }
    }
}
#endif

} // namespace
} // namespace talvex

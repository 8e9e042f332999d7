// Compress then restore gives back every pixel, at every depth, for photographs and for the
// shapes and colour sets that stress the planes and the low-bit split.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace talvex {
namespace {

using testing::TempDir;

// Restores into a raster of the right size filled with a pattern, so that a pixel the restore
// never writes shows up as a difference.
void expectRoundTrip(const Raster& picture, int32_t depth) {
    const std::vector<uint8_t> kvz = testing::compressToBytes(picture, depth);
    ASSERT_FALSE(kvz.empty());
    Raster restored;
    restored.width = picture.width;
    restored.height = picture.height;
    restored.bytes.assign(picture.bytes.size(), 0xCC);
    ASSERT_TRUE(restore(kvz, restored, testing::onThreads(1)).ok());
    ASSERT_EQ(restored.width, picture.width);
    ASSERT_EQ(restored.height, picture.height);
    EXPECT_TRUE(restored.bytes == picture.bytes);
}

TEST(RoundTrip, SmallShapesAtEveryDepthRestoreExactly) {
    struct Shape {
        int32_t width;
        int32_t height;
    };
    const Shape shapes[] = {{1, 1}, {1, 17}, {17, 1}, {1, 300}, {300, 1}, {2, 2},
                            {3, 5}, {4, 3},  {5, 4},  {2, 9},   {64, 33}};
    for (const Shape& shape : shapes) {
        for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
            SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                         " depth " + std::to_string(depth));
            expectRoundTrip(testing::makeNoisyRaster(shape.width, shape.height), depth);
        }
    }
}

TEST(RoundTrip, OneColourAndExtremeColoursRestoreExactly) {
    const uint32_t colours[] = {0x000000, 0xFFFFFF, 0xC86432, 0x010101};
    for (uint32_t colour : colours) {
        for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
            SCOPED_TRACE(std::to_string(colour) + " depth " + std::to_string(depth));
            expectRoundTrip(testing::makeRaster(9, 6, [&](int32_t, int32_t) { return colour; }),
                            depth);
        }
    }
    // Alternating black and white: the widest residuals the planes can have.
    const Raster checker = testing::makeRaster(
        13, 11, [](int32_t x, int32_t y) { return (x + y) % 2 ? 0xFFFFFFu : 0x000000u; });
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        expectRoundTrip(checker, depth);
    }
}

// Every one of the 2^24 colours once: the code list is as long as it can be, and at depth 3
// every group holds all 512 low-bit combinations.
TEST(RoundTrip, AllColoursImageRestoresAtEveryDepth) {
    const Raster picture = testing::makeRaster(
        4096, 4096, [](int32_t x, int32_t y) { return static_cast<uint32_t>(y) * 4096 + x; });
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        expectRoundTrip(picture, depth);
    }
}

// Files on disk: by default the restored bitmap is the source file itself, byte for byte; asked for
// the standard form, it holds the source's pixels in writeBmp's layout (bottom-up, 54-byte
// headers), whatever the source's layout was. Every width has its own padding, every depth its own
// road through the restore (band by band at depth 0, the whole picture at 1 … 3).
TEST(RoundTrip, FilesRestoreAsTheOriginalOrInWriterLayout) {
    TempDir dir;
    for (bool topDown : {false, true}) {
        for (int32_t width = 1; width <= 5; ++width) {
            SCOPED_TRACE(std::to_string(width) + (topDown ? " top-down" : " bottom-up"));
            const Raster picture = testing::makeNoisyRaster(width, 3, width);
            testing::writeBmpFile(dir.file("in.bmp"), picture, topDown);
            for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
                double ratio = 0.0;
                double reduction = 0.0;
                ASSERT_TRUE(compressImage(dir.file("in.bmp").c_str(), dir.file("a.kvz").c_str(),
                                          ratio, depth, reduction));
                ASSERT_TRUE(restoreImage(dir.file("a.kvz").c_str(), dir.file("same.bmp").c_str()));
                EXPECT_EQ(testing::readBytes(dir.file("same.bmp")),
                          testing::readBytes(dir.file("in.bmp")));
                EngineOptions standard;
                standard.originalFile = false;
                ASSERT_TRUE(
                    restoreImage(dir.file("a.kvz").c_str(), dir.file("out.bmp").c_str(), standard));
                EXPECT_TRUE(comparePixels(dir.file("in.bmp").c_str(), dir.file("out.bmp").c_str()));
                EXPECT_EQ(testing::readBytes(dir.file("out.bmp")), testing::bmpBytes(picture));
                removeFile(dir.file("same.bmp").c_str());
                removeFile(dir.file("out.bmp").c_str());
            }
        }
    }
}

TEST(RoundTrip, PhotographsRestoreAtEveryDepth) {
    const std::filesystem::path folder = TALVEX_PHOTO_BMP_DIR;
    std::vector<std::filesystem::path> photos;
    if (std::filesystem::is_directory(folder)) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            if (entry.path().extension() == ".bmp") {
                photos.push_back(entry.path());
            }
        }
    }
    ASSERT_FALSE(photos.empty()) << "no photographs in " << folder.string();
    TempDir dir;
    for (const auto& photo : photos) {
        for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
            SCOPED_TRACE(photo.filename().string() + " depth " + std::to_string(depth));
            double ratio = 0.0;
            double reduction = 0.0;
            ASSERT_TRUE(compressImage(photo.string().c_str(), dir.file("p.kvz").c_str(), ratio,
                                      depth, reduction));
            EXPECT_GT(ratio, 1.0);
            ASSERT_TRUE(restoreImage(dir.file("p.kvz").c_str(), dir.file("p.bmp").c_str()));
            EXPECT_TRUE(comparePixels(photo.string().c_str(), dir.file("p.bmp").c_str()));
        }
    }
}

} // namespace
} // namespace talvex

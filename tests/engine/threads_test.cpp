// Concurrent coding: the .kvz bytes never depend on the number of threads, and they are the
// bytes the one-threaded engine wrote before records were coded concurrently (pinned below by
// size and FNV-1a hash for every photograph and depth).
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace talvex {
namespace {

uint64_t fnv1a(std::span<const uint8_t> bytes) {
    uint64_t hash = 0xcbf29ce484222325u;
    for (const uint8_t byte : bytes) {
        hash = (hash ^ byte) * 0x100000001b3u;
    }
    return hash;
}

// Computed from the files the one-threaded engine wrote for the converted photographs. kodim04
// and kodim23 are in tests/data/photos; the others, of the full photo set, are checked by
// shared_photos.ConcurrentCoding.* when that set is there.
struct Reference {
    const char* photo;
    int32_t depth;
    size_t bytes;
    uint64_t hash;
};
constexpr Reference References[] = {
    {"flower_foveon", 0, 2719347, 0x19d75b9481f0e145u},
    {"flower_foveon", 1, 3363447, 0x05a8d8eea7694394u},
    {"flower_foveon", 2, 4033619, 0x13befbee41915b87u},
    {"flower_foveon", 3, 4863974, 0x9a929e868911bd33u},
    {"kodim04", 0, 505175, 0x82428aa2e302e8d3u},
    {"kodim04", 1, 424393, 0x1f245a5a63469a91u},
    {"kodim04", 2, 459751, 0xd46097e0c106c3fcu},
    {"kodim04", 3, 537613, 0xb5b96c00625e8d87u},
    {"kodim23", 0, 453714, 0x6a6443935ff148a4u},
    {"kodim23", 1, 396917, 0xbe0c6953e75a3215u},
    {"kodim23", 2, 452356, 0xa5f902a95383d565u},
    {"kodim23", 3, 554886, 0x1ab3877299fad3bbu},
    {"pcd_img0004", 0, 6822474, 0x58672db17e979f9au},
    {"pcd_img0004", 1, 5504076, 0x966cd19f6acf22e4u},
    {"pcd_img0004", 2, 6097564, 0x7c81e2d8810763fcu},
    {"pcd_img0004", 3, 7330062, 0xd18ba5cc5f4ea124u},
    {"pcd_img0023", 0, 6182940, 0xb6363e258a1bb4a9u},
    {"pcd_img0023", 1, 5170551, 0x3d531d60804668d6u},
    {"pcd_img0023", 2, 5905791, 0xf1c7c1b1a0ed4ffdu},
    {"pcd_img0023", 3, 7218337, 0x5a6c4fc00ca88408u},
    {"tecnick_rgb_or_1200x1200_001", 0, 1196663, 0x548a1baa1dcd07ecu},
    {"tecnick_rgb_or_1200x1200_001", 1, 1429095, 0x37f8c6b49baba113u},
    {"tecnick_rgb_or_1200x1200_001", 2, 1652629, 0xc4d263c5d3b4e108u},
    {"tecnick_rgb_or_1200x1200_001", 3, 1931312, 0xbb31b561950b51e7u},
};

// Thread counts worth comparing: one, two (fewer threads than records), the default and more
// threads than there are records.
constexpr int ThreadCounts[] = {2, 0, 8};

TEST(ConcurrentCoding, PhotographsCompressToReferenceBytesWithAnyThreadCount) {
    const std::filesystem::path folder = TALVEX_PHOTO_BMP_DIR;
    int checked = 0;
    for (const Reference& reference : References) {
        const std::string path = (folder / (std::string(reference.photo) + ".bmp")).string();
        if (!std::filesystem::exists(path)) {
            continue;
        }
        SCOPED_TRACE(std::string(reference.photo) + " depth " + std::to_string(reference.depth));
        Raster picture;
        ASSERT_TRUE(readBmp(path.c_str(), picture));
        EngineResult singleResult;
        const std::vector<uint8_t> single = testing::compressToBytes(
            picture, reference.depth, testing::plainLayout(1), &singleResult);
        ASSERT_TRUE(singleResult.ok());
        EXPECT_EQ(single.size(), reference.bytes);
        EXPECT_EQ(fnv1a(single), reference.hash);
        for (const int threads : ThreadCounts) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            EngineResult manyResult;
            const std::vector<uint8_t> many = testing::compressToBytes(
                picture, reference.depth, testing::plainLayout(threads), &manyResult);
            ASSERT_TRUE(manyResult.ok());
            EXPECT_TRUE(many == single);
            EXPECT_EQ(manyResult.lowBitReduction, singleResult.lowBitReduction);
        }
        ++checked;
    }
    // Every photograph of the folder is pinned, at every depth.
    int photos = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        photos += entry.path().extension() == ".bmp" ? 1 : 0;
    }
    EXPECT_GT(photos, 0) << "no photographs in " << folder.string();
    EXPECT_EQ(checked, photos * (MaxDepth + 1));
}

// Restoring with any number of threads gives back every pixel, into a raster prefilled with a
// pattern so that an unwritten byte shows.
TEST(ConcurrentCoding, RestoreWithAnyThreadCountGivesEveryPixel) {
    const Raster picture = testing::makeNoisyRaster(301, 217, 7);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        const std::vector<uint8_t> kvz =
            testing::compressToBytes(picture, depth, testing::plainLayout(1));
        ASSERT_FALSE(kvz.empty());
        for (const int threads : {1, 2, 0, 8}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " threads " + std::to_string(threads));
            Raster restored;
            restored.width = picture.width;
            restored.height = picture.height;
            restored.bytes.assign(picture.bytes.size(), 0xCC);
            ASSERT_TRUE(restore(kvz, restored, testing::onThreads(threads)).ok());
            EXPECT_TRUE(restored.bytes == picture.bytes);
        }
    }
}

// The file operations with an explicit thread count write the same file as with one thread,
// and report the same figures, for a picture of one band of rows and one of several.
TEST(ConcurrentCoding, CompressImageWithThreadsWritesSameFile) {
    for (const int32_t height : {61, 300}) {
        testing::TempDir dir;
        testing::writeBmpFile(dir.file("in.bmp"), testing::makeNoisyRaster(97, height, 3));
        for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
            SCOPED_TRACE("height " + std::to_string(height) + " depth " + std::to_string(depth));
            std::vector<uint8_t> files[2];
            double ratios[2] = {};
            double reductions[2] = {};
            for (int i = 0; i < 2; ++i) {
                EngineOptions options;
                options.threads = i == 0 ? 1 : 5;
                double& ratio = ratios[i];
                double& reduction = reductions[i];
                ASSERT_TRUE(compressImage(dir.file("in.bmp").c_str(), dir.file("out.kvz").c_str(),
                                          ratio, depth, reduction, options));
                files[i] = testing::readBytes(dir.file("out.kvz"));
                EXPECT_DOUBLE_EQ(ratio, 97.0 * height * 3 / static_cast<double>(files[i].size()));
                ASSERT_TRUE(restoreImage(dir.file("out.kvz").c_str(), dir.file("back.bmp").c_str(),
                                         options));
                EXPECT_TRUE(
                    comparePixels(dir.file("in.bmp").c_str(), dir.file("back.bmp").c_str()));
            }
            EXPECT_EQ(files[0], files[1]);
            EXPECT_EQ(ratios[0], ratios[1]);
            EXPECT_EQ(reductions[0], reductions[1]);
            EXPECT_EQ(depth == 0, reductions[0] == 0.0);
        }
    }
}

} // namespace
} // namespace talvex

// The automatic depth (chooseDepth, DepthRule::Auto) and the exhaustive one (DepthRule::Best):
// which depth each picks, and that neither depends on the threads.
#include "engine/depth_choice.h"
#include "engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace talvex {
namespace {

using testing::makeRaster;
using testing::readBytes;
using testing::TempDir;
using testing::writeBmpFile;

// Pictures tall enough that the estimate codes a sample of their rows, not the whole picture,
// each clearly smallest at one depth; the samples of small pictures are coded on one thread, of
// large ones on the pool.
struct DepthCase {
    const char* name;
    Raster picture;
    int32_t smallest; // the depth of the smallest file
};

std::vector<DepthCase> depthCases() {
    std::mt19937 random(11);
    // A smooth picture: every low bit follows from its neighbours, so splitting them off only
    // adds ranks to code.
    const auto gradient = [](int32_t x, int32_t y) {
        const auto v = static_cast<uint32_t>((x + y) / 3);
        return (v & 0xFF) << 16 | ((2 * v) & 0xFF) << 8 | ((v + y / 5) & 0xFF);
    };
    Raster smooth = makeRaster(160, 600, gradient);
    // Too short for strips of rows to be a small part of it: its sample is narrowed.
    Raster wide = makeRaster(6000, 40, gradient);
    // The same channels doubled, each low bit a hash of the pixel's high parts: noise to the
    // planes at depth 0, but one code per group, so every rank is 0 at depth 1. Wide enough that
    // its sample is shared out among the threads.
    Raster paired = makeRaster(2048, 640, [](int32_t x, int32_t y) {
        const auto r = static_cast<uint32_t>((x + 2 * y) / 9) & 0x7F;
        const auto g = static_cast<uint32_t>((3 * x + y) / 11) & 0x7F;
        const auto b = static_cast<uint32_t>((x + y) / 7) & 0x7F;
        const uint32_t hash = (r * 7 + g * 13 + b * 29) * 0x9E3779B1u;
        return (2 * r + (hash >> 31)) << 16 | (2 * g + (hash >> 30 & 1)) << 8 |
               (2 * b + (hash >> 29 & 1));
    });
    // A few colours scattered at random: at depth 3 their high parts are all that is left.
    std::array<uint32_t, 64> palette{};
    for (uint32_t& colour : palette) {
        colour = random() & 0xFFFFFFu;
    }
    Raster scattered =
        makeRaster(96, 400, [&](int32_t, int32_t) { return palette[random() % palette.size()]; });
    return {{"smooth", std::move(smooth), 0},
            {"short and wide", std::move(wide), 0},
            {"paired low bits", std::move(paired), 1},
            {"scattered palette", std::move(scattered), 3}};
}

TEST(DepthChoice, AutoFindsTheClearlySmallestDepthWithAnyThreads) {
    for (const DepthCase& c : depthCases()) {
        SCOPED_TRACE(c.name);
        // The fixture is what it claims: its file at `smallest` is the smallest of the four.
        std::array<size_t, MaxDepth + 1> sizes{};
        for (int32_t d = MinDepth; d <= MaxDepth; ++d) {
            const std::vector<uint8_t> kvz = testing::compressToBytes(c.picture, d);
            ASSERT_FALSE(kvz.empty());
            sizes[static_cast<size_t>(d)] = kvz.size();
        }
        for (int32_t d = MinDepth; d <= MaxDepth; ++d) {
            if (d != c.smallest) {
                EXPECT_LT(sizes[static_cast<size_t>(c.smallest)], sizes[static_cast<size_t>(d)])
                    << "depth " << d;
            }
        }
        for (const int threads : {1, 2, 8}) {
            int32_t depth = -1;
            ASSERT_TRUE(chooseDepth(c.picture, depth, threads));
            EXPECT_EQ(depth, c.smallest) << threads << " threads";
        }
    }
}

// From a file, auto writes the file of a compress at the depth it chose, and best the smallest of
// the four depths' files; both say which depth they used.
// Pictures one or two columns wide: the sample keeps at least two columns only where there are
// two (no range whose low end passes its high one).
TEST(DepthChoice, NarrowPicturesAreSampledWhole) {
    for (const auto& [width, height] : {std::pair{1, 3}, std::pair{1, 5000}, std::pair{2, 5000}}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        int32_t depth = -1;
        ASSERT_TRUE(chooseDepth(testing::makeNoisyRaster(width, height), depth, 1));
        EXPECT_GE(depth, MinDepth);
        EXPECT_LE(depth, MaxDepth);
    }
}

TEST(DepthChoice, AutoAndBestWriteTheFileOfTheDepthTheyReport) {
    const TempDir dir;
    for (const DepthCase& c : depthCases()) {
        SCOPED_TRACE(c.name);
        const std::string bmp = dir.file("picture.bmp");
        writeBmpFile(bmp, c.picture);
        std::vector<std::vector<uint8_t>> files;
        std::vector<double> ratios;
        for (int32_t d = MinDepth; d <= MaxDepth; ++d) {
            const std::string kvz = dir.file("d" + std::to_string(d) + ".kvz");
            double ratio = 0.0;
            double reduction = 0.0;
            ASSERT_TRUE(compressImage(bmp.c_str(), kvz.c_str(), ratio, d, reduction));
            files.push_back(readBytes(kvz));
            ratios.push_back(ratio);
        }
        for (const bool best : {false, true}) {
            const std::string kvz = dir.file("chosen.kvz");
            EngineOptions options;
            options.threads = 3;
            const EngineResult result = compressFile(
                bmp.c_str(), kvz.c_str(), {best ? DepthRule::Best : DepthRule::Auto, 0}, options);
            ASSERT_TRUE(result.ok());
            const int32_t depth = result.depth;
            EXPECT_EQ(depth, c.smallest) << (best ? "best" : "auto");
            ASSERT_TRUE(depth >= MinDepth && depth <= MaxDepth);
            EXPECT_EQ(readBytes(kvz), files[static_cast<size_t>(depth)]);
            EXPECT_EQ(result.compressionRatio, ratios[static_cast<size_t>(depth)]);
        }
    }
    // A bitmap that cannot be read fails auto as it fails any depth.
    const EngineResult result =
        compressFile(dir.file("none.bmp").c_str(), dir.file("x.kvz").c_str(), {DepthRule::Auto, 0});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.failure, Failure::UnreadableBitmap);
    const std::vector<std::string> left = {"chosen.kvz", "d0.kvz", "d1.kvz",
                                           "d2.kvz",     "d3.kvz", "picture.bmp"};
    EXPECT_EQ(dir.names(), left);
}

} // namespace
} // namespace talvex

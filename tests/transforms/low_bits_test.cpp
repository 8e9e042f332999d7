// Tests of the low-order bit split: colour codes, distinct codes and buckets, the worked split
// examples, round trips at every depth, and damaged rank planes and code lists that the join
// must refuse.
#include "bitmap/bitmap.h"
#include "transforms/transforms.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace talvex {
namespace {

struct Rgb {
    uint8_t red, green, blue;
};

Raster rasterOf(int32_t width, int32_t height, const std::vector<Rgb>& pixels) {
    Raster raster;
    EXPECT_TRUE(allocateRaster(raster, width, height));
    for (size_t i = 0; i < pixels.size(); ++i) {
        raster.bytes[3 * i] = pixels[i].blue;
        raster.bytes[3 * i + 1] = pixels[i].green;
        raster.bytes[3 * i + 2] = pixels[i].red;
    }
    return raster;
}

Plane codePlaneOf(const Raster& raster) {
    Plane plane;
    EXPECT_TRUE(allocatePlane(plane, raster.width, raster.height));
    for (size_t i = 0; i < plane.cells.size(); ++i) {
        plane.cells[i] =
            interleaveColour(raster.bytes[3 * i + 2], raster.bytes[3 * i + 1], raster.bytes[3 * i]);
    }
    return plane;
}

struct HighPlanes {
    Plane planes[3];
};

HighPlanes highPlanesOf(const Raster& raster, int32_t depth) {
    HighPlanes high;
    for (int c = 0; c < 3; ++c) {
        EXPECT_TRUE(allocatePlane(high.planes[c], raster.width, raster.height));
        for (size_t i = 0; i < high.planes[c].cells.size(); ++i) {
            // planes[0] red (byte 2), planes[1] green (byte 1), planes[2] blue (byte 0)
            high.planes[c].cells[i] = raster.bytes[3 * i + 2 - c] >> depth;
        }
    }
    return high;
}

// Split, then join into a raster pre-filled with a pattern; true when every pixel came back.
void expectRoundTrip(const Raster& raster, int32_t depth) {
    const Plane codes = codePlaneOf(raster);
    Plane ranks;
    ASSERT_TRUE(allocatePlane(ranks, raster.width, raster.height));
    IntList list;
    ASSERT_TRUE(splitLowBits(codes, depth, ranks, list));
    for (const int32_t entry : list.values) {
        ASSERT_GE(entry, 0);
        ASSERT_LT(entry, 2 << (3 * depth));
    }
    for (const int32_t rank : ranks.cells) {
        ASSERT_GE(rank, 0);
        ASSERT_LT(rank, 1 << (3 * depth));
    }
    const HighPlanes high = highPlanesOf(raster, depth);
    Raster restored;
    ASSERT_TRUE(allocateRaster(restored, raster.width, raster.height));
    std::fill(restored.bytes.begin(), restored.bytes.end(), uint8_t{0xCC});
    ASSERT_TRUE(joinLowBits(high.planes, ranks, list, depth, restored));
    EXPECT_TRUE(restored.bytes == raster.bytes) << "depth " << depth;
}

TEST(InterleaveColour, WorkedValuesGiveTheirCodes) {
    EXPECT_EQ(interleaveColour(255, 0, 0), 0x924924); // bits 2, 5, …, 23
    EXPECT_EQ(interleaveColour(0, 255, 0), 0x492492); // bits 1, 4, …, 22
    EXPECT_EQ(interleaveColour(0, 0, 255), 0x249249); // bits 0, 3, …, 21
    EXPECT_EQ(interleaveColour(1, 1, 1), 7);
    EXPECT_EQ(interleaveColour(255, 255, 255), 0xFFFFFF);
    EXPECT_EQ(interleaveColour(128, 0, 0), 1 << 23);
    EXPECT_EQ(interleaveColour(0, 0, 0), 0);
}

TEST(DeinterleaveColour, EveryCodeRoundTripsAndHighBitsAreIgnored) {
    uint8_t r = 0, g = 0, b = 0;
    for (int32_t code = 0; code < (1 << 24); ++code) {
        deinterleaveColour(code, r, g, b);
        if (interleaveColour(r, g, b) != code) {
            FAIL() << "code " << code;
        }
    }
    deinterleaveColour(0x7F000007, r, g, b);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(g, 1);
    EXPECT_EQ(b, 1);
}

TEST(CollectDistinctCodes, PlaneGivesSortedDistinctValues) {
    Plane plane;
    ASSERT_TRUE(allocatePlane(plane, 4, 2));
    plane.cells = {0xFFFFFF, 5, 0, 5, 64, 63, 0xFFFFFF, 65};
    IntList codes;
    ASSERT_TRUE(collectDistinctCodes(plane, codes));
    EXPECT_EQ(codes.values, (std::vector<int32_t>{0, 5, 63, 64, 65, 0xFFFFFF}));
}

TEST(CollectDistinctCodes, ValueOutOfRangeFails) {
    for (const int32_t bad : {-1, 1 << 24}) {
        Plane plane;
        ASSERT_TRUE(allocatePlane(plane, 2, 1));
        plane.cells = {3, bad};
        IntList codes;
        EXPECT_FALSE(collectDistinctCodes(plane, codes)) << bad;
    }
}

TEST(BuildBucketTable, GroupsPointAtTheirFirstCode) {
    // depth 1: high parts 0, 0, 1, 5, 5
    const std::vector<int32_t> codes = {0, 7, 8, 40, 47};
    const std::vector<int32_t> table = buildBucketTable(codes, 1);
    ASSERT_EQ(table.size(), size_t{1} << 21);
    EXPECT_EQ(table[0], 0);
    EXPECT_EQ(table[1], 2);
    EXPECT_EQ(table[5], 3);
    EXPECT_EQ(std::count(table.begin(), table.end(), -1), (1 << 21) - 3);
    EXPECT_EQ(buildBucketTable(codes, 2).size(), size_t{1} << 18);
    EXPECT_EQ(buildBucketTable(codes, 3).size(), size_t{1} << 15);
    EXPECT_TRUE(buildBucketTable(std::vector<int32_t>{1 << 24}, 1).empty());
}

TEST(SplitLowBits, OneColourGivesOneEntryAndZeroRanks) {
    const Raster raster = rasterOf(3, 2, std::vector<Rgb>(6, Rgb{90, 12, 200}));
    Plane ranks;
    ASSERT_TRUE(allocatePlane(ranks, 3, 2));
    std::fill(ranks.cells.begin(), ranks.cells.end(), 77);
    for (int32_t depth = 1; depth <= 3; ++depth) {
        IntList list;
        ASSERT_TRUE(splitLowBits(codePlaneOf(raster), depth, ranks, list));
        ASSERT_EQ(list.count(), 1);
        EXPECT_EQ(list.values[0], interleaveColour(90, 12, 200) & ((1 << (3 * depth)) - 1));
        EXPECT_EQ(ranks.cells, std::vector<int32_t>(6, 0));
        const std::vector<int32_t> table =
            buildBucketTable(std::vector<int32_t>{interleaveColour(90, 12, 200)}, depth);
        EXPECT_EQ(std::count(table.begin(), table.end(), 0), 1);
        EXPECT_EQ(std::count(table.begin(), table.end(), -1),
                  static_cast<ptrdiff_t>(table.size()) - 1);
    }
}

TEST(SplitLowBits, WorkedExamplesGiveTheirListsAndRanks) {
    struct Case {
        const char* name;
        std::vector<Rgb> pixels;
        std::vector<int32_t> list;
        std::vector<int32_t> ranks;
    };
    std::vector<Rgb> eight;
    std::vector<int32_t> eightRanks;
    // Pixel i takes the low-bit combination 7 − i, so the ranks come out in reverse.
    for (int i = 7; i >= 0; --i) {
        eight.push_back(Rgb{static_cast<uint8_t>(100 | (i >> 2)),
                            static_cast<uint8_t>(60 | ((i >> 1) & 1)),
                            static_cast<uint8_t>(20 | (i & 1))});
        eightRanks.push_back(i);
    }
    const Case cases[] = {
        {"same high part", {{200, 100, 50}, {201, 101, 51}}, {0, 15}, {0, 1}},
        {"reversed order", {{201, 101, 51}, {200, 100, 50}}, {0, 15}, {1, 0}},
        {"two high parts", {{200, 100, 50}, {10, 100, 51}}, {1, 0}, {0, 0}},
        {"eight low combinations", eight, {0, 9, 10, 11, 12, 13, 14, 15}, eightRanks},
    };
    for (const Case& c : cases) {
        const int32_t n = static_cast<int32_t>(c.pixels.size());
        const Raster raster = rasterOf(n, 1, c.pixels);
        Plane ranks;
        ASSERT_TRUE(allocatePlane(ranks, n, 1));
        IntList list;
        ASSERT_TRUE(splitLowBits(codePlaneOf(raster), 1, ranks, list)) << c.name;
        EXPECT_EQ(list.values, c.list) << c.name;
        EXPECT_EQ(ranks.cells, c.ranks) << c.name;
        expectRoundTrip(raster, 1);
    }
}

TEST(SplitLowBits, FullGroupAtEveryDepthGivesTheLargestRanksAndValues) {
    for (int32_t depth = 1; depth <= 3; ++depth) {
        const int32_t n = 1 << (3 * depth);
        std::vector<Rgb> pixels;
        for (int32_t low = 0; low < n; ++low) {
            uint8_t r = 0, g = 0, b = 0;
            deinterleaveColour(low, r, g, b);
            pixels.push_back(
                Rgb{static_cast<uint8_t>(r | 0x80), g, static_cast<uint8_t>(b | 0x40)});
        }
        const Raster raster = rasterOf(n, 1, pixels);
        Plane ranks;
        ASSERT_TRUE(allocatePlane(ranks, n, 1));
        IntList list;
        ASSERT_TRUE(splitLowBits(codePlaneOf(raster), depth, ranks, list));
        ASSERT_EQ(list.count(), n);
        EXPECT_EQ(list.values.front(), 0);
        EXPECT_EQ(list.values.back(), 2 * n - 1);
        EXPECT_EQ(ranks.cells.back(), n - 1);
        expectRoundTrip(raster, depth);
    }
}

TEST(SplitLowBits, MismatchedRankPlaneOrDepthFails) {
    const Raster raster = rasterOf(2, 2, std::vector<Rgb>(4, Rgb{1, 2, 3}));
    const Plane codes = codePlaneOf(raster);
    IntList list;
    Plane small;
    ASSERT_TRUE(allocatePlane(small, 2, 1));
    EXPECT_FALSE(splitLowBits(codes, 1, small, list));
    Plane ranks;
    ASSERT_TRUE(allocatePlane(ranks, 2, 2));
    EXPECT_FALSE(splitLowBits(codes, 0, ranks, list));
    EXPECT_FALSE(splitLowBits(codes, 4, ranks, list));
}

TEST(JoinLowBits, RandomPicturesRoundTripAtEveryDepth) {
    std::mt19937 rng(3);
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {1, 37}, {41, 1}, {13, 9}, {200, 150}};
    for (const auto& [w, h] : sizes) {
        // Few colours (large groups) and many colours (mostly singletons).
        for (const int spread : {4, 256}) {
            std::uniform_int_distribution<int> value(0, spread - 1);
            std::vector<Rgb> pixels(static_cast<size_t>(w) * h);
            for (Rgb& p : pixels) {
                p = Rgb{static_cast<uint8_t>(120 + value(rng)), static_cast<uint8_t>(value(rng)),
                        static_cast<uint8_t>(255 - value(rng))};
            }
            const Raster raster = rasterOf(w, h, pixels);
            for (int32_t depth = 1; depth <= 3; ++depth) {
                SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
                expectRoundTrip(raster, depth);
            }
        }
    }
}

TEST(JoinLowBits, PhotographRoundTripsAtEveryDepth) {
    const std::string path = std::string(TALVEX_PHOTO_BMP_DIR) + "/kodim23.bmp";
    ASSERT_TRUE(std::filesystem::exists(path)) << "photograph missing: " << path;
    Raster raster;
    ASSERT_TRUE(readBmp(path.c_str(), raster));
    for (int32_t depth = 1; depth <= 3; ++depth) {
        expectRoundTrip(raster, depth);
    }
}

// A valid split of a small picture at depth 1, to be damaged one way at a time.
struct SplitCase {
    Raster raster;
    HighPlanes high;
    Plane ranks;
    IntList list;
};

SplitCase makeSplit() {
    // High parts: A (200,100,50) with three low combinations, B (10,20,30) with one, C with two.
    SplitCase s;
    s.raster = rasterOf(4, 2,
                        {{200, 100, 50},
                         {201, 101, 51},
                         {10, 20, 30},
                         {201, 100, 50},
                         {64, 64, 64},
                         {65, 64, 64},
                         {10, 20, 30},
                         {200, 100, 50}});
    s.high = highPlanesOf(s.raster, 1);
    EXPECT_TRUE(allocatePlane(s.ranks, 4, 2));
    EXPECT_TRUE(splitLowBits(codePlaneOf(s.raster), 1, s.ranks, s.list));
    return s;
}

TEST(JoinLowBits, DamagedRanksListsOrPlanesFail) {
    struct Damage {
        const char* name;
        std::function<void(SplitCase&)> apply;
    };
    // The undamaged list is B 0 | C 0, 12 | A 0, 12, 15 (sorted by high part); see makeSplit.
    const Damage damages[] = {
        {"entry 0 flagged", [](SplitCase& s) { s.list.values[0] |= 8; }},
        {"entry above 15", [](SplitCase& s) { s.list.values[2] = 16; }},
        {"negative entry", [](SplitCase& s) { s.list.values[4] = -1; }},
        {"an extra group", [](SplitCase& s) { s.list.values[5] &= 7; }},
        {"a group too few", [](SplitCase& s) { s.list.values[1] |= 8; }},
        {"an entry missing", [](SplitCase& s) { s.list.values.pop_back(); }},
        {"an extra entry", [](SplitCase& s) { s.list.values.push_back(0); }},
        {"empty list", [](SplitCase& s) { s.list.values.clear(); }},
        {"low parts not ascending", [](SplitCase& s) { s.list.values[5] = 8 | 3; }},
        {"rank past its group", [](SplitCase& s) { s.ranks.cells[2] = 1; }},
        {"rank past the list", [](SplitCase& s) { s.ranks.cells[0] = 3; }},
        {"rank of 8", [](SplitCase& s) { s.ranks.cells[0] = 8; }},
        {"negative rank", [](SplitCase& s) { s.ranks.cells[7] = -1; }},
        {"huge rank", [](SplitCase& s) { s.ranks.cells[7] = 0x7FFFFFFF; }},
        {"high value above 127", [](SplitCase& s) { s.high.planes[0].cells[3] = 128; }},
        {"negative high value", [](SplitCase& s) { s.high.planes[2].cells[0] = -1; }},
        {"high part without a group",
         [](SplitCase& s) { s.high.planes[1].cells[2] = 33; }}, // four high parts, three groups
        {"rank plane of another size", [](SplitCase& s) { s.ranks.height = 1; }},
        {"high plane of another size", [](SplitCase& s) { s.high.planes[1].width = 8; }},
        {"raster of another size", [](SplitCase& s) { s.raster.bytes.pop_back(); }},
    };
    {
        SplitCase intact = makeSplit();
        ASSERT_EQ(intact.list.values, (std::vector<int32_t>{0, 0, 12, 0, 12, 15}));
        Raster out;
        ASSERT_TRUE(allocateRaster(out, 4, 2));
        ASSERT_TRUE(joinLowBits(intact.high.planes, intact.ranks, intact.list, 1, out));
        ASSERT_TRUE(out.bytes == intact.raster.bytes);
    }
    for (const Damage& d : damages) {
        SplitCase s = makeSplit();
        Raster out;
        ASSERT_TRUE(allocateRaster(out, 4, 2));
        d.apply(s);
        if (s.raster.bytes.size() != out.bytes.size()) {
            out = s.raster; // the raster itself is the damaged input
        }
        EXPECT_FALSE(joinLowBits(s.high.planes, s.ranks, s.list, 1, out)) << d.name;
    }
    SplitCase s = makeSplit();
    Raster out;
    ASSERT_TRUE(allocateRaster(out, 4, 2));
    EXPECT_FALSE(joinLowBits(s.high.planes, s.ranks, s.list, 0, out));
    EXPECT_FALSE(joinLowBits(s.high.planes, s.ranks, s.list, 4, out));
}

} // namespace
} // namespace talvex

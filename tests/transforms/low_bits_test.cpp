// Tests of the low-order bit split: colour codes, the worked split examples, the split from a
// picture's code marks and the join over 16-bit planes against the reference split and join,
// round trips at every depth, and damaged rank planes, code lists and high planes that the join
// must refuse.
#include "bitmap/bitmap.h"
#include "support/oracles.h"
#include "transforms/transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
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

Rgb colourOfCode(int32_t code) {
    Rgb c{};
    oracle::deinterleaveColour(code, c.red, c.green, c.blue);
    return c;
}

// Neighbouring pixels share their high bits, as in photographs, with noise below.
Raster randomPicture(int32_t width, int32_t height, uint32_t seed, uint32_t colourMask) {
    Raster raster;
    EXPECT_TRUE(allocateRaster(raster, width, height));
    std::mt19937 random(seed);
    for (size_t i = 0; i < raster.bytes.size(); ++i) {
        const auto base = static_cast<uint32_t>((i / 3 % static_cast<size_t>(width)) * 5 + i % 3);
        raster.bytes[i] = static_cast<uint8_t>((base + (random() & colourMask)) & 0xFF);
    }
    return raster;
}

// The split as the engine makes it: the picture's codes marked, the stored list, and the ranks
// asked for in uneven pieces, as chunks of a block cut across rows.
struct Split {
    std::vector<int32_t> list;
    std::vector<int32_t> ranks;
    int32_t largestRank = -1;
};
Split splitPicture(const Raster& raster, int32_t depth) {
    Split split;
    CodeMarks marks;
    EXPECT_TRUE(markPictureCodes(raster, depth, marks));
    IntList list;
    EXPECT_TRUE(storedCodeList(marks, list));
    split.list = list.values;
    split.ranks.assign(raster.bytes.size() / 3, -1);
    for (size_t first = 0; first < split.ranks.size(); first += 1000) {
        const size_t n = std::min<size_t>(1000, split.ranks.size() - first);
        pictureRanks(marks, raster, first, std::span(split.ranks).subspan(first, n));
    }
    split.largestRank = marks.largestRank;
    return split;
}

// The reference split of the same picture, through its plane of codes.
Split referenceSplit(const Raster& raster, int32_t depth) {
    Plane codes;
    Plane ranks;
    EXPECT_TRUE(allocatePlane(codes, raster.width, raster.height));
    EXPECT_TRUE(allocatePlane(ranks, raster.width, raster.height));
    for (size_t i = 0; i < codes.cells.size(); ++i) {
        codes.cells[i] = oracle::interleaveColour(raster.bytes[3 * i + 2], raster.bytes[3 * i + 1],
                                                  raster.bytes[3 * i]);
    }
    IntList list;
    EXPECT_TRUE(oracle::splitLowBits(codes, depth, ranks, list));
    return {list.values, ranks.cells, -1};
}

// The high planes as the restore operation holds them: red, green less red, blue less red.
struct HighPlanes {
    std::vector<int16_t> planes[3];
};
HighPlanes highPlanesOf(const Raster& raster, int32_t depth) {
    HighPlanes high;
    const size_t count = raster.bytes.size() / 3;
    for (size_t i = 0; i < count; ++i) {
        const int red = raster.bytes[3 * i + 2] >> depth;
        high.planes[0].push_back(static_cast<int16_t>(red));
        high.planes[1].push_back(static_cast<int16_t>((raster.bytes[3 * i + 1] >> depth) - red));
        high.planes[2].push_back(static_cast<int16_t>((raster.bytes[3 * i] >> depth) - red));
    }
    return high;
}

bool join(const HighPlanes& high, const std::vector<int32_t>& ranks, std::vector<int32_t>& list,
          int32_t depth, Raster& raster) {
    const std::vector<uint16_t> ranks16(ranks.begin(), ranks.end());
    IntList codes;
    codes.values = list;
    const bool joined = joinLowBitPlanes(high.planes[0], high.planes[1], high.planes[2], ranks16,
                                         codes, depth, raster);
    list = codes.values;
    return joined;
}

// Split, then join into a raster pre-filled with a pattern: every pixel must come back, and the
// split must be the reference's.
void expectRoundTrip(const Raster& raster, int32_t depth) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    const Split split = splitPicture(raster, depth);
    for (const int32_t entry : split.list) {
        ASSERT_GE(entry, 0);
        ASSERT_LT(entry, 2 << (3 * depth));
    }
    for (const int32_t rank : split.ranks) {
        ASSERT_GE(rank, 0);
        ASSERT_LE(rank, split.largestRank);
    }
    const Split reference = referenceSplit(raster, depth);
    ASSERT_EQ(split.list, reference.list);
    ASSERT_EQ(split.ranks, reference.ranks);
    if (!split.ranks.empty()) {
        EXPECT_EQ(split.largestRank, *std::max_element(split.ranks.begin(), split.ranks.end()));
    }
    Raster restored;
    ASSERT_TRUE(allocateRaster(restored, raster.width, raster.height));
    std::fill(restored.bytes.begin(), restored.bytes.end(), uint8_t{0xCC});
    std::vector<int32_t> list = split.list;
    ASSERT_TRUE(join(highPlanesOf(raster, depth), split.ranks, list, depth, restored));
    EXPECT_TRUE(restored.bytes == raster.bytes);
}

// Marks made in steps, from bands on several threads at once, are the marks of the whole picture
// at every depth; a pixel whose code was never marked has no rank.
TEST(CodeMarks, MarkedInBandsOnThreadsAreThePicturesMarks) {
    const Raster raster = randomPicture(97, 61, 7, 0x3F);
    CodeMarks banded;
    ASSERT_TRUE(startCodeMarks(banded));
    const std::span<const uint8_t> pixels(raster.bytes.data(), raster.bytes.size());
    std::vector<std::thread> threads;
    for (size_t part = 0; part < 4; ++part) {
        const size_t from = pixels.size() / 3 * part / 4 * 3;
        const size_t to = pixels.size() / 3 * (part + 1) / 4 * 3;
        threads.emplace_back([&, from, to] { markCodes(pixels.subspan(from, to - from), banded); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int32_t depth = 1; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        CodeMarks whole;
        ASSERT_TRUE(markPictureCodes(raster, depth, whole));
        ASSERT_TRUE(finishCodeMarks(depth, banded));
        EXPECT_EQ(banded.seen, whole.seen);
        EXPECT_EQ(banded.before, whole.before);
        EXPECT_EQ(banded.largestRank, whole.largestRank);
        std::vector<int32_t> ranks(pixels.size() / 3);
        std::vector<int32_t> expected(ranks.size());
        EXPECT_TRUE(pixelRanks(banded, pixels, ranks));
        pictureRanks(whole, raster, 0, expected);
        EXPECT_EQ(ranks, expected);
        const uint8_t unseen[3] = {0xFF, 0xFF, 0xFF}; // the mask keeps every byte below 0x40 + 5w
        EXPECT_FALSE(pixelRanks(banded, unseen, std::span(ranks).first(1)));
    }
    EXPECT_FALSE(finishCodeMarks(0, banded));
    EXPECT_FALSE(finishCodeMarks(4, banded));
}

TEST(ColourCode, WorkedValuesGiveTheirCodes) {
    struct Case {
        Rgb colour;
        int32_t code;
    };
    const Case cases[] = {
        {{255, 0, 0}, 0x924924}, // bits 2, 5, …, 23
        {{0, 255, 0}, 0x492492}, // bits 1, 4, …, 22
        {{0, 0, 255}, 0x249249}, // bits 0, 3, …, 21
        {{1, 1, 1}, 7},          {{255, 255, 255}, 0xFFFFFF},
        {{128, 0, 0}, 1 << 23},  {{0, 0, 0}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oracle::interleaveColour(c.colour.red, c.colour.green, c.colour.blue), c.code);
        const Rgb back = colourOfCode(c.code);
        EXPECT_EQ(back.red, c.colour.red);
        EXPECT_EQ(back.green, c.colour.green);
        EXPECT_EQ(back.blue, c.colour.blue);
    }
    const Rgb high = colourOfCode(0x7F000007); // bits above 23 are ignored
    EXPECT_EQ(high.red, 1);
    EXPECT_EQ(high.green, 1);
    EXPECT_EQ(high.blue, 1);
}

// A picture of every colour once, pixel i holding the colour of code i: at depth 3 the list is
// every low part in every group and each pixel's rank its low part, and the join gives every
// colour back, so that the codes of the split and the colours of the join are inverses on all
// 2^24 codes.
TEST(ColourCode, EveryColourSplitsAndJoinsBack) {
    const int32_t side = 4096;
    Raster raster;
    ASSERT_TRUE(allocateRaster(raster, side, side));
    for (int32_t code = 0; code < side * side; ++code) {
        const Rgb c = colourOfCode(code);
        uint8_t* pixel = raster.bytes.data() + 3 * static_cast<size_t>(code);
        pixel[0] = c.blue;
        pixel[1] = c.green;
        pixel[2] = c.red;
    }
    const Split split = splitPicture(raster, 3);
    ASSERT_EQ(split.list.size(), size_t{1} << 24);
    for (int32_t i = 0; i < side * side; ++i) {
        const int32_t low = i & 511;
        if (split.list[static_cast<size_t>(i)] != (low == 0 ? 0 : low | 512) ||
            split.ranks[static_cast<size_t>(i)] != low) {
            FAIL() << "code " << i;
        }
    }
    EXPECT_EQ(split.largestRank, 511);
    Raster restored;
    ASSERT_TRUE(allocateRaster(restored, side, side));
    std::vector<int32_t> list = split.list;
    ASSERT_TRUE(join(highPlanesOf(raster, 3), split.ranks, list, 3, restored));
    EXPECT_TRUE(restored.bytes == raster.bytes);
}

TEST(StoredCodeList, DistinctCodesComeInAscendingOrderWithTheirGroupFlags) {
    // Codes 0xFFFFFF, 5, 0, 5, 64, 63, 0xFFFFFF, 65; at depth 1 the distinct ones 0, 5 | 63 | 64,
    // 65 | 0xFFFFFF by high part (code >> 3): low parts 0, 5, 7, 0, 1, 7, flag 8 on 5 and 65.
    std::vector<Rgb> pixels;
    for (const int32_t code : {0xFFFFFF, 5, 0, 5, 64, 63, 0xFFFFFF, 65}) {
        pixels.push_back(colourOfCode(code));
    }
    const Raster raster = rasterOf(4, 2, pixels);
    const Split split = splitPicture(raster, 1);
    EXPECT_EQ(split.list, (std::vector<int32_t>{0, 13, 7, 0, 9, 7}));
    EXPECT_EQ(split.ranks, (std::vector<int32_t>{0, 1, 0, 1, 0, 0, 0, 1}));
    EXPECT_EQ(split.largestRank, 1);
    expectRoundTrip(raster, 1);
}

TEST(SplitLowBits, OneColourGivesOneEntryAndZeroRanks) {
    const Raster raster = rasterOf(3, 2, std::vector<Rgb>(6, Rgb{90, 12, 200}));
    for (int32_t depth = 1; depth <= 3; ++depth) {
        const Split split = splitPicture(raster, depth);
        ASSERT_EQ(split.list.size(), 1u);
        EXPECT_EQ(split.list[0], oracle::interleaveColour(90, 12, 200) & ((1 << (3 * depth)) - 1));
        EXPECT_EQ(split.ranks, std::vector<int32_t>(6, 0));
        EXPECT_EQ(split.largestRank, 0);
        expectRoundTrip(raster, depth);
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
        SCOPED_TRACE(c.name);
        const Raster raster = rasterOf(static_cast<int32_t>(c.pixels.size()), 1, c.pixels);
        const Split split = splitPicture(raster, 1);
        EXPECT_EQ(split.list, c.list);
        EXPECT_EQ(split.ranks, c.ranks);
        expectRoundTrip(raster, 1);
    }
}

TEST(SplitLowBits, FullGroupAtEveryDepthGivesTheLargestRanksAndValues) {
    for (int32_t depth = 1; depth <= 3; ++depth) {
        const int32_t n = 1 << (3 * depth);
        std::vector<Rgb> pixels;
        for (int32_t low = 0; low < n; ++low) {
            const Rgb c = colourOfCode(low);
            pixels.push_back(Rgb{static_cast<uint8_t>(c.red | 0x80), c.green,
                                 static_cast<uint8_t>(c.blue | 0x40)});
        }
        const Raster raster = rasterOf(n, 1, pixels);
        const Split split = splitPicture(raster, depth);
        ASSERT_EQ(split.list.size(), static_cast<size_t>(n));
        EXPECT_EQ(split.list.front(), 0);
        EXPECT_EQ(split.list.back(), 2 * n - 1);
        EXPECT_EQ(split.ranks.back(), n - 1);
        EXPECT_EQ(split.largestRank, n - 1);
        expectRoundTrip(raster, depth);
    }
}

TEST(SplitLowBits, DepthOutsideOneToThreeIsRefused) {
    const Raster raster = rasterOf(2, 2, std::vector<Rgb>(4, Rgb{1, 2, 3}));
    CodeMarks marks;
    EXPECT_FALSE(markPictureCodes(raster, 0, marks));
    EXPECT_FALSE(markPictureCodes(raster, 4, marks));
    IntList list;
    EXPECT_FALSE(storedCodeList(CodeMarks{}, list));
}

TEST(SplitLowBits, PicturesMatchTheReferenceAndRoundTripAtEveryDepth) {
    std::mt19937 rng(3);
    const std::pair<int32_t, int32_t> sizes[] = {{1, 1}, {1, 37}, {41, 1}, {13, 9}, {200, 150}};
    for (const auto& [w, h] : sizes) {
        // Few colours (large groups) and many colours (mostly singletons).
        for (const int spread : {4, 256}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " spread " +
                         std::to_string(spread));
            std::uniform_int_distribution<int> value(0, spread - 1);
            std::vector<Rgb> pixels(static_cast<size_t>(w) * h);
            for (Rgb& p : pixels) {
                p = Rgb{static_cast<uint8_t>(120 + value(rng)), static_cast<uint8_t>(value(rng)),
                        static_cast<uint8_t>(255 - value(rng))};
            }
            const Raster raster = rasterOf(w, h, pixels);
            for (int32_t depth = 1; depth <= 3; ++depth) {
                expectRoundTrip(raster, depth);
            }
        }
    }
    // Photograph-like pictures whose groups fill to different degrees.
    for (const uint32_t mask : {0x03u, 0x3Fu, 0xFFu}) {
        SCOPED_TRACE("mask " + std::to_string(mask));
        for (int32_t depth = 1; depth <= 3; ++depth) {
            expectRoundTrip(randomPicture(123, 45, mask, mask), depth);
        }
    }
}

TEST(SplitLowBits, PhotographRoundTripsAtEveryDepth) {
    const std::string path = std::string(TALVEX_PHOTO_BMP_DIR) + "/kodim23.bmp";
    ASSERT_TRUE(std::filesystem::exists(path)) << "photograph missing: " << path;
    Raster raster;
    ASSERT_TRUE(readBmp(path.c_str(), raster));
    for (int32_t depth = 1; depth <= 3; ++depth) {
        const Split split = splitPicture(raster, depth);
        Raster restored;
        ASSERT_TRUE(allocateRaster(restored, raster.width, raster.height));
        std::vector<int32_t> list = split.list;
        ASSERT_TRUE(join(highPlanesOf(raster, depth), split.ranks, list, depth, restored));
        EXPECT_TRUE(restored.bytes == raster.bytes) << "depth " << depth;
    }
}

// A valid split of a small picture at depth 1, to be damaged one way at a time, in both forms:
// the 16-bit planes of the production join and the reference's planes of red, green and blue.
struct SplitCase {
    Raster raster;
    HighPlanes high;
    std::vector<int32_t> ranks;
    std::vector<int32_t> list;
    int32_t depth = 1;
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
    const Split split = splitPicture(s.raster, 1);
    s.ranks = split.ranks;
    s.list = split.list;
    return s;
}

// The reference join of a case, its planes widened to 32 bits and green and blue added back.
bool referenceJoin(const SplitCase& s, std::vector<int32_t>& list, Raster& raster) {
    const size_t count = s.ranks.size();
    if (s.high.planes[0].size() != count || s.high.planes[1].size() != count ||
        s.high.planes[2].size() != count || raster.bytes.size() != 3 * count ||
        static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height) != count) {
        return false; // sizes that differ: refused like the production join refuses them
    }
    Plane planes[3];
    Plane ranks;
    for (Plane& plane : planes) {
        EXPECT_TRUE(allocatePlane(plane, raster.width, raster.height));
    }
    EXPECT_TRUE(allocatePlane(ranks, raster.width, raster.height));
    for (size_t i = 0; i < count; ++i) {
        const int32_t red = s.high.planes[0][i];
        planes[0].cells[i] = red;
        planes[1].cells[i] = red + s.high.planes[1][i];
        planes[2].cells[i] = red + s.high.planes[2][i];
        ranks.cells[i] = static_cast<uint16_t>(s.ranks[i]); // as the 16-bit plane holds it
    }
    IntList codes;
    codes.values = list;
    const bool joined = oracle::joinLowBits(planes, ranks, codes, s.depth, raster);
    list = codes.values;
    return joined;
}

TEST(JoinLowBitPlanes, DamagedRanksListsOrPlanesFail) {
    struct Damage {
        const char* name;
        std::function<void(SplitCase&)> apply;
    };
    // The undamaged list is B 0 | C 0, 12 | A 0, 12, 15 (sorted by high part); see makeSplit.
    const Damage damages[] = {
        {"entry 0 flagged", [](SplitCase& s) { s.list[0] |= 8; }},
        {"entry above 15", [](SplitCase& s) { s.list[2] = 16; }},
        {"negative entry", [](SplitCase& s) { s.list[4] = -1; }},
        {"an extra group", [](SplitCase& s) { s.list[5] &= 7; }},
        {"a group too few", [](SplitCase& s) { s.list[1] |= 8; }},
        {"an entry missing", [](SplitCase& s) { s.list.pop_back(); }},
        {"an extra entry", [](SplitCase& s) { s.list.push_back(0); }},
        {"empty list", [](SplitCase& s) { s.list.clear(); }},
        {"low parts not ascending", [](SplitCase& s) { s.list[5] = 8 | 3; }},
        {"rank past its group", [](SplitCase& s) { s.ranks[2] = 1; }},
        {"rank past the list", [](SplitCase& s) { s.ranks[0] = 3; }},
        {"rank of 8", [](SplitCase& s) { s.ranks[0] = 8; }},
        {"largest 16-bit rank", [](SplitCase& s) { s.ranks[7] = 0xFFFF; }},
        {"red above 127", [](SplitCase& s) { s.high.planes[0][3] = 128; }},
        {"negative red", [](SplitCase& s) { s.high.planes[0][3] = -1; }},
        {"green above 127", [](SplitCase& s) { s.high.planes[1][4] = 128 - s.high.planes[0][4]; }},
        {"negative blue", [](SplitCase& s) { s.high.planes[2][0] = -1 - s.high.planes[0][0]; }},
        {"high part without a group", // four high parts, three groups
         [](SplitCase& s) { s.high.planes[1][2] = 33 - s.high.planes[0][2]; }},
        {"rank plane of another size", [](SplitCase& s) { s.ranks.resize(4); }},
        {"high plane of another size", [](SplitCase& s) { s.high.planes[1].resize(16); }},
        {"raster of another size", [](SplitCase& s) { s.raster.bytes.pop_back(); }},
        {"depth 0", [](SplitCase& s) { s.depth = 0; }},
        {"depth 4", [](SplitCase& s) { s.depth = 4; }},
    };
    {
        const SplitCase intact = makeSplit();
        ASSERT_EQ(intact.list, (std::vector<int32_t>{0, 0, 12, 0, 12, 15}));
        Raster out;
        ASSERT_TRUE(allocateRaster(out, 4, 2));
        std::vector<int32_t> list = intact.list;
        ASSERT_TRUE(join(intact.high, intact.ranks, list, 1, out));
        ASSERT_TRUE(out.bytes == intact.raster.bytes);
        Raster reference;
        ASSERT_TRUE(allocateRaster(reference, 4, 2));
        std::vector<int32_t> referenceList = intact.list;
        ASSERT_TRUE(referenceJoin(intact, referenceList, reference));
        EXPECT_TRUE(reference.bytes == intact.raster.bytes);
        EXPECT_EQ(referenceList, list);
    }
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        SplitCase s = makeSplit();
        Raster out;
        ASSERT_TRUE(allocateRaster(out, 4, 2));
        d.apply(s);
        if (s.raster.bytes.size() != out.bytes.size()) {
            out = s.raster; // the raster itself is the damaged input
        }
        std::vector<int32_t> list = s.list;
        EXPECT_FALSE(join(s.high, s.ranks, list, s.depth, out));
        list = s.list;
        EXPECT_FALSE(referenceJoin(s, list, out));
    }
}

// At every depth a green or blue sum just past either end of the channel's range, a red value
// past its end, and a rank one past the largest group are refused.
TEST(JoinLowBitPlanes, ValuesJustOutOfRangeAreRefusedAtEveryDepth) {
    const Raster picture = randomPicture(77, 31, 5, 0x1F);
    for (int32_t depth = 1; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        const Split split = splitPicture(picture, depth);
        const HighPlanes high = highPlanesOf(picture, depth);
        Raster restored;
        ASSERT_TRUE(allocateRaster(restored, picture.width, picture.height));
        std::vector<int32_t> list = split.list;
        ASSERT_TRUE(join(high, split.ranks, list, depth, restored));
        EXPECT_TRUE(restored.bytes == picture.bytes);

        const int m = 255 >> depth;
        struct Damage {
            int plane;
            int value; // the channel's high value at pixel 5
        };
        for (const Damage d : {Damage{1, m + 1}, Damage{1, -1}, Damage{2, m + 1}, Damage{2, -1},
                               Damage{0, m + 1}, Damage{0, -1}}) {
            HighPlanes damaged = high;
            damaged.planes[d.plane][5] =
                static_cast<int16_t>(d.plane == 0 ? d.value : d.value - high.planes[0][5]);
            list = split.list;
            EXPECT_FALSE(join(damaged, split.ranks, list, depth, restored))
                << d.plane << " " << d.value;
        }
        std::vector<int32_t> far = split.ranks;
        far[9] = 1 << (3 * depth);
        list = split.list;
        EXPECT_FALSE(join(high, far, list, depth, restored));
    }
}

// Random damage to valid splits at every depth: the production join and the reference agree on
// whether it is refused, and when it is not, on the colours and the list.
TEST(JoinLowBitPlanes, RandomDamageGivesTheReferenceOutcome) {
    std::mt19937 rng(21);
    int refused = 0;
    for (int trial = 0; trial < 600; ++trial) {
        SCOPED_TRACE(trial);
        SplitCase s;
        s.depth = 1 + trial % 3;
        s.raster = randomPicture(6, 5, static_cast<uint32_t>(trial), 0x0F);
        s.high = highPlanesOf(s.raster, s.depth);
        const Split split = splitPicture(s.raster, s.depth);
        s.ranks = split.ranks;
        s.list = split.list;
        const size_t pixel = rng() % s.ranks.size();
        switch (rng() % 4) {
        case 0:
            s.list[rng() % s.list.size()] =
                static_cast<int32_t>(rng() % (4u << (3 * s.depth))) - (1 << (3 * s.depth));
            break;
        case 1:
            s.ranks[pixel] = static_cast<int32_t>(rng() % 12);
            break;
        case 2:
            s.high.planes[rng() % 3][pixel] = static_cast<int16_t>(rng() % 300) - 20;
            break;
        default:
            std::swap(s.list[rng() % s.list.size()], s.list[rng() % s.list.size()]);
            break;
        }
        Raster out;
        Raster reference;
        ASSERT_TRUE(allocateRaster(out, 6, 5));
        ASSERT_TRUE(allocateRaster(reference, 6, 5));
        std::vector<int32_t> list = s.list;
        std::vector<int32_t> referenceList = s.list;
        const bool joined = join(s.high, s.ranks, list, s.depth, out);
        ASSERT_EQ(joined, referenceJoin(s, referenceList, reference));
        if (joined) {
            EXPECT_TRUE(out.bytes == reference.bytes);
            EXPECT_EQ(list, referenceList);
        } else {
            ++refused;
        }
    }
    // Both outcomes occur, so the agreement means something either way.
    EXPECT_GT(refused, 100);
    EXPECT_LT(refused, 550);
}

} // namespace
} // namespace talvex

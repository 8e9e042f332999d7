// The streaming forms of the transforms give exactly what the whole-plane forms give: row-wise
// prediction, the split from a picture's code marks, and the join over bytes and 16-bit ranks.
#include "transforms/transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace talvex {
namespace {

Raster randomPicture(int32_t width, int32_t height, uint32_t seed, uint32_t colourMask) {
    Raster raster;
    EXPECT_TRUE(allocateRaster(raster, width, height));
    std::mt19937 random(seed);
    // Neighbouring pixels share their high bits, as in photographs, with noise below.
    for (size_t i = 0; i < raster.bytes.size(); ++i) {
        const auto base = static_cast<uint32_t>((i / 3 % static_cast<size_t>(width)) * 5 + i % 3);
        raster.bytes[i] = static_cast<uint8_t>((base + (random() & colourMask)) & 0xFF);
    }
    return raster;
}

TEST(RowPrediction, RowsGivePlaneResidualsAndBack) {
    std::mt19937 random(11);
    for (const auto& [width, height] : {std::pair{2, 2}, {7, 3}, {64, 9}, {5, 40}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Plane plane;
        ASSERT_TRUE(allocatePlane(plane, width, height));
        for (int32_t& cell : plane.cells) {
            cell = static_cast<int32_t>(random() % 511) - 255;
        }
        Plane predicted = plane;
        predictPlane(predicted);
        std::vector<int32_t> residuals(static_cast<size_t>(width));
        for (int32_t y = 0; y < height; ++y) {
            const std::span<const int32_t> above =
                y == 0 ? std::span<const int32_t>{}
                       : std::span<const int32_t>(plane.row(y - 1), static_cast<size_t>(width));
            predictRow(above, std::span<const int32_t>(plane.row(y), static_cast<size_t>(width)),
                       residuals);
            EXPECT_TRUE(std::equal(residuals.begin(), residuals.end(), predicted.row(y)));
        }
        // Unpredict row by row in place, each row against the restored row above.
        for (int32_t y = 0; y < height; ++y) {
            const std::span<const int32_t> above =
                y == 0 ? std::span<const int32_t>{}
                       : std::span<const int32_t>(predicted.row(y - 1), static_cast<size_t>(width));
            unpredictRow(above, std::span<int32_t>(predicted.row(y), static_cast<size_t>(width)));
        }
        EXPECT_EQ(predicted.cells, plane.cells);
    }
}

TEST(RowPrediction, ShortRowsGiveTheSameResidualsAndTheirRange) {
    std::mt19937 random(17);
    // Widths below, at and around the groups of eight cells; values over the whole range of the
    // colour differences, so that a + b − c reaches its extremes.
    for (const size_t width : {1, 2, 8, 9, 16, 17, 31, 200}) {
        SCOPED_TRACE(width);
        std::vector<int32_t> above(width);
        std::vector<int32_t> values(width);
        for (size_t i = 0; i < width; ++i) {
            above[i] = static_cast<int32_t>(random() % 511) - 255;
            values[i] = static_cast<int32_t>(random() % 511) - 255;
        }
        for (const bool first : {true, false}) {
            std::vector<int32_t> expected(width);
            predictRow(first ? std::span<const int32_t>{} : std::span<const int32_t>(above), values,
                       expected);
            const std::vector<int16_t> above16(above.begin(), above.end());
            const std::vector<int16_t> values16(values.begin(), values.end());
            std::vector<int16_t> residuals(width);
            int16_t lowest = 600;
            int16_t highest = -600;
            predictRow(first ? std::span<const int16_t>{} : std::span<const int16_t>(above16),
                       values16, residuals, lowest, highest);
            EXPECT_EQ(std::vector<int32_t>(residuals.begin(), residuals.end()), expected);
            EXPECT_EQ(lowest, *std::min_element(expected.begin(), expected.end()));
            EXPECT_EQ(highest, *std::max_element(expected.begin(), expected.end()));
        }
    }
}

// One to five 16-bit planes unpredicted together give each plane exactly unpredictPlane's values
// for the residuals of real planes (values over the colour differences' range), and planes of
// one row or column stay as they are.
TEST(PlanePrediction, ShortPlanesTogetherMatchPlaneAlone) {
    std::mt19937 random(5);
    for (const size_t count : {1, 2, 3, 5}) {
        for (const auto& [width, height] :
             {std::pair{1, 6}, {6, 1}, {2, 2}, {2, 5}, {3, 6}, {9, 4}, {300, 3}}) {
            SCOPED_TRACE(std::to_string(count) + " planes, " + std::to_string(width) + "x" +
                         std::to_string(height));
            std::vector<std::vector<int16_t>> together(count);
            std::vector<std::vector<int32_t>> alone(count);
            std::vector<std::span<int16_t>> spans;
            for (size_t p = 0; p < count; ++p) {
                Plane plane;
                ASSERT_TRUE(allocatePlane(plane, width, height));
                for (int32_t& cell : plane.cells) {
                    cell = static_cast<int32_t>(random() % 511) - 255;
                }
                predictPlane(plane);
                together[p].assign(plane.cells.begin(), plane.cells.end());
                unpredictPlane(plane);
                alone[p] = plane.cells;
                spans.push_back(together[p]);
            }
            unpredictPlanes(spans, width, height);
            for (size_t p = 0; p < count; ++p) {
                EXPECT_EQ(std::vector<int32_t>(together[p].begin(), together[p].end()), alone[p])
                    << "plane " << p;
            }
        }
    }
}

TEST(CodeMarks, MarksGiveSplitListRanksAndLargestRank) {
    for (int32_t depth = 1; depth <= MaxDepth; ++depth) {
        for (const uint32_t mask : {0x03u, 0x3Fu, 0xFFu}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + " mask " + std::to_string(mask));
            const Raster picture = randomPicture(123, 45, mask, mask);
            Plane codes;
            Plane ranks;
            ASSERT_TRUE(allocatePlane(codes, picture.width, picture.height));
            ASSERT_TRUE(allocatePlane(ranks, picture.width, picture.height));
            for (size_t i = 0; i < codes.cells.size(); ++i) {
                codes.cells[i] = interleaveColour(picture.bytes[3 * i + 2],
                                                  picture.bytes[3 * i + 1], picture.bytes[3 * i]);
            }
            IntList list;
            ASSERT_TRUE(splitLowBits(codes, depth, ranks, list));

            CodeMarks marks;
            ASSERT_TRUE(markPictureCodes(picture, depth, marks));
            IntList stored;
            ASSERT_TRUE(storedCodeList(marks, stored));
            EXPECT_EQ(stored.values, list.values);
            // Ranks asked for in uneven pieces, as chunks of a block cut across rows.
            std::vector<int32_t> streamed(ranks.cells.size());
            for (size_t first = 0; first < streamed.size(); first += 1000) {
                const size_t n = std::min<size_t>(1000, streamed.size() - first);
                pictureRanks(marks, picture, first, std::span(streamed).subspan(first, n));
            }
            EXPECT_EQ(streamed, ranks.cells);
            EXPECT_EQ(marks.largestRank, *std::max_element(ranks.cells.begin(), ranks.cells.end()));
        }
    }
    CodeMarks marks;
    EXPECT_FALSE(markPictureCodes(randomPicture(3, 3, 1, 0xFF), 0, marks));
    EXPECT_FALSE(markPictureCodes(randomPicture(3, 3, 1, 0xFF), 4, marks));
}

TEST(JoinLowBitPlanes, MatchesPictureAndRefusesSumsOutOfRange) {
    const Raster picture = randomPicture(77, 31, 5, 0x1F);
    for (int32_t depth = 1; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        CodeMarks marks;
        ASSERT_TRUE(markPictureCodes(picture, depth, marks));
        IntList list;
        ASSERT_TRUE(storedCodeList(marks, list));
        const size_t count = picture.bytes.size() / 3;
        std::vector<int32_t> ranks(count);
        pictureRanks(marks, picture, 0, ranks);
        std::vector<uint16_t> ranks16(ranks.begin(), ranks.end());
        // Red, and green and blue less red, as the high planes hold them.
        std::vector<int16_t> high[3];
        for (int c = 0; c < 3; ++c) {
            high[c].resize(count);
        }
        for (size_t i = 0; i < count; ++i) {
            const int r = picture.bytes[3 * i + 2] >> depth;
            high[0][i] = static_cast<int16_t>(r);
            high[1][i] = static_cast<int16_t>((picture.bytes[3 * i + 1] >> depth) - r);
            high[2][i] = static_cast<int16_t>((picture.bytes[3 * i] >> depth) - r);
        }
        Raster restored = picture;
        std::fill(restored.bytes.begin(), restored.bytes.end(), uint8_t{0xCC});
        IntList joined = list;
        ASSERT_TRUE(joinLowBitPlanes(high[0], high[1], high[2], ranks16, joined, depth, restored));
        EXPECT_EQ(restored.bytes, picture.bytes);

        // A green or blue sum just past either end of the channel's range, and a red value
        // past its end, are refused; so is a rank past its group.
        const int m = 255 >> depth;
        struct Damage {
            int plane;
            int16_t value; // added to red at pixel 5 for green and blue
        };
        for (const Damage d : {Damage{1, static_cast<int16_t>(m + 1)}, Damage{1, -1},
                               Damage{2, static_cast<int16_t>(m + 1)}, Damage{2, -1},
                               Damage{0, static_cast<int16_t>(m + 1)}}) {
            std::vector<int16_t> damaged[3] = {high[0], high[1], high[2]};
            damaged[d.plane][5] =
                static_cast<int16_t>(d.plane == 0 ? d.value : d.value - high[0][5]);
            joined = list;
            EXPECT_FALSE(joinLowBitPlanes(damaged[0], damaged[1], damaged[2], ranks16, joined,
                                          depth, restored))
                << d.plane << " " << d.value;
        }
        std::vector<uint16_t> far = ranks16;
        far[9] = static_cast<uint16_t>(1u << (3 * depth));
        joined = list;
        EXPECT_FALSE(joinLowBitPlanes(high[0], high[1], high[2], far, joined, depth, restored));
        // Sizes that do not match the raster.
        joined = list;
        EXPECT_FALSE(joinLowBitPlanes(high[0], high[1], high[2],
                                      std::span(ranks16).first(count - 1), joined, depth,
                                      restored));
    }
}

} // namespace
} // namespace talvex

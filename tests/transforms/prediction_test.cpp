// Tests of median edge prediction: the predictor's rules and the residuals of small planes worked
// by hand, and the production forms (rows predicted in 16 bits, planes unpredicted together)
// against the reference planes on every shape and over the whole 16-bit range they take.
#include "support/oracles.h"
#include "transforms/transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace talvex {
namespace {

// The largest magnitude the 16-bit forms take.
constexpr int32_t ShortLimit = (1 << 14) - 1;

Plane makePlane(int32_t width, int32_t height, std::vector<int32_t> cells) {
    Plane plane;
    plane.width = width;
    plane.height = height;
    plane.cells = std::move(cells);
    return plane;
}

Plane randomPlane(int32_t width, int32_t height, std::mt19937& rng, int32_t low, int32_t high) {
    std::uniform_int_distribution<int32_t> value(low, high);
    Plane plane;
    EXPECT_TRUE(allocatePlane(plane, width, height));
    for (int32_t& cell : plane.cells) {
        cell = value(rng);
    }
    return plane;
}

std::vector<int16_t> narrow(const std::vector<int32_t>& values) {
    return {values.begin(), values.end()};
}
std::vector<int32_t> widen(const std::vector<int16_t>& values) {
    return {values.begin(), values.end()};
}

// The plane's residuals as the engine derives them: predictRow on each row against the one
// above, in 16 bits, with the range of all of them.
struct RowResiduals {
    std::vector<int16_t> cells;
    int16_t lowest = INT16_MAX;
    int16_t highest = INT16_MIN;
};
RowResiduals predictRows(const Plane& plane) {
    const auto width = static_cast<size_t>(plane.width);
    const std::vector<int16_t> values = narrow(plane.cells);
    RowResiduals out;
    out.cells.assign(values.size(), 0x5A5A);
    for (size_t y = 0; y < static_cast<size_t>(plane.height); ++y) {
        const std::span<const int16_t> above =
            y == 0 ? std::span<const int16_t>{}
                   : std::span<const int16_t>(values).subspan((y - 1) * width, width);
        predictRow(above, std::span<const int16_t>(values).subspan(y * width, width),
                   std::span(out.cells).subspan(y * width, width), out.lowest, out.highest);
    }
    return out;
}

void unpredictOne(std::vector<int16_t>& cells, int32_t width, int32_t height) {
    const std::span<int16_t> planes[] = {cells};
    unpredictPlanes(planes, width, height);
}

TEST(MedianEdgePredict, WorkedExamplesGiveTheirPredictions) {
    struct Case {
        int32_t a, b, c, expected;
    };
    const Case cases[] = {
        {5, 3, 6, 3}, // c above both: the smaller
        {5, 3, 2, 5}, // c below both: the larger
        {5, 3, 4, 4}, // c between: a + b − c
        {3, 5, 3, 5}, // c equal to a, the tie between rules 2 and 3
        {5, 3, 5, 3}, // c equal to the larger, the tie between rules 1 and 3
        {4, 4, 4, 4},
        {-7, 2, -3, -2}, // negative values follow the same rules
        {ShortLimit, -ShortLimit, 0, 0},
        {ShortLimit, ShortLimit, -ShortLimit, ShortLimit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " " << c.b << " " << c.c);
        EXPECT_EQ(oracle::medianEdgePredict(c.a, c.b, c.c), c.expected);
        // Cell 1 of a row whose west value is a, under the cells c and b, holding 0: its residual
        // is the prediction negated.
        const int16_t above[] = {static_cast<int16_t>(c.c), static_cast<int16_t>(c.b)};
        const int16_t values[] = {static_cast<int16_t>(c.a), 0};
        int16_t residuals[2] = {};
        int16_t lowest = 0;
        int16_t highest = 0;
        predictRow(above, values, residuals, lowest, highest);
        EXPECT_EQ(residuals[1], -c.expected);
    }
    // The reference is exact where a + b − c needs more than 32 bits on the way.
    const int32_t min = std::numeric_limits<int32_t>::min();
    const int32_t max = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(oracle::medianEdgePredict(max, min, 0), -1);
    EXPECT_EQ(oracle::medianEdgePredict(max, max, min), max);
}

TEST(PredictRow, WorkedPlanesGiveTheirResidualsAndBack) {
    struct Case {
        const char* name;
        Plane plane;
        std::vector<int32_t> residuals;
    };
    const Case cases[] = {
        {"2x2", makePlane(2, 2, {10, 12, 11, 20}), {10, 2, 1, 8}},
        // Row 0: 1, 4−1, 2−4. Column 0: 7−1, 5−7. Inner: 3−MED(7,4,1)=3−7, 9−MED(3,2,4)=9−2,
        // 8−MED(5,3,7)=8−3, 6−MED(8,9,3)=6−9: every residual from the untouched values.
        {"3x3", makePlane(3, 3, {1, 4, 2, 7, 3, 9, 5, 8, 6}), {1, 3, -2, 6, -4, 7, -2, 5, -3}},
        {"equal values",
         makePlane(4, 3, std::vector<int32_t>(12, -9)),
         {-9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Plane reference = c.plane;
        oracle::predictPlane(reference);
        EXPECT_EQ(reference.cells, c.residuals);
        oracle::unpredictPlane(reference);
        EXPECT_EQ(reference.cells, c.plane.cells);

        RowResiduals rows = predictRows(c.plane);
        EXPECT_EQ(widen(rows.cells), c.residuals);
        EXPECT_EQ(rows.lowest, *std::min_element(c.residuals.begin(), c.residuals.end()));
        EXPECT_EQ(rows.highest, *std::max_element(c.residuals.begin(), c.residuals.end()));
        unpredictOne(rows.cells, c.plane.width, c.plane.height);
        EXPECT_EQ(widen(rows.cells), c.plane.cells);
    }
    // A row of one cell: its difference from the cell above, the first row's cell unchanged.
    const RowResiduals column = predictRows(makePlane(1, 3, {5, 7, 4}));
    EXPECT_EQ(widen(column.cells), (std::vector<int32_t>{5, 2, -3}));
}

// Widths below, at and around the groups of eight cells; values of pixels, of colour differences,
// and over the whole range of the 16-bit forms, so that a + b − c and the residuals reach their
// extremes.
TEST(PredictRow, RowsGiveTheReferenceResidualsAndTheirRange) {
    std::mt19937 rng(17);
    for (const int32_t width : {2, 8, 9, 16, 17, 31, 64, 200}) {
        for (const int32_t height : {2, 3, 9}) {
            for (const auto& [low, high] :
                 {std::pair{0, 255}, {-255, 255}, {-ShortLimit, ShortLimit}}) {
                SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " from " +
                             std::to_string(low));
                const Plane plane = randomPlane(width, height, rng, low, high);
                Plane reference = plane;
                oracle::predictPlane(reference);
                const RowResiduals rows = predictRows(plane);
                ASSERT_EQ(widen(rows.cells), reference.cells);
                EXPECT_EQ(rows.lowest,
                          *std::min_element(reference.cells.begin(), reference.cells.end()));
                EXPECT_EQ(rows.highest,
                          *std::max_element(reference.cells.begin(), reference.cells.end()));
            }
        }
    }
}

// One to five 16-bit planes unpredicted together, whole or band by band, give each plane exactly
// the reference's values, and planes of one row or column stay as they are.
TEST(UnpredictPlanes, PlanesTogetherGiveTheReferenceValues) {
    std::mt19937 rng(5);
    for (const size_t count : {1, 2, 3, 5}) {
        for (const auto& [width, height] : {std::pair{1, 6},
                                            {6, 1},
                                            {1, 1},
                                            {2, 2},
                                            {2, 5},
                                            {3, 6},
                                            {9, 4},
                                            {17, 5},
                                            {101, 33},
                                            {32, 17},
                                            {40, 40},
                                            {300, 3}}) {
            for (const auto& [low, high] : {std::pair{-255, 255}, {-ShortLimit, ShortLimit}}) {
                SCOPED_TRACE(std::to_string(count) + " planes, " + std::to_string(width) + "x" +
                             std::to_string(height) + " from " + std::to_string(low));
                std::vector<std::vector<int16_t>> together(count);
                std::vector<std::vector<int32_t>> original(count);
                std::vector<std::span<int16_t>> spans;
                for (size_t p = 0; p < count; ++p) {
                    Plane plane = randomPlane(width, height, rng, low, high);
                    original[p] = plane.cells;
                    oracle::predictPlane(plane);
                    together[p] = narrow(plane.cells);
                    spans.push_back(together[p]);
                }
                // The same band by band, in bands of 1 to 11 rows in turn: a band may start on
                // any row, odd or even, hold eight rows and more or fewer, and end on the last.
                std::vector<std::vector<int16_t>> banded = together;
                std::vector<std::span<int16_t>> bandSpans(banded.begin(), banded.end());
                unpredictPlanes(spans, width, height);
                for (int32_t first = 0, rows = 1; first < height;
                     first += rows, rows = rows % 11 + 1) {
                    unpredictPlaneRows(bandSpans, width, height, first,
                                       std::min(height, first + rows));
                }
                for (size_t p = 0; p < count; ++p) {
                    ASSERT_EQ(widen(together[p]), original[p]) << "plane " << p;
                    ASSERT_EQ(banded[p], together[p]) << "plane " << p << " in bands";
                }
            }
        }
    }
}

TEST(PredictRow, SmoothGradientGivesSmallResiduals) {
    Plane plane;
    ASSERT_TRUE(allocatePlane(plane, 40, 30));
    for (int32_t r = 0; r < 30; ++r) {
        for (int32_t x = 0; x < 40; ++x) {
            plane.row(r)[x] = 3 * x + 2 * r;
        }
    }
    const RowResiduals rows = predictRows(plane);
    for (size_t i = 1; i < rows.cells.size(); ++i) {
        EXPECT_LE(std::abs(rows.cells[i]), 3) << i;
    }
}

} // namespace
} // namespace talvex

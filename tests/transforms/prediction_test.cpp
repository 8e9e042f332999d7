// Tests of median edge prediction: the predictor's rules, the residuals of small planes and
// exact round trips of planes of every shape.
#include "transforms/transforms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace talvex {
namespace {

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

TEST(MedianEdgePredict, WorkedExamplesGiveTheirPredictions) {
    struct Case {
        int32_t a, b, c, expected;
    };
    const Case cases[] = {
        {5, 3, 6, 3},                  // c above both: the smaller
        {5, 3, 2, 5},                  // c below both: the larger
        {5, 3, 4, 4},                  // c between: a + b − c
        {3, 5, 3, 5},                  // c equal to a, the tie between rules 2 and 3
        {5, 3, 5, 3},                  // c equal to the larger, the tie between rules 1 and 3
        {4, 4, 4, 4}, {-7, 2, -3, -2}, // negative values follow the same rules
    };
    for (const Case& c : cases) {
        EXPECT_EQ(medianEdgePredict(c.a, c.b, c.c), c.expected) << c.a << " " << c.b << " " << c.c;
    }
}

TEST(MedianEdgePredict, ExtremeValuesBetweenNeighboursDoNotOverflow) {
    const int32_t min = std::numeric_limits<int32_t>::min();
    const int32_t max = std::numeric_limits<int32_t>::max();
    EXPECT_EQ(medianEdgePredict(max, min, 0), -1);
    EXPECT_EQ(medianEdgePredict(max, min + 1, 1), -1);
    EXPECT_EQ(medianEdgePredict(max, max, min), max);
}

TEST(PredictPlane, TwoByTwoExampleGivesItsResiduals) {
    Plane plane = makePlane(2, 2, {10, 12, 11, 20});
    predictPlane(plane);
    EXPECT_EQ(plane.cells, (std::vector<int32_t>{10, 2, 1, 8}));
    unpredictPlane(plane);
    EXPECT_EQ(plane.cells, (std::vector<int32_t>{10, 12, 11, 20}));
}

TEST(PredictPlane, ResidualsComeFromTheOriginalValues) {
    // 3 × 3 checked against the residual table computed by hand from the untouched values.
    Plane plane = makePlane(3, 3, {1, 4, 2, 7, 3, 9, 5, 8, 6});
    predictPlane(plane);
    // Row 0: 1, 4−1, 2−4. Column 0: 7−1, 5−7. Inner: 3−MED(7,4,1)=3−7, 9−MED(3,2,4)=9−2,
    // 8−MED(5,3,7)=8−3, 6−MED(8,9,3)=6−9.
    EXPECT_EQ(plane.cells, (std::vector<int32_t>{1, 3, -2, 6, -4, 7, -2, 5, -3}));
}

TEST(PredictPlane, EqualValuesBecomeZerosButTheFirst) {
    Plane plane = makePlane(4, 3, std::vector<int32_t>(12, -9));
    predictPlane(plane);
    std::vector<int32_t> expected(12, 0);
    expected[0] = -9;
    EXPECT_EQ(plane.cells, expected);
}

TEST(PredictPlane, PlanesOfOneRowOrColumnStayUnchanged) {
    std::mt19937 rng(7);
    for (const auto& [w, h] : {std::pair{1, 1}, {1, 9}, {9, 1}, {0, 0}, {0, 5}, {5, 0}}) {
        Plane plane = randomPlane(w, h, rng, -100, 100);
        const std::vector<int32_t> original = plane.cells;
        predictPlane(plane);
        EXPECT_EQ(plane.cells, original) << w << "x" << h;
        unpredictPlane(plane);
        EXPECT_EQ(plane.cells, original) << w << "x" << h;
    }
}

TEST(PredictPlane, RoundTripRestoresEveryShape) {
    std::mt19937 rng(11);
    const std::pair<int32_t, int32_t> sizes[] = {{2, 2},  {2, 7},   {7, 2},   {3, 3},
                                                 {17, 5}, {64, 64}, {101, 33}};
    for (const auto& [w, h] : sizes) {
        // Small-range values (like pixels), colour differences, and the full 32-bit range whose
        // residuals wrap.
        for (const auto& [low, high] :
             {std::pair{0, 255},
              {-255, 255},
              {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}}) {
            Plane plane = randomPlane(w, h, rng, low, high);
            const std::vector<int32_t> original = plane.cells;
            predictPlane(plane);
            unpredictPlane(plane);
            EXPECT_EQ(plane.cells, original) << w << "x" << h << " range " << low;
        }
    }
}

TEST(PredictPlane, SmoothGradientGivesSmallResiduals) {
    Plane plane;
    ASSERT_TRUE(allocatePlane(plane, 40, 30));
    for (int32_t r = 0; r < 30; ++r) {
        for (int32_t x = 0; x < 40; ++x) {
            plane.row(r)[x] = 3 * x + 2 * r;
        }
    }
    predictPlane(plane);
    for (size_t i = 1; i < plane.cells.size(); ++i) {
        EXPECT_LE(std::abs(plane.cells[i]), 3) << i;
    }
}

} // namespace
} // namespace talvex

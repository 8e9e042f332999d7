// The run's windowed encoding step against the plain step, from states picked to reach every
// carry case: none, one that stops inside the four bytes behind the cursor, and one that runs
// through all four of them (0xFF) into the bytes before.
#include "coding/coder_steps.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace talvex {
namespace {

struct StepCase {
    const char* name;
    std::vector<uint8_t> written; // the bytes before the cursor
    uint32_t low;
    uint32_t width;
    uint32_t symbol;
};

TEST(EncodeWindowStep, GivesThePlainStepsBytesAndInterval) {
    // Bounds of a four-symbol model with a skewed last symbol, so that both the widest and the
    // narrowest symbols are stepped; entry 4 stands for the word after the bounds.
    const std::array<uint32_t, 5> bounds{0, 100, 30000, 32000, 7};
    const uint32_t highest = 3;
    const std::vector<StepCase> cases{
        {"no carry", {0x12, 0x34, 0x56, 0x78}, 0x10000000u, 0xFFFFFFFFu, 1},
        {"carry inside the window", {0x12, 0x34, 0xFF, 0xFF}, 0xF0000000u, 0xFFFFFFFFu, 2},
        {"carry through the window",
         {0x01, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF},
         0xFF000000u,
         0x20000000u,
         3},
        {"carry through the window and an 0xFF before it",
         {0x05, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         0xFFFFF000u,
         0x01000000u,
         3},
        {"last symbol, narrow interval", {0xAA, 0xBB, 0xCC, 0xDD}, 0x00FFFFFFu, 0x01000000u, 3},
        {"two bytes out", {0x00, 0x00, 0x00, 0x01}, 0x80000000u, 0x01000000u, 0},
    };
    for (const StepCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> plain = c.written;
        plain.resize(c.written.size() + 16, 0);
        std::vector<uint8_t> windowed = plain;

        uint32_t low = c.low;
        uint32_t width = c.width;
        uint8_t* cursor = plain.data() + c.written.size();
        coder::encodeStep(c.symbol, bounds.data(), highest, low, width, cursor);

        uint64_t window = coder::loadWindow(windowed.data() + c.written.size(), c.low);
        uint32_t windowWidth = c.width;
        uint8_t* windowCursor = windowed.data() + c.written.size();
        coder::encodeWindowStep(c.symbol, bounds.data(), highest, window, windowWidth,
                                windowCursor);

        const auto plainEnd = static_cast<size_t>(cursor - plain.data());
        ASSERT_EQ(static_cast<size_t>(windowCursor - windowed.data()), plainEnd);
        EXPECT_EQ(static_cast<uint32_t>(window), low);
        EXPECT_EQ(windowWidth, width);
        EXPECT_EQ(std::vector<uint8_t>(windowed.begin(), windowed.begin() + plainEnd),
                  std::vector<uint8_t>(plain.begin(), plain.begin() + plainEnd));
    }
}

} // namespace
} // namespace talvex

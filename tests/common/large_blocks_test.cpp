// Large blocks: zeroed (unless asked for uncleared) and usable over their whole length on every
// side of the sizes where the platform changes where they come from, also when the memory was just
// used and released.
#include "common/large_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace talvex {
namespace {

TEST(LargeBlocks, ComeZeroedAndWholeAtEverySize) {
    const size_t sizes[] = {1,
                            4095,
                            (size_t{512} << 10) - 1,
                            size_t{512} << 10,
                            (size_t{512} << 10) + 1,
                            (size_t{2} << 20) - 1,
                            size_t{2} << 20,
                            (size_t{2} << 20) + 4097,
                            size_t{9} << 20};
    // Largest first as well: a released block may come back for a smaller one.
    std::vector<size_t> order(std::begin(sizes), std::end(sizes));
    order.insert(order.end(), std::rbegin(sizes), std::rend(sizes));
    for (const size_t bytes : order) {
        SCOPED_TRACE(bytes);
        // An uncleared block is usable over its whole length; dirtied and released, it must not
        // come back uncleared to the next caller that asks for zeros.
        auto* uncleared = static_cast<uint8_t*>(allocateUnclearedLargeBlock(bytes));
        ASSERT_NE(uncleared, nullptr);
        std::memset(uncleared, 0x5A, bytes);
        releaseLargeBlock(uncleared, bytes);
        for (int round = 0; round < 2; ++round) {
            auto* block = static_cast<uint8_t*>(allocateLargeBlock(bytes));
            ASSERT_NE(block, nullptr);
            EXPECT_TRUE(std::all_of(block, block + bytes, [](uint8_t b) { return b == 0; }));
            // Dirty every byte, so that a block handed out again without clearing would show.
            std::memset(block, 0xA5, bytes);
            releaseLargeBlock(block, bytes);
        }
    }
}

TEST(LargeBlocks, ArraysAndVectorsSpanTheirCells) {
    LargeArray<int32_t> cells((size_t{3} << 20) / sizeof(int32_t) + 3);
    std::fill(cells.cells().begin(), cells.cells().end(), -1);
    EXPECT_EQ(cells.cells().back(), -1);

    LargeBytes bytes;
    bytes.resize(1000);
    std::fill(bytes.begin(), bytes.end(), uint8_t{7});
    bytes.resize(size_t{5} << 20); // moves into a block of the other kind
    EXPECT_EQ(bytes[999], 7);
    EXPECT_EQ(bytes[1000], 0);
    EXPECT_EQ(bytes.back(), 0);
}

} // namespace
} // namespace talvex

// The integrity trailer: its bytes, that every single-bit flip of a file with one is refused, and
// that a reader of the plain layout restores such a file all the same. The hashes are checked
// against the xxHash library itself.
#include "engine/engine.h"
#include "engine_test_support.h"
#include "streams/streams.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <string>
#include <vector>

namespace talvex {
namespace {

constexpr size_t TrailerBytes = 24;
const std::vector<uint8_t> Tag = {'K', 'V', 'Z', 'C', 'H', 'E', 'C', 'K'};

std::vector<uint8_t> compressed(const Raster& picture, int32_t depth, bool checksum) {
    std::vector<uint8_t> kvz = testing::compressToBytes(
        picture, depth, checksum ? testing::withCheck() : testing::plainLayout());
    EXPECT_FALSE(kvz.empty());
    return kvz;
}

uint64_t word64(const std::vector<uint8_t>& bytes, size_t at) {
    uint64_t word = 0;
    for (size_t i = 0; i < 8; ++i) {
        word |= uint64_t{bytes[at + i]} << (8 * i);
    }
    return word;
}

TEST(Trailer, IsThePlainFileThenTagPixelHashAndFileHash) {
    const Raster picture = testing::makeNoisyRaster(16, 12, 5);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        const std::vector<uint8_t> plain = compressed(picture, depth, false);
        const std::vector<uint8_t> checked = compressed(picture, depth, true);
        ASSERT_EQ(checked.size(), plain.size() + TrailerBytes);
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), checked.begin()));
        EXPECT_TRUE(std::equal(Tag.begin(), Tag.end(), checked.begin() + plain.size()));
        EXPECT_EQ(word64(checked, plain.size() + 8),
                  XXH3_64bits(picture.bytes.data(), picture.bytes.size()));
        EXPECT_EQ(word64(checked, plain.size() + 16), XXH3_64bits(plain.data(), plain.size()));

        for (const auto& [file, verdict] :
             {std::pair{&checked, Check::Holds}, std::pair{&plain, Check::Absent}}) {
            Raster restored;
            const EngineResult result = restore(*file, restored, testing::onThreads(1));
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.check, verdict);
            EXPECT_EQ(restored.bytes, picture.bytes);
        }
    }
}

// A reader of the plain layout reads the header and the records by their length words and nothing
// after them: the records of a file with a trailer alone restore to the same picture.
TEST(Trailer, RecordsAloneRestoreToTheSamePixels) {
    const Raster picture = testing::makeNoisyRaster(23, 9, 8);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        const std::vector<uint8_t> checked = compressed(picture, depth, true);
        size_t end = 9;
        for (int r = 0; r < (depth == 0 ? 3 : 5); ++r) {
            size_t length = 0;
            ASSERT_TRUE(readRecordLength(checked, end, length));
            end += RecordLengthBytes + length;
        }
        ASSERT_EQ(end, checked.size() - TrailerBytes);
        Raster restored;
        const EngineResult result =
            restore(std::span(checked).first(end), restored, testing::onThreads(1));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.check, Check::Absent);
        EXPECT_EQ(restored.bytes, picture.bytes);
    }
}

// Every bit of every byte, at every depth: a flip in the header or the records breaks the file's
// hash, one in the hashes shows as a mismatch, one in the tag leaves a near-tag where the records
// end, and a record length that moves that end leaves the tag elsewhere. Without the trailer, most
// flips at depth 0 restore to wrong pixels.
TEST(Trailer, EveryBitFlipIsRefused) {
    const Raster picture = testing::makeNoisyRaster(16, 12, 5);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        const std::vector<uint8_t> checked = compressed(picture, depth, true);
        std::vector<std::string> accepted;
        for (size_t offset = 0; offset < checked.size(); ++offset) {
            for (int bit = 0; bit < 8; ++bit) {
                std::vector<uint8_t> damaged = checked;
                damaged[offset] ^= static_cast<uint8_t>(1u << bit);
                Raster restored;
                const EngineResult result = restore(damaged, restored, testing::onThreads(1));
                if (result.ok() || result.check != Check::Fails) {
                    accepted.push_back(std::to_string(offset) + "." + std::to_string(bit));
                }
            }
        }
        EXPECT_TRUE(accepted.empty())
            << accepted.size() << " of " << checked.size() * 8
            << " flips not refused, the first at byte.bit " << accepted.front();
    }
}

} // namespace
} // namespace talvex

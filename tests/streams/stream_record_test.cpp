// Tests of stored records: the masked length word and block bytes, records found one after the
// other and decoded, block headers read through the mask, and records whose length runs past the
// file or whose block is damaged.
#include "streams/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

namespace talvex {
namespace {

using Bytes = std::vector<uint8_t>;

std::vector<int32_t> randomValues(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<int32_t> values(count);
    for (int32_t& v : values) {
        v = static_cast<int32_t>(random() % 61) - 30;
    }
    return values;
}

// The masked block of `values`, as a writer stores it.
Bytes maskedBlockOf(std::span<const int32_t> values) {
    CodedBlock block = encodeBlock(values);
    EXPECT_FALSE(block.data.empty());
    maskBlockBytes(block.data);
    return Bytes(block.data.begin(), block.data.end());
}

TEST(RecordFraming, LengthWordIsTheMaskedLengthLowByteFirst) {
    // 0x01020304 XOR 0x5A3C96E1 = 0x5B3E95E5.
    const std::array<uint8_t, RecordLengthBytes> expected{0xE5, 0x95, 0x3E, 0x5B};
    EXPECT_EQ(recordLengthWord(0x01020304), expected);
    const std::array<uint8_t, RecordLengthBytes> empty{0xE1, 0x96, 0x3C, 0x5A};
    EXPECT_EQ(recordLengthWord(0), empty);
}

TEST(RecordFraming, MaskingChangesEveryByteAndUndoesItself) {
    Bytes all(256);
    for (size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<uint8_t>(i);
    }
    Bytes masked = all;
    maskBlockBytes(masked);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(masked[i], static_cast<uint8_t>(i ^ ByteMask)) << i;
    }
    maskBlockBytes(masked);
    EXPECT_EQ(masked, all);

    LargeBytes unmasked;
    ASSERT_TRUE(unmaskBlock(all, unmasked));
    maskBlockBytes(unmasked);
    EXPECT_TRUE(std::equal(unmasked.begin(), unmasked.end(), all.begin(), all.end()));

    // Starts and lengths off the 16-byte steps: every byte inside masked, none outside touched.
    for (const size_t start : {size_t{0}, size_t{3}}) {
        for (const size_t length : {size_t{0}, size_t{5}, size_t{16}, size_t{37}, size_t{250}}) {
            SCOPED_TRACE(std::to_string(start) + " + " + std::to_string(length));
            Bytes part = all;
            maskBlockBytes(std::span(part).subspan(start, length));
            ASSERT_TRUE(unmaskBlock(std::span(all).subspan(start, length), unmasked));
            ASSERT_EQ(unmasked.size(), length);
            for (size_t i = 0; i < all.size(); ++i) {
                const bool inside = i >= start && i < start + length;
                ASSERT_EQ(part[i], inside ? maskByte(all[i]) : all[i]) << i;
                if (inside) {
                    ASSERT_EQ(unmasked[i - start], maskByte(all[i])) << i;
                }
            }
        }
    }
}

TEST(RecordFraming, RecordsAreFoundOneAfterTheOtherAndDecode) {
    const std::vector<std::vector<int32_t>> arrays{
        randomValues(33 * 17, 2), {5, -7, 1000, 1003}, randomValues(100, 3), {}, {42}};
    Bytes file{1, 2, 3}; // records go after whatever the file holds
    std::vector<Bytes> stored;
    for (const std::vector<int32_t>& values : arrays) {
        stored.push_back(maskedBlockOf(values));
        appendRecord(file, stored.back());
    }

    size_t position = 3;
    for (size_t r = 0; r < arrays.size(); ++r) {
        SCOPED_TRACE(r);
        std::span<const uint8_t> masked;
        ASSERT_TRUE(locateRecord(file, position, masked));
        EXPECT_EQ(masked.data(), file.data() + position + RecordLengthBytes); // a view, no copy
        EXPECT_TRUE(std::equal(masked.begin(), masked.end(), stored[r].begin(), stored[r].end()));
        const auto length = recordLengthWord(masked.size());
        EXPECT_TRUE(std::equal(length.begin(), length.end(), file.begin() + position));

        BlockHeader header;
        ASSERT_TRUE(readStoredBlockHeader(masked, header));
        EXPECT_EQ(header.count, static_cast<int32_t>(arrays[r].size()));
        LargeBytes block;
        ASSERT_TRUE(unmaskBlock(masked, block));
        EXPECT_EQ(block, encodeBlock(arrays[r]).data); // the codec's block, byte for byte
        IntList decoded;
        ASSERT_TRUE(decodeBlock(block, header.count, decoded));
        EXPECT_EQ(decoded.values, arrays[r]);
        position += RecordLengthBytes + masked.size();
    }
    EXPECT_EQ(position, file.size());
}

TEST(RecordFraming, StoredBlockHeaderIsReadThroughTheMask) {
    const std::vector<int32_t> values{-300, 17, -299, 1747};
    const Bytes masked = maskedBlockOf(values);
    BlockHeader header;
    ASSERT_TRUE(readStoredBlockHeader(masked, header));
    EXPECT_EQ(header.minValue, -300);
    EXPECT_EQ(header.count, 4);
    EXPECT_EQ(header.alphabetSize, 2048);

    // One byte short of the header: refused, `header` left as it was.
    BlockHeader untouched{1, 2, 3};
    EXPECT_FALSE(readStoredBlockHeader(std::span(masked).first(BlockHeaderBytes - 1), untouched));
    EXPECT_EQ(untouched.minValue, 1);
    EXPECT_EQ(untouched.count, 2);
    EXPECT_EQ(untouched.alphabetSize, 3);
}

TEST(RecordFraming, RecordRunningPastTheFileIsNotLocated) {
    Bytes good;
    appendRecord(good, maskedBlockOf(std::vector<int32_t>{1, 2, 3}));
    const size_t blockBytes = good.size() - RecordLengthBytes;
    const auto withLength = [&](uint32_t length) {
        Bytes file = good;
        storeWord(file.data(), maskWord(length));
        return file;
    };
    struct Case {
        const char* what;
        Bytes file;
        size_t position;
    };
    const Case cases[] = {
        {"length word cut", Bytes(good.begin(), good.begin() + 3), 0},
        {"length word cut past the start", good, good.size() - 3},
        {"position at the end", good, good.size()},
        {"position past the end", good, good.size() + 1},
        {"block one byte past the end", withLength(static_cast<uint32_t>(blockBytes + 1)), 0},
        {"length of 2^32 - 1", withLength(0xFFFFFFFFu), 0},
        {"block cut", Bytes(good.begin(), good.end() - 1), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint8_t before = 0;
        std::span<const uint8_t> masked(&before, 1);
        EXPECT_FALSE(locateRecord(c.file, c.position, masked));
        EXPECT_EQ(masked.data(), &before);
    }
    // A record of an empty block that ends exactly at the end of the file is whole.
    Bytes empty(5, 0);
    appendRecord(empty, {});
    std::span<const uint8_t> masked;
    ASSERT_TRUE(locateRecord(empty, 5, masked));
    EXPECT_TRUE(masked.empty());
}

// A record whose length word is one short of its block's, or whose block holds another count than
// the reader expects, is found, but its block does not decode.
TEST(RecordFraming, RecordWithDamagedBlockIsFoundButDoesNotDecode) {
    const std::vector<int32_t> values = randomValues(100, 6);
    Bytes file;
    appendRecord(file, maskedBlockOf(values));
    Bytes shortened = file;
    storeWord(shortened.data(),
              maskWord(static_cast<uint32_t>(file.size() - RecordLengthBytes - 1)));
    struct Case {
        const char* what;
        const Bytes& file;
        int32_t expectedCount;
    };
    const Case cases[] = {
        {"block one byte short", shortened, 100},
        {"count other than expected", file, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::span<const uint8_t> masked;
        ASSERT_TRUE(locateRecord(c.file, 0, masked));
        LargeBytes block;
        ASSERT_TRUE(unmaskBlock(masked, block));
        IntList decoded;
        EXPECT_FALSE(decodeBlock(block, c.expectedCount, decoded));
    }
}

} // namespace
} // namespace talvex

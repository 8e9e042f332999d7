// Tests of stream records: masked layout, sizes, records read back one after the other, planes
// with and without inverse prediction, and records whose length or count is damaged.
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <random>
#include <vector>

namespace talvex {
namespace {

using Bytes = std::vector<uint8_t>;

Plane makePlane(int32_t width, int32_t height, uint32_t seed) {
    Plane plane;
    EXPECT_TRUE(allocatePlane(plane, width, height));
    std::mt19937 random(seed);
    for (int32_t& v : plane.cells) {
        v = static_cast<int32_t>(random() % 61) - 30;
    }
    return plane;
}

Plane emptyLike(const Plane& plane) {
    Plane out;
    EXPECT_TRUE(allocatePlane(out, plane.width, plane.height));
    std::fill(out.cells.begin(), out.cells.end(), 0x5A5A5A5A);
    return out;
}

uint32_t wordAt(const Bytes& file, size_t at) {
    return uint32_t{file[at]} | (uint32_t{file[at + 1]} << 8) | (uint32_t{file[at + 2]} << 16) |
           (uint32_t{file[at + 3]} << 24);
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
}

TEST(RecordFraming, RecordsAreFoundOneAfterTheOtherAndDecode) {
    const Plane plane = makePlane(33, 17, 2);
    const std::vector<std::vector<int32_t>> arrays{plane.cells, {5, -7, 1000, 1003}, {}, {42}};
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

TEST(StreamRecord, WriteMasksLengthAndEveryBlockByte) {
    const Plane plane = makePlane(7, 5, 1);
    const CodedBlock block = encodeBlock(plane.cells);
    Bytes file{1, 2, 3}; // records are appended after what is there
    const int32_t size = writePlaneRecord(plane, file);
    ASSERT_EQ(size, block.length() + 4);
    ASSERT_EQ(file.size(), 3u + size);
    EXPECT_EQ(maskWord(wordAt(file, 3)), static_cast<uint32_t>(block.length()));
    for (size_t i = 0; i < block.data.size(); ++i) {
        ASSERT_EQ(file[3 + 4 + i], maskByte(block.data[i])) << i;
    }
    // Offset 4 of the record: the low byte of minValue (−30 or above), masked.
    EXPECT_EQ(file[3 + 4], maskByte(block.data[0]));
    EXPECT_NE(file[3 + 4], block.data[0]);
}

TEST(StreamRecord, RecordsReadBackInOrder) {
    const Plane first = makePlane(33, 17, 2);
    const Plane row = makePlane(100, 1, 3);
    const Plane column = makePlane(1, 100, 4);
    const std::vector<int32_t> list{5, -7, 1000, 1003};
    Bytes file;
    int64_t total = writePlaneRecord(first, file);
    total += writeListRecord(list, file);
    total += writePlaneRecord(row, file);
    total += writePlaneRecord(column, file);
    total += writeListRecord({}, file);
    ASSERT_EQ(static_cast<int64_t>(file.size()), total);

    size_t position = 0;
    Plane a = emptyLike(first);
    ASSERT_TRUE(readPlaneRecord(a, file, position, true));
    EXPECT_EQ(a.cells, first.cells);
    IntList readList;
    readList.values.assign(9, 99);
    ASSERT_TRUE(readListRecord(readList, file, position));
    EXPECT_EQ(readList.values, list);
    Plane b = emptyLike(row);
    ASSERT_TRUE(readPlaneRecord(b, file, position, false)); // one row: prediction changes nothing
    EXPECT_EQ(b.cells, row.cells);
    Plane c = emptyLike(column);
    ASSERT_TRUE(readPlaneRecord(c, file, position, false));
    EXPECT_EQ(c.cells, column.cells);
    ASSERT_TRUE(readListRecord(readList, file, position));
    EXPECT_TRUE(readList.values.empty());
    EXPECT_EQ(position, file.size());
}

TEST(StreamRecord, ReadAppliesInversePredictionUnlessSkipped) {
    Plane picture = makePlane(40, 30, 5);
    Plane residuals = picture;
    predictPlane(residuals);
    Bytes file;
    writePlaneRecord(residuals, file);
    size_t position = 0;
    Plane stored = emptyLike(picture);
    ASSERT_TRUE(readPlaneRecord(stored, file, position, true));
    EXPECT_EQ(stored.cells, residuals.cells);
    position = 0;
    Plane restored = emptyLike(picture);
    ASSERT_TRUE(readPlaneRecord(restored, file, position, false));
    EXPECT_EQ(restored.cells, picture.cells);
}

TEST(StreamRecord, ReadDamagedRecordFailsAndKeepsPosition) {
    const Plane plane = makePlane(10, 10, 6);
    Bytes good;
    writePlaneRecord(plane, good);
    const uint32_t length = static_cast<uint32_t>(good.size() - 4);

    auto withLength = [&](uint32_t l) {
        Bytes file = good;
        const uint32_t w = maskWord(l);
        for (int i = 0; i < 4; ++i) {
            file[i] = static_cast<uint8_t>(w >> (8 * i));
        }
        return file;
    };
    struct Case {
        const char* what;
        Bytes file;
        int32_t width;
        int32_t height;
    };
    const Case cases[] = {
        {"no length word", Bytes(good.begin(), good.begin() + 3), 10, 10},
        {"length past the end", withLength(length + 1), 10, 10},
        {"length of 2^32 - 1", withLength(0xFFFFFFFF), 10, 10},
        {"record cut", Bytes(good.begin(), good.end() - 1), 10, 10},
        {"count other than the plane's", good, 10, 11},
        {"block shorter than its chunks", withLength(length - 1), 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Plane out;
        ASSERT_TRUE(allocatePlane(out, c.width, c.height));
        size_t position = 0;
        EXPECT_FALSE(readPlaneRecord(out, c.file, position, true));
        EXPECT_EQ(position, 0u);
    }
    // A position past the end of the file.
    Plane out = emptyLike(plane);
    size_t position = good.size() + 10;
    EXPECT_FALSE(readPlaneRecord(out, good, position, true));
    IntList list;
    EXPECT_FALSE(readListRecord(list, good, position));
    EXPECT_EQ(position, good.size() + 10);
}

} // namespace
} // namespace talvex

// Tests of stream records: masked layout, sizes, records read back one after the other, planes
// with and without inverse prediction, and records whose length or count is damaged.
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <gtest/gtest.h>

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

// The .kvz layout as a compress in memory writes it: the header words, the number and order of the
// records, independence of the source's row order, and that bytes after the records are ignored.
#include "common/files.h"
#include "engine/engine.h"
#include "engine_test_support.h"
#include "streams/streams.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

using testing::TempDir;

std::vector<uint8_t> compressed(const Raster& picture, int32_t depth) {
    std::vector<uint8_t> kvz = testing::compressToBytes(picture, depth);
    EXPECT_FALSE(kvz.empty());
    return kvz;
}

// Reads four bytes lowest first, so 01 02 00 00 gives 513, and leaves the mask on: callers compare
// with maskWord(value). The top byte is cast before its shift because a byte of 0x80 or more does
// not fit a signed int when moved up by 24. The caller makes sure that offset + 3 is inside the
// file.
uint32_t wordAt(const std::vector<uint8_t>& bytes, size_t offset) {
    return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
           static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Unmasks and decodes record `r` of a file.
IntList decodeRecord(const std::vector<uint8_t>& kvz, const KvzRecordInfo& record) {
    // A record's offset points at its length word and storedBytes counts that word: a record at 9
    // with 30 stored bytes has its block in bytes 13 to 38.
    std::vector<uint8_t> block(kvz.begin() + record.offset + 4,
                               kvz.begin() + record.offset + record.storedBytes);
    // The mask is applied to single bytes on top of the finished block, so it has to come off
    // before decoding.
    for (uint8_t& byte : block) {
        byte = maskByte(byte);
    }
    IntList values;
    EXPECT_TRUE(decodeBlock(block, -1, values));
    return values;
}

TEST(KvzLayout, HeaderHoldsMaskedDepthThenHeightThenWidth) {
    // Width and height differ, so swapping the two words would be noticed.
    const Raster picture = testing::makeNoisyRaster(21, 8);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        const std::vector<uint8_t> kvz = compressed(picture, depth);
        // The last word read below ends at byte 8, so a shorter file must stop the test here.
        ASSERT_GE(kvz.size(), 9u);
        EXPECT_EQ(kvz[0], maskByte(static_cast<uint8_t>(depth)));
        EXPECT_EQ(wordAt(kvz, 1), maskWord(8));
        EXPECT_EQ(wordAt(kvz, 5), maskWord(21));
    }
}

TEST(KvzLayout, DepthZeroHasThreeRecordsOthersFive) {
    const Raster picture = testing::makeNoisyRaster(30, 20);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        const std::vector<uint8_t> kvz = compressed(picture, depth);
        KvzInfo info;
        ASSERT_TRUE(inspectKvz(kvz, info));
        // At depth 0 no low bits are split off, which leaves the three planes without ranks and
        // codes.
        ASSERT_EQ(info.records.size(), depth == 0 ? 3u : 5u);
        // The records follow the header and one another with nothing between or after them.
        int64_t end = 9;
        for (const KvzRecordInfo& record : info.records) {
            EXPECT_EQ(record.offset, end);
            end += record.storedBytes;
        }
        EXPECT_EQ(end, static_cast<int64_t>(kvz.size()));
        // The planes and the ranks hold one value per pixel, 30 * 20 = 600. The codes at index 4
        // are left out, as their number is not tied to that of the pixels.
        for (size_t r = 0; r < 4 && r < info.records.size(); ++r) {
            EXPECT_EQ(info.records[r].count, 600);
        }
    }
}

TEST(KvzLayout, DepthZeroAndOneShareHeaderButDepthByte) {
    const Raster picture = testing::makeNoisyRaster(30, 20);
    const std::vector<uint8_t> zero = compressed(picture, 0);
    const std::vector<uint8_t> one = compressed(picture, 1);
    EXPECT_NE(zero[0], one[0]);
    // Bytes 1 to 8 are the height and the width, which do not depend on the depth.
    EXPECT_TRUE(std::equal(zero.begin() + 1, zero.begin() + 9, one.begin() + 1));
    KvzInfo zeroInfo;
    KvzInfo oneInfo;
    ASSERT_TRUE(inspectKvz(zero, zeroInfo));
    ASSERT_TRUE(inspectKvz(one, oneInfo));
    // The planes hold R >> 1 and its differences instead of whole channels.
    EXPECT_NE(std::vector<uint8_t>(zero.begin() + 9, zero.begin() + oneInfo.records[3].offset),
              std::vector<uint8_t>(one.begin() + 9, one.begin() + oneInfo.records[3].offset));
}

TEST(KvzLayout, OnePixelHasOneValuePerRecordAndOneUnflaggedCode) {
    // The colour is R = 200, G = 100, B = 50, the numbers used in the expected values below.
    const Raster pixel = testing::makeRaster(1, 1, [](int32_t, int32_t) { return 0xC86432u; });
    // Starts at 1 because depth 0 has no records at index 3 and 4.
    for (int32_t depth = 1; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        const std::vector<uint8_t> kvz = compressed(pixel, depth);
        KvzInfo info;
        ASSERT_TRUE(inspectKvz(kvz, info));
        ASSERT_EQ(info.records.size(), 5u);
        for (const KvzRecordInfo& record : info.records) {
            EXPECT_EQ(record.count, 1);
        }
        // Planes of one value are not changed by prediction: R >> d, (G >> d) − (R >> d), ...
        EXPECT_EQ(decodeRecord(kvz, info.records[0]).values, std::vector<int32_t>{200 >> depth});
        // Differences can be negative: at depth 1 this is 50 - 100 = -50, at depth 3 it is 12 - 25
        // = -13.
        EXPECT_EQ(decodeRecord(kvz, info.records[1]).values,
                  std::vector<int32_t>{(100 >> depth) - (200 >> depth)});
        // With a single pixel there is one code to choose from, so its rank is 0.
        EXPECT_EQ(decodeRecord(kvz, info.records[3]).values, std::vector<int32_t>{0});
        const IntList codes = decodeRecord(kvz, info.records[4]);
        ASSERT_EQ(codes.count(), 1);
        // Three channels give `depth` low bits each, so a bare code is below 8 at depth 1 and
        // below 512 at depth 3.
        EXPECT_LT(codes.values[0], 1 << (3 * depth)); // no flag on the first entry
    }
}

// The records are those of the picture, whatever the row order of its bitmap; only the original
// file's section after them tells the two apart.
TEST(KvzLayout, TopDownAndBottomUpSourcesGiveSameRecords) {
    TempDir dir;
    const Raster picture = testing::makeNoisyRaster(11, 6);
    testing::writeBmpFile(dir.file("up.bmp"), picture, false);
    testing::writeBmpFile(dir.file("down.bmp"), picture, true);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        double ratio = 0.0;
        double reduction = 0.0;
        EngineOptions plain;
        plain.checksum = false;
        ASSERT_TRUE(compressImage(dir.file("up.bmp").c_str(), dir.file("up.kvz").c_str(), ratio,
                                  depth, reduction, plain));
        ASSERT_TRUE(compressImage(dir.file("down.bmp").c_str(), dir.file("down.kvz").c_str(), ratio,
                                  depth, reduction, plain));
        const std::vector<uint8_t> up = testing::readBytes(dir.file("up.kvz"));
        EXPECT_EQ(up, testing::readBytes(dir.file("down.kvz")));
        EXPECT_EQ(wordAt(up, 1), maskWord(6)); // the height is stored positive
    }
}

// Whatever follows the records must be a check: bytes appended to a file of the plain layout could
// as well be a check damaged beyond recognition, and refuse it. Read with the records alone
// (ignoreCheck), it restores as it did.
TEST(KvzLayout, AppendedBytesRefuseAPlainFileUnlessTheRecordsAloneAreRead) {
    TempDir dir;
    const Raster picture = testing::makeNoisyRaster(10, 10);
    EngineOptions recordsAlone;
    recordsAlone.ignoreCheck = true;
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        std::vector<uint8_t> kvz = compressed(picture, depth);
        kvz.insert(kvz.end(), {0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE});
        Raster restored;
        EXPECT_FALSE(restore(kvz, restored, testing::onThreads(1)).ok());
        testing::writeBytes(dir.file("long.kvz"), kvz);
        const EngineResult result =
            restoreFile(dir.file("long.kvz").c_str(), dir.file("out.bmp").c_str());
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.failure, Failure::ChecksumMismatch);
        ASSERT_TRUE(
            restoreImage(dir.file("long.kvz").c_str(), dir.file("out.bmp").c_str(), recordsAlone));
        EXPECT_EQ(testing::readBytes(dir.file("out.bmp")), testing::bmpBytes(picture));
        removeFile(dir.file("out.bmp").c_str());
    }
}

} // namespace
} // namespace talvex

// inspectKvz: what `talvex info` shows of a file, and how it names what is wrong with one.
#include "engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include <string>
#include <vector>

namespace talvex {
namespace {

// The offset of record `r`'s length word in a file.
size_t inspectOffset(const std::vector<uint8_t>& kvz, size_t r) {
    KvzInfo info;
    EXPECT_TRUE(inspectKvz(kvz, info));
    // EXPECT_TRUE does not stop the function, so a record that was not found gives 0 instead of an
    // index out of range.
    return r < info.records.size() ? static_cast<size_t>(info.records[r].offset) : 0;
}

TEST(InspectKvz, ValidFileIsDescribedAndConsistent) {
    EngineResult result;
    const std::vector<uint8_t> kvz = testing::compressToBytes(testing::makeNoisyRaster(20, 10), 2,
                                                              testing::plainLayout(), &result);
    ASSERT_TRUE(result.ok());
    KvzInfo info;
    ASSERT_TRUE(inspectKvz(kvz, info));
    EXPECT_TRUE(info.consistent);
    EXPECT_TRUE(info.problem.empty());
    EXPECT_EQ(info.depth, 2);
    EXPECT_EQ(info.width, 20);
    EXPECT_EQ(info.height, 10);
    ASSERT_EQ(info.records.size(), 5u);
    for (const KvzRecordInfo& record : info.records) {
        EXPECT_TRUE(record.decodes);
        EXPECT_GE(record.alphabetSize, 2);
    }
    EXPECT_EQ(info.records[3].minValue, 0); // ranks start at 0
    // The compress's low-bit reduction is over the bytes of the records inspectKvz finds.
    const auto lowBitBytes = info.records[3].storedBytes + info.records[4].storedBytes;
    EXPECT_DOUBLE_EQ(result.lowBitReduction, 20.0 * 10 * 2 * 3 / (8.0 * lowBitBytes));
}

TEST(InspectKvz, DamagedFileNamesItsProblem) {
    const std::vector<uint8_t> kvz = testing::compressToBytes(testing::makeNoisyRaster(20, 10), 1);
    ASSERT_FALSE(kvz.empty());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        size_t records; // located before the problem
        const char* problem;
    };
    std::vector<uint8_t> cut(kvz.begin(), kvz.end() - 1);
    std::vector<uint8_t> wrongDepth = kvz;
    wrongDepth[0] = maskByte(7);
    const Case cases[] = {
        {"header cut", std::vector<uint8_t>(kvz.begin(), kvz.begin() + 5), 0, "header"},
        {"depth 7", wrongDepth, 0, "depth 7"},
        {"last record cut", cut, 4, "record 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvzInfo info;
        EXPECT_FALSE(inspectKvz(c.bytes, info));
        EXPECT_FALSE(info.consistent);
        EXPECT_EQ(info.records.size(), c.records);
        EXPECT_NE(info.problem.find(c.problem), std::string::npos) << info.problem;
    }
}

// What inspectKvz and a restore in memory make of a trailer, intact, damaged or misplaced, and of
// bytes after the records that are or are not one. Only 8 bytes at the records' end that lie within
// 4 bits of the tag are taken for a damaged tag.
TEST(InspectKvz, TrailerIsJudgedAndWhatFailsIsNamed) {
    const Raster picture = testing::makeNoisyRaster(20, 10);
    const std::vector<uint8_t> plain = testing::compressToBytes(picture, 1, testing::plainLayout());
    const std::vector<uint8_t> checked = testing::compressToBytes(picture, 1, testing::withCheck());
    ASSERT_FALSE(plain.empty());
    ASSERT_FALSE(checked.empty());
    const size_t at = plain.size();
    const std::vector<uint8_t> trailer(checked.begin() + static_cast<ptrdiff_t>(at), checked.end());
    const auto joined = [](std::vector<uint8_t> first, const std::vector<uint8_t>& second) {
        first.insert(first.end(), second.begin(), second.end());
        return first;
    };
    const auto flipped = [](std::vector<uint8_t> bytes, size_t offset, uint8_t bits) {
        bytes[offset] ^= bits;
        return bytes;
    };
    const std::vector<uint8_t> junk = {0xFF, 0x00, 0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE};
    const std::vector<uint8_t> tag(trailer.begin(), trailer.begin() + 8);
    // The pixels' trailer, but with the file's hash taken over junk between the records and it.
    std::vector<uint8_t> misplaced = joined(plain, junk);
    const uint64_t hash = XXH3_64bits(misplaced.data(), misplaced.size());
    misplaced = joined(misplaced, std::vector<uint8_t>(trailer.begin(), trailer.begin() + 16));
    for (int i = 0; i < 8; ++i) {
        misplaced.push_back(static_cast<uint8_t>(hash >> (8 * i)));
    }
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        Check check;
        const char* problem; // empty: consistent
    };
    const char* const damagedTrailer = "the check trailer is damaged";
    const char* const fileMismatch = "the file's checksum does not match";
    const std::string notACheck = "the records are followed by " + std::to_string(junk.size()) +
                                  " bytes that are not a check";
    const Case cases[] = {
        {"plain layout", plain, Check::Absent, ""},
        {"with trailer", checked, Check::Holds, ""},
        {"bytes after the trailer, another tag among them", joined(joined(checked, junk), tag),
         Check::Holds, ""},
        // Whatever follows the records must be a check: anything else may be one damaged.
        {"plain layout and other bytes", joined(plain, junk), Check::Fails, notACheck.c_str()},
        {"plain layout and a tag 5 bits off", joined(plain, flipped(tag, 2, 0x1F)), Check::Fails,
         "the records are followed by 8 bytes that are not a check"},
        {"tag 4 bits off", flipped(checked, at + 5, 0x0F), Check::Fails, damagedTrailer},
        {"trailer cut by a byte", std::vector<uint8_t>(checked.begin(), checked.end() - 1),
         Check::Fails, damagedTrailer},
        {"depth byte flipped", flipped(checked, 0, 0x02), Check::Fails, fileMismatch},
        {"last record's length off by one", flipped(checked, inspectOffset(plain, 4), 0x01),
         Check::Fails, fileMismatch},
        {"file hash flipped", flipped(checked, at + 23, 0x80), Check::Fails, fileMismatch},
        {"pixel hash flipped", flipped(checked, at + 8, 0x01), Check::Fails,
         "the restored pixels do not match the checksum"},
        {"trailer after other bytes", misplaced, Check::Fails,
         "the check trailer is not where the records end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool consistent = std::string(c.problem).empty();
        KvzInfo info;
        EXPECT_EQ(inspectKvz(c.bytes, info), consistent);
        EXPECT_EQ(info.consistent, consistent);
        EXPECT_EQ(info.check, c.check);
        EXPECT_EQ(info.problem, c.problem);
        EXPECT_EQ(info.records.size(), 5u);
        Raster restored;
        const EngineResult result = restore(c.bytes, restored, testing::onThreads(1));
        EXPECT_EQ(result.ok(), consistent);
        EXPECT_EQ(result.check, c.check);
        if (consistent) {
            EXPECT_EQ(restored.bytes, picture.bytes);
        }
    }
}

} // namespace
} // namespace talvex

namespace talvex {
namespace {

// The facts of a file come from its layout and what follows its records, never from decoding or
// hashing: a damaged block inside a record still describes, and only the layout's faults refuse.
TEST(Describe, GivesTheFactsWithoutDecoding) {
    std::vector<uint8_t> source = testing::bmpBytes(testing::makeNoisyRaster(13, 7, 3));
    source.insert(source.end(), {9, 8, 7});
    std::vector<uint8_t> kept;
    ASSERT_TRUE(compress(source, {DepthRule::Fixed, 2}, testing::appendTo(kept)).ok());
    const Raster picture = testing::makeNoisyRaster(13, 7, 3);
    const std::vector<uint8_t> plain = testing::compressToBytes(picture, 1);
    // The last byte of the first record's block, past its header.
    KvzInfo info;
    inspectKvz(kept, info);
    ASSERT_GE(info.records.size(), 2u);
    std::vector<uint8_t> damagedRecord = kept;
    damagedRecord[static_cast<size_t>(info.records[1].offset) - 1] ^= 0x5A;
    std::vector<uint8_t> appended = plain;
    appended.push_back(0);

    struct Case {
        const char* name;
        std::vector<uint8_t> kvz;
        Failure failure;
        Check check;
        int32_t depth;
        bool keepsOriginal;
        uint64_t outputBytes;
    };
    const uint64_t standardBytes = 54 + 7 * 40;
    const Case cases[] = {
        {"keeps its original", kept, Failure::None, Check::Holds, 2, true, source.size()},
        {"plain", plain, Failure::None, Check::Absent, 1, false, standardBytes},
        {"a damaged block", damagedRecord, Failure::None, Check::Holds, 2, true, source.size()},
        {"bytes after a plain file", appended, Failure::ChecksumMismatch, Check::Fails, 0, false,
         0},
        {"no .kvz file",
         {'B', 'M', 1, 2, 3, 4, 5, 6, 7, 8},
         Failure::NotKvz,
         Check::Absent,
         0,
         false,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EngineResult facts = describe(c.kvz);
        EXPECT_EQ(facts.failure, c.failure) << facts.reason.text;
        EXPECT_EQ(facts.check, c.check);
        EXPECT_EQ(facts.inputBytes, c.kvz.size());
        if (c.failure == Failure::None) {
            EXPECT_EQ(facts.depth, c.depth);
            EXPECT_EQ(facts.width, 13);
            EXPECT_EQ(facts.height, 7);
            EXPECT_EQ(facts.keepsOriginal, c.keepsOriginal);
            EXPECT_EQ(facts.outputBytes, c.outputBytes);
        }
    }
    // The damaged block is there all the same: a restore refuses the file.
    EXPECT_FALSE(restore(damagedRecord, static_cast<const ByteSink*>(nullptr)).ok());
    // What a restore gives is what describe foretold.
    const EngineResult restored = restore(kept, static_cast<const ByteSink*>(nullptr));
    ASSERT_TRUE(restored.ok());
    EXPECT_EQ(restored.outputBytes, describe(kept).outputBytes);
}

} // namespace
} // namespace talvex

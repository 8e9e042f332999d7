// inspectKvz: what `talvex info` shows of a file, and how it names what is wrong with one.
#include "engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

TEST(InspectKvz, ValidFileIsDescribedAndConsistent) {
    std::vector<uint8_t> kvz;
    int64_t lowBitBytes = 0;
    ASSERT_TRUE(compressRaster(testing::makeNoisyRaster(20, 10), 2, kvz, lowBitBytes));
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
    EXPECT_EQ(lowBitBytes, info.records[3].storedBytes + info.records[4].storedBytes);
}

TEST(InspectKvz, DamagedFileNamesItsProblem) {
    std::vector<uint8_t> kvz;
    int64_t lowBitBytes = 0;
    ASSERT_TRUE(compressRaster(testing::makeNoisyRaster(20, 10), 1, kvz, lowBitBytes));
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

} // namespace
} // namespace talvex

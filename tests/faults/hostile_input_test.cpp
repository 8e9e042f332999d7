// Hostile dimensions: files of a few dozen bytes whose headers claim the largest pictures a
// header can describe. They must be refused through the real file operations, quickly and with
// little memory, without even asking for memory for the claimed picture. Natively each case
// runs in a child process whose address space is capped at 256 MiB beyond what it started with
// (so that a mistake cannot take the machine's memory), whose peak resident memory is measured,
// and which an alarm ends should it hang. Since the cap alone would turn an attempt to allocate
// gigabytes into a quiet failure, the largest single allocation is recorded as well.
#include "fault_support.h"
#include "support/largest_allocation.h"

#include "bitmap/bitmap.h"
#include "common/pictures.h"
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace talvex::faults {
namespace {

constexpr int64_t MiB = int64_t{1} << 20;
// Refusing a header allocates nothing for its picture: a few MiB of buffers at most.
constexpr int64_t MaxPeakGrowthKiB = 32 * 1024;
constexpr size_t MaxSingleAllocation = size_t{8} << 20;
constexpr double MaxSeconds = 10.0;

struct Dimensions {
    const char* name;
    int32_t width;
    int32_t height;
};

// Runs `operation` where its memory and time can be measured, and checks that it gave false
// with `expectedReport` quickly and with little memory.
void expectRefusedCheaply(const std::function<std::string()>& operation,
                          const std::string& expectedReport) {
    // The operation's report, then its largest allocation after a '#'.
    const auto measured = [&] {
        talvex::testing::resetLargestAllocation();
        const std::string report = operation();
        return report + "#" + std::to_string(talvex::testing::largestAllocation());
    };
#ifdef _WIN32
    const std::string text = measured();
#else
    const int64_t extra = TALVEX_FAULTS_SANITIZED ? -1 : 256 * MiB;
    const ChildResult child = runInChild({extra, -1, 60}, measured);
    ASSERT_TRUE(child.exited) << "the child crashed, hung or ran out of memory";
    EXPECT_LT(child.peakGrowthKiB, MaxPeakGrowthKiB);
    EXPECT_LT(child.seconds, MaxSeconds);
    const std::string text = child.report;
#endif
    const size_t mark = text.rfind('#');
    ASSERT_NE(mark, std::string::npos);
    EXPECT_EQ(text.substr(0, mark), expectedReport);
    EXPECT_LT(std::stoull(text.substr(mark + 1)), MaxSingleAllocation)
        << "asked for memory for the claimed picture";
}

// A .kvz file: the header, then record starts whose blocks claim width × height values (as a
// 32-bit count) in 14 bytes, or whose length words claim more than the file holds.
TEST(HostileHeaders, HugeKvzDimensionsInTinyFileAreRefusedCheaply) {
    const Dimensions cases[] = {
        {"2^31-1 x 2^31-1", INT32_MAX, INT32_MAX},
        {"65535 x 65535", 65535, 65535},
        {"46341 x 46341", 46341, 46341},
        {"46340 x 46340", 46340, 46340},
        {"1 x 2^31-1", 1, INT32_MAX},
        {"2^31-1 x 1", INT32_MAX, 1},
        {"-1 x -1", -1, -1},
        {"-2^31 x 1", INT32_MIN, 1},
    };
    for (const Dimensions& c : cases) {
        for (const bool lyingLength : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (lyingLength ? ", lying length" : ""));
            std::vector<uint8_t> kvz = kvzHeader(1, c.height, c.width);
            const auto count = static_cast<int32_t>(static_cast<uint32_t>(c.width) *
                                                    static_cast<uint32_t>(c.height));
            for (int r = 0; r < 3; ++r) {
                appendRecordStart(kvz, lyingLength ? 0xFFFFFFF0u : 14u, count, 2, 2);
            }
            ASSERT_LT(kvz.size(), 64u);
            TempDir dir;
            const std::string input = dir.file("huge.kvz");
            const std::string output = dir.file("huge.bmp");
            writeBytes(input, kvz);
            expectRefusedCheaply(
                [&] {
                    Raster raster;
                    const bool inMemory = restore(kvz, raster, talvex::testing::onThreads(1)).ok();
                    const bool fromFile = restoreImage(input.c_str(), output.c_str());
                    return std::string(inMemory ? "true" : "false") + " " +
                           (fromFile ? "true" : "false");
                },
                "false false");
            EXPECT_FALSE(fileExists(output));
            EXPECT_EQ(dir.names(), std::vector<std::string>{"huge.kvz"});
        }
    }
}

// A 60-byte bitmap: the 54 header bytes and six pixel bytes, claiming far more.
TEST(HostileHeaders, HugeBmpDimensionsInSixtyBytesAreRefusedCheaply) {
    const Dimensions cases[] = {
        {"2^31-1 x 1", INT32_MAX, 1},
        {"1 x 2^31-1", 1, INT32_MAX},
        {"1 x -(2^31-1), top-down", 1, -INT32_MAX},
        {"65535 x 65535", 65535, 65535},
        {"65535 x -65535, top-down", 65535, -65535},
        {"2^31-1 x 2^31-1", INT32_MAX, INT32_MAX},
        {"1 x -2^31", 1, INT32_MIN},
        {"-1 x 1", -1, 1},
    };
    for (const Dimensions& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bmp = bmpHeaders(c.width, c.height);
        bmp.resize(60, 0x7F);
        TempDir dir;
        const std::string input = dir.file("huge.bmp");
        const std::string output = dir.file("huge.kvz");
        writeBytes(input, bmp);
        expectRefusedCheaply(
            [&] {
                Raster raster;
                const bool read = readBmp(input.c_str(), raster);
                const EngineResult compressed =
                    compressFile(input.c_str(), output.c_str(), {DepthRule::Fixed, 1});
                const bool same = comparePixels(input.c_str(), input.c_str());
                std::string report = std::string(read ? "true" : "false") + " " +
                                     (compressed.ok() ? "true" : "false") + " " +
                                     (same ? "true" : "false");
                return report + " " + failureName(compressed.failure);
            },
            "false false false UnreadableBitmap");
        EXPECT_FALSE(fileExists(output));
        EXPECT_EQ(dir.names(), std::vector<std::string>{"huge.bmp"});
    }
}

} // namespace
} // namespace talvex::faults

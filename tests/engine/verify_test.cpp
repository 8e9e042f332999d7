// EngineOptions::verify: before a new file replaces anything it is restored in memory and compared
// with the source's pixels. A fault of the coder, injected through setRecordFaultForTesting, must
// be caught by both compress operations, with the trailer and without it.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvex {
namespace {

using testing::TempDir;

const std::vector<uint8_t> OldContents = {'o', 'l', 'd'};

// While it lives, one bit in the middle of the first record's coded bytes is flipped as the block
// is finished, as a faulty coder would leave it: the file is written whole, but wrong.
class CoderFault {
public:
    CoderFault() {
        setRecordFaultForTesting([](int record, std::span<uint8_t> block) {
            if (record == 0 && block.size() > BlockHeaderBytes + 8) {
                block[BlockHeaderBytes + (block.size() - BlockHeaderBytes) / 2] ^= 0x10;
            }
        });
    }
    CoderFault(const CoderFault&) = delete;
    CoderFault& operator=(const CoderFault&) = delete;
    ~CoderFault() { setRecordFaultForTesting({}); }
};

struct Compress {
    bool ok = false;
    Failure failure = Failure::None;
    double ratio = -1.0;
    std::vector<uint8_t> bytes;
};

// Compresses dir/in.bmp into dir/out.kvz at depth 0, or at the best depth.
Compress compress(const TempDir& dir, bool bestDepth, bool checksum, bool verify) {
    Compress result;
    EngineOptions options;
    options.failure = &result.failure;
    options.checksum = checksum;
    options.verify = verify;
    double reduction = -1.0;
    int32_t depth = 0;
    const std::string in = dir.file("in.bmp");
    const std::string out = dir.file("out.kvz");
    result.ok =
        bestDepth ? compressImageBestDepth(in.c_str(), out.c_str(), result.ratio, depth, reduction,
                                           options)
                  : compressImage(in.c_str(), out.c_str(), result.ratio, depth, reduction, options);
    result.bytes = testing::readBytes(out);
    return result;
}

struct Mode {
    const char* name;
    bool bestDepth;
    bool checksum;
};
constexpr Mode Modes[] = {
    {"compressImage, trailer", false, true},
    {"compressImage, plain", false, false},
    {"compressImageBestDepth, trailer", true, true},
    {"compressImageBestDepth, plain", true, false},
};

TEST(Verify, SoundFileIsWrittenAsWithoutVerify) {
    TempDir dir;
    testing::writeBmpFile(dir.file("in.bmp"), testing::makeNoisyRaster(40, 30, 2));
    for (const Mode& mode : Modes) {
        SCOPED_TRACE(mode.name);
        const Compress unverified = compress(dir, mode.bestDepth, mode.checksum, false);
        const Compress verified = compress(dir, mode.bestDepth, mode.checksum, true);
        ASSERT_TRUE(verified.ok);
        EXPECT_EQ(verified.failure, Failure::None);
        EXPECT_EQ(verified.bytes, unverified.bytes);
        EXPECT_EQ(verified.ratio, unverified.ratio);
    }
}

TEST(Verify, CoderFaultFailsAndLeavesTargetUntouched) {
    const CoderFault fault;
    for (const Mode& mode : Modes) {
        SCOPED_TRACE(mode.name);
        TempDir dir;
        testing::writeBmpFile(dir.file("in.bmp"), testing::makeNoisyRaster(40, 30, 2));
        testing::writeBytes(dir.file("out.kvz"), OldContents);
        const std::vector<std::string> before = dir.names();
        const Compress verified = compress(dir, mode.bestDepth, mode.checksum, true);
        EXPECT_FALSE(verified.ok);
        EXPECT_EQ(verified.failure, Failure::VerifyFailed);
        EXPECT_EQ(verified.ratio, -1.0);
        EXPECT_EQ(verified.bytes, OldContents);
        EXPECT_EQ(dir.names(), before);
    }
}

// The control: without verify the same fault is committed. Restoring then refuses the file with a
// trailer, and gives wrong pixels from the plain layout, so there only the comparison catches it.
TEST(Verify, WithoutVerifyCoderFaultIsWritten) {
    const Raster picture = testing::makeNoisyRaster(40, 30, 2);
    TempDir dir;
    testing::writeBmpFile(dir.file("in.bmp"), picture);
    const CoderFault fault;
    for (const bool checksum : {true, false}) {
        SCOPED_TRACE(checksum ? "trailer" : "plain");
        const Compress unverified = compress(dir, false, checksum, false);
        ASSERT_TRUE(unverified.ok);
        Raster restored;
        Check check = Check::Holds;
        const bool ok = restoreRaster(unverified.bytes, restored, 1, &check);
        EXPECT_EQ(check, checksum ? Check::Fails : Check::Absent);
        EXPECT_EQ(ok, !checksum);
        EXPECT_NE(restored.bytes, picture.bytes);
    }
}

} // namespace
} // namespace talvex

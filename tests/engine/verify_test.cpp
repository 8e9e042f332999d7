// EngineOptions::verify: before a new file replaces anything it is restored in memory and compared
// with the source's pixels. A fault of the coder, injected through setRecordFaultForTesting, must
// be caught at a fixed depth and at the best one, with the trailer and without it.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine/record_coding.h"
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

struct Compressed {
    EngineResult result;
    std::vector<uint8_t> bytes; // what dir/out.kvz holds afterwards
};

// Compresses dir/in.bmp into dir/out.kvz at depth 0, or at the best depth.
Compressed compressSource(const TempDir& dir, bool bestDepth, bool checksum, bool verify) {
    Compressed compressed;
    EngineOptions options;
    options.checksum = checksum;
    options.verify = verify;
    const std::string out = dir.file("out.kvz");
    compressed.result = compressFile(
        dir.file("in.bmp").c_str(), out.c_str(),
        bestDepth ? DepthChoice{DepthRule::Best, 0} : DepthChoice{DepthRule::Fixed, 0}, options);
    compressed.bytes = testing::readBytes(out);
    return compressed;
}

struct Mode {
    const char* name;
    bool bestDepth;
    bool checksum;
};
constexpr Mode Modes[] = {
    {"depth 0, trailer", false, true},
    {"depth 0, plain", false, false},
    {"best depth, trailer", true, true},
    {"best depth, plain", true, false},
};

TEST(Verify, SoundFileIsWrittenAsWithoutVerify) {
    TempDir dir;
    testing::writeBmpFile(dir.file("in.bmp"), testing::makeNoisyRaster(40, 30, 2));
    for (const Mode& mode : Modes) {
        SCOPED_TRACE(mode.name);
        const Compressed unverified = compressSource(dir, mode.bestDepth, mode.checksum, false);
        const Compressed verified = compressSource(dir, mode.bestDepth, mode.checksum, true);
        ASSERT_TRUE(verified.result.ok());
        EXPECT_EQ(verified.result.failure, Failure::None);
        EXPECT_EQ(verified.bytes, unverified.bytes);
        EXPECT_EQ(verified.result.compressionRatio, unverified.result.compressionRatio);
        EXPECT_EQ(verified.result.depth, unverified.result.depth);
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
        const Compressed verified = compressSource(dir, mode.bestDepth, mode.checksum, true);
        EXPECT_FALSE(verified.result.ok());
        EXPECT_EQ(verified.result.failure, Failure::VerifyFailed);
        EXPECT_EQ(verified.bytes, OldContents);
        EXPECT_EQ(dir.names(), before);
        // The classic form fails alike and tells no ratio.
        if (!mode.bestDepth) {
            EngineOptions options;
            options.checksum = mode.checksum;
            options.verify = true;
            double ratio = -1.0;
            double reduction = -1.0;
            EXPECT_FALSE(compressImage(dir.file("in.bmp").c_str(), dir.file("out.kvz").c_str(),
                                       ratio, 0, reduction, options));
            EXPECT_EQ(ratio, -1.0);
            EXPECT_EQ(reduction, -1.0);
            EXPECT_EQ(testing::readBytes(dir.file("out.kvz")), OldContents);
            EXPECT_EQ(dir.names(), before);
        }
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
        const Compressed unverified = compressSource(dir, false, checksum, false);
        ASSERT_TRUE(unverified.result.ok());
        Raster restored;
        const EngineResult result = restore(unverified.bytes, restored, testing::onThreads(1));
        EXPECT_EQ(result.check, checksum ? Check::Fails : Check::Absent);
        EXPECT_EQ(result.ok(), !checksum);
        EXPECT_NE(restored.bytes, picture.bytes);
    }
}

} // namespace
} // namespace talvex

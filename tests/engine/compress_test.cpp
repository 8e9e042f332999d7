// compressImage, compressFile and compress over a raster: the ratios, why compressing failed, and
// what is left at the output path when it fails.
#include "common/files.h"
#include "engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace talvex {
namespace {

using testing::KvzBuilder;
using testing::TempDir;

// The earlier output that failure tests put at the output path; being no output of a compression,
// it shows at once when something has replaced or cut it.
const std::vector<uint8_t> OldContents = {'o', 'l', 'd'};

// A 37 x 23 picture has rows of 111 colour bytes, which a BMP pads to 112, so a ratio taken over
// the BMP file's size instead of the bare pixels would not match.
TEST(CompressImage, RatiosComeFromFileAndLowBitRecordSizes) {
    TempDir dir;
    const Raster picture = testing::makeNoisyRaster(37, 23);
    testing::writeBmpFile(dir.file("in.bmp"), picture);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE(depth);
        // Neither ratio can be negative, so a result that compressImage failed to set would show,
        // also the 0 it must write for the reduction at depth 0.
        double ratio = -1.0;
        double reduction = -1.0;
        ASSERT_TRUE(compressImage(dir.file("in.bmp").c_str(), dir.file("out.kvz").c_str(), ratio,
                                  depth, reduction));
        const std::vector<uint8_t> kvz = testing::readBytes(dir.file("out.kvz"));
        KvzInfo info;
        ASSERT_TRUE(inspectKvz(kvz, info));
        // The raw size is width x height x 3, here 2,553 bytes, without the BMP's headers and row
        // padding; the divisor is the whole .kvz file.
        EXPECT_DOUBLE_EQ(ratio, 37.0 * 23 * 3 / static_cast<double>(kvz.size()));
        if (depth == 0) {
            EXPECT_EQ(reduction, 0.0);
        } else {
            // The records count from 0 here, and these two exist only above depth 0. At depth 2
            // the low bits of 851 pixels are 851 x 2 x 3 = 5,106 bits, or 638.25 bytes, hence the
            // division in floating point.
            const auto lowBitBytes = info.records[3].storedBytes + info.records[4].storedBytes;
            EXPECT_DOUBLE_EQ(reduction, 37.0 * 23 * depth * 3 / (8.0 * lowBitBytes));
        }
    }
}

// The reduction of the low-order bits is theirs over the bytes of records 4 and 5, length words
// included; at depth 0, without them, it is 0.
TEST(CompressRaster, LowBitBytesAreRecordsFourAndFive) {
    const Raster picture = testing::makeNoisyRaster(16, 9);
    EngineResult result;
    // Set beforehand to a value no compression gives, so that the 0 expected at depth 0 must have
    // been written by the call.
    result.lowBitReduction = -1.0;
    ASSERT_FALSE(testing::compressToBytes(picture, 0, testing::plainLayout(), &result).empty());
    EXPECT_EQ(result.lowBitReduction, 0.0);
    // The same result object is passed again, so the 0 left by depth 0 must be overwritten.
    const std::vector<uint8_t> kvz =
        testing::compressToBytes(picture, 2, testing::plainLayout(), &result);
    KvzInfo info;
    ASSERT_TRUE(inspectKvz(kvz, info));
    const auto lowBitBytes = info.records[3].storedBytes + info.records[4].storedBytes;
    // 16 x 9 pixels with 2 low bits in each of 3 channels are 864 bits, or 108 bytes, set against
    // what the two records take.
    EXPECT_DOUBLE_EQ(result.lowBitReduction, 16.0 * 9 * 2 * 3 / (8.0 * lowBitBytes));
    EXPECT_DOUBLE_EQ(result.compressionRatio, 16.0 * 9 * 3 / static_cast<double>(kvz.size()));
}

// Each call has one thing wrong and the rest valid, so the refusal can only come from that. The
// depths -1 and 4 lie just outside the range 0 to 3.
TEST(CompressRaster, InvalidDepthOrSizeFails) {
    const Raster picture = testing::makeNoisyRaster(4, 4);
    std::vector<uint8_t> kvz;
    const ByteSink sink = testing::appendTo(kvz);
    const EngineOptions options = testing::plainLayout();
    EXPECT_FALSE(compress(picture, {DepthRule::Fixed, -1}, sink, options).ok());
    EXPECT_FALSE(compress(picture, {DepthRule::Fixed, 4}, sink, options).ok());
    Raster empty;
    EXPECT_FALSE(compress(empty, {DepthRule::Fixed, 1}, sink, options).ok());
    // The raster still says 4 x 4, which needs 48 bytes, but holds 47; reading it by its
    // dimensions would run past the buffer.
    Raster wrongBuffer = picture;
    wrongBuffer.bytes.pop_back();
    EXPECT_FALSE(compress(wrongBuffer, {DepthRule::Fixed, 1}, sink, options).ok());
}

// Every failure before the file is complete leaves an existing output as it was, says why, and
// leaves no temporary file in the folder; compressImage, failing alike, leaves its ratios as they
// were.
TEST(CompressImage, FailureLeavesExistingOutputUntouched) {
    // One way to fail, with the exact reason expected. Empty inputBytes mean that no input file is
    // made, and writeLimit is -1 where the failure must come from the input and not from the disk.
    struct Case {
        const char* name;
        const char* input; // file name in the folder
        std::vector<uint8_t> inputBytes;
        Failure failure;
        int64_t writeLimit;
        const char* reason;
        bool aboutOutput;
    };
    const Raster picture = testing::makeNoisyRaster(40, 30);
    // With no rows or no columns the colour function has no pixel to give a value for; only the
    // header's dimensions matter in these two files.
    const Raster noRows = testing::makeRaster(5, 0, [](int32_t, int32_t) { return 0u; });
    const Raster noColumns = testing::makeRaster(0, 5, [](int32_t, int32_t) { return 0u; });
    // Rows of 40 pixels take 120 bytes, a multiple of four, so they carry no padding and the byte
    // removed belongs to the last pixel.
    std::vector<uint8_t> cut = testing::bmpBytes(picture);
    cut.pop_back();
    const Case cases[] = {
        {"missing input",
         "absent.bmp",
         {},
         Failure::UnreadableBitmap,
         -1,
         "No such file or directory",
         false},
        {"not a bitmap",
         "text.bmp",
         {'h', 'e', 'l', 'l', 'o'},
         Failure::UnreadableBitmap,
         -1,
         "not a BMP file",
         false},
        {"short pixel data", "cut.bmp", cut, Failure::UnreadableBitmap, -1,
         "the file is shorter than its header says", false},
        {"height 0", "empty.bmp", testing::bmpBytes(noRows), Failure::UnreadableBitmap, -1,
         "the picture has no pixels", false},
        {"width 0", "narrow.bmp", testing::bmpBytes(noColumns), Failure::UnreadableBitmap, -1,
         "the picture has no pixels", false},
        {"full disk", "in.bmp", testing::bmpBytes(picture), Failure::WriteFailed, 100,
         "No space left on device", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.inputBytes.empty()) {
            testing::writeBytes(dir.file(c.input), c.inputBytes);
        }
        testing::writeBytes(dir.file("out.kvz"), OldContents);
        // Listed once the input and the old output are in place, so that a temporary file left
        // behind, or an output gone missing, makes the later lists differ.
        const std::vector<std::string> before = dir.names();
        // Set only after the test's own files are written, so that the limit meets nothing but the
        // output of compressFile.
        setFileFaultsForTesting({.writeLimit = c.writeLimit, .writeLimitIsDiskFull = true});
        const EngineResult result = compressFile(
            dir.file(c.input).c_str(), dir.file("out.kvz").c_str(), {DepthRule::Fixed, 1});
        // Lifted before anything else is done, since the setting would otherwise last into later
        // writes.
        setFileFaultsForTesting({});
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(testing::readBytes(dir.file("out.kvz")), OldContents);
        EXPECT_EQ(dir.names(), before);
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.reason.text, c.reason);
        EXPECT_EQ(result.reason.aboutOutput, c.aboutOutput);
        // Arbitrary values that must come back unchanged: compressImage takes both by reference
        // and may set them only on success.
        double ratio = 7.0;
        double reduction = 8.0;
        // The first run cleared the limit, so it is set again for the second call on the same
        // files.
        setFileFaultsForTesting({.writeLimit = c.writeLimit, .writeLimitIsDiskFull = true});
        const bool ok = compressImage(dir.file(c.input).c_str(), dir.file("out.kvz").c_str(), ratio,
                                      1, reduction);
        setFileFaultsForTesting({});
        EXPECT_FALSE(ok);
        EXPECT_EQ(testing::readBytes(dir.file("out.kvz")), OldContents);
        EXPECT_EQ(dir.names(), before);
        EXPECT_EQ(ratio, 7.0);
        EXPECT_EQ(reduction, 8.0);
    }
}

// Here no output exists beforehand, so the folder must stay empty: neither the output nor a
// temporary file may appear before the input has been read.
TEST(CompressImage, MissingInputCreatesNoOutput) {
    TempDir dir;
    double ratio = 0.0;
    double reduction = 0.0;
    EXPECT_FALSE(compressImage(dir.file("absent.bmp").c_str(), dir.file("out.kvz").c_str(), ratio,
                               1, reduction));
    EXPECT_TRUE(dir.names().empty());
}

// The input is a valid bitmap, so the failure must come from the output's side, and it is told
// apart from a write that fails later on.
TEST(CompressImage, OutputInMissingFolderCannotBeOpened) {
    TempDir dir;
    testing::writeBmpFile(dir.file("in.bmp"), testing::makeNoisyRaster(3, 3));
    const EngineResult result = compressFile(
        dir.file("in.bmp").c_str(), dir.file("no/such/out.kvz").c_str(), {DepthRule::Fixed, 1});
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(result.failure, Failure::CannotOpenOutput);
}

// The finished file is renamed over its target, so a target that is not a regular file — a
// folder, or a device such as /dev/null — is refused rather than swapped for a plain file.
TEST(CompressImage, OutputThatIsNoRegularFileCannotBeOpenedAndStays) {
    TempDir dir;
    testing::writeBmpFile(dir.file("in.bmp"), testing::makeNoisyRaster(3, 3));
    const std::string folder = dir.file("folder.kvz");
    std::filesystem::create_directory(folder);
    // The folder is tried on every platform, the device only where /dev/null is a path of the file
    // system.
    std::vector<std::string> targets = {folder};
#ifndef _WIN32
    targets.push_back("/dev/null");
#endif
    for (const std::string& target : targets) {
        const EngineResult result =
            compressFile(dir.file("in.bmp").c_str(), target.c_str(), {DepthRule::Fixed, 1});
        EXPECT_FALSE(result.ok()) << target;
        EXPECT_EQ(result.failure, Failure::CannotOpenOutput) << target;
    }
    EXPECT_TRUE(std::filesystem::is_directory(folder));
#ifndef _WIN32
    // With enough rights a rename over the device would succeed and leave a plain file there for
    // the whole system, so the refusal has to come before it.
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
#endif
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder.kvz", "in.bmp"}));
}

TEST(CompressImage, ExistingOutputIsReplacedNotAppended) {
    TempDir dir;
    const Raster picture = testing::makeNoisyRaster(12, 7);
    testing::writeBmpFile(dir.file("in.bmp"), picture);
    // 5,000 bytes are far more than the 252 colour bytes of a 12 x 7 picture, so writing over the
    // old file without cutting it would leave a tail of 0x55.
    testing::writeBytes(dir.file("out.kvz"), std::vector<uint8_t>(5000, 0x55));
    double ratio = 0.0;
    double reduction = 0.0;
    ASSERT_TRUE(compressImage(dir.file("in.bmp").c_str(), dir.file("out.kvz").c_str(), ratio, 2,
                              reduction));
    std::vector<uint8_t> expected;
    // The expected bytes come from compressing the same bitmap in memory, with the options left at
    // their defaults, so the test also holds the file and memory paths to the same result.
    ASSERT_TRUE(compress(testing::readBytes(dir.file("in.bmp")), {DepthRule::Fixed, 2},
                         testing::appendTo(expected))
                    .ok());
    EXPECT_EQ(testing::readBytes(dir.file("out.kvz")), expected);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"in.bmp", "out.kvz"}));
}

} // namespace
} // namespace talvex

namespace talvex {
namespace {

// The coders run band by band on one thread and free through the bands on many; either way the
// file is the same, and a sink that refuses the bytes part of the way stops every coder and
// every task deriving bands for them (none waits for ever).
TEST(CompressBands, EveryScheduleGivesOneFileAndARefusalStopsThemAll) {
    // Five bands of rows: one more than a free-running coding holds.
    const Raster picture = testing::makeNoisyRaster(1024, 1300, 9);
    // Depth 0 codes the three planes alone; depth 2 adds the two records of the low-order bits,
    // and with them more coders to keep in step.
    for (const int32_t depth : {0, 2}) {
        // Holds the file of the first thread count, one thread, against which the others are
        // compared; it starts empty for each depth because the depths give different files.
        std::vector<uint8_t> first;
        for (const int threads : {1, 3, 4, 8, 15}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(threads) +
                         " threads");
            EngineOptions options = testing::plainLayout(threads);
            const std::vector<uint8_t> kvz = testing::compressToBytes(picture, depth, options);
            ASSERT_FALSE(kvz.empty());
            if (first.empty()) {
                first = kvz;
            }
            EXPECT_EQ(kvz, first);
            // An allowance of 0 refuses the first bytes offered; a third of the file lets the
            // coding get under way before the refusal.
            for (const size_t allowed : {size_t{0}, kvz.size() / 3}) {
                size_t taken = 0;
                const ByteSink refusing = [&](std::span<const uint8_t> bytes) {
                    // Refused bytes are counted too, so once the total is past the allowance every
                    // later call is refused as well.
                    taken += bytes.size();
                    return taken <= allowed;
                };
                const EngineResult refused =
                    compress(picture, {DepthRule::Fixed, depth}, refusing, options);
                // Reaching this line is half of the test: a coder or task left waiting would keep
                // compress from returning.
                EXPECT_EQ(refused.failure, Failure::WriteFailed);
            }
        }
    }
}

} // namespace
} // namespace talvex

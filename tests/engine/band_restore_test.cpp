// The restore's band pipeline: the bitmap's rows follow the decoders band by band into a
// temporary file, which takes the output's name only once the whole file has restored and its
// checks hold. Pictures of every shape give writeBmp's bytes with any thread count; a file found
// damaged, or failing its check, part of the way down leaves no output and says why.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "engine_test_support.h"
#include "streams/streams.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvex {
namespace {

using testing::KvzBuilder;
using testing::TempDir;

std::vector<uint8_t> compressed(const Raster& raster, int32_t depth, bool checksum) {
    std::vector<uint8_t> kvz = testing::compressToBytes(
        raster, depth, checksum ? testing::withCheck() : testing::plainLayout());
    EXPECT_FALSE(kvz.empty());
    return kvz;
}

// The file again with record `changed` replaced by the block `block` (unmasked), the other
// records as they were, no trailer.
std::vector<uint8_t> withRecord(const std::vector<uint8_t>& kvz, int changed,
                                std::span<const uint8_t> block) {
    kvz::Layout layout;
    EXPECT_TRUE(kvz::walkLayout(kvz, layout));
    KvzBuilder builder;
    builder.header(layout.header.depth, layout.header.height, layout.header.width);
    for (int r = 0; r < static_cast<int>(layout.records.size()); ++r) {
        LargeBytes unmasked;
        EXPECT_TRUE(unmaskBlock(layout.records[static_cast<size_t>(r)].maskedBlock, unmasked));
        builder.rawRecord(r == changed ? block : std::span<const uint8_t>(unmasked));
    }
    return builder.bytes();
}

EngineResult restoreOnThreads(const std::string& input, const std::string& output, int threads) {
    return restoreFile(input.c_str(), output.c_str(), testing::onThreads(threads));
}

// One row, one column, one pixel, heights that are no multiple of a band (16 … 64 rows), at every
// depth and with one thread, two (the consumer on the decoders' threads) and eight (a consumer of
// its own): the file is writeBmp's for the picture, byte for byte.
TEST(BandRestore, EveryShapeAndThreadCountGivesTheWritersBytes) {
    struct Shape {
        int32_t width;
        int32_t height;
    };
    const Shape shapes[] = {{1, 1}, {300, 1}, {1, 130}, {37, 100}, {3000, 50}, {5, 16}};
    TempDir dir;
    for (const Shape shape : shapes) {
        const Raster picture = testing::makeNoisyRaster(shape.width, shape.height, 7);
        ASSERT_TRUE(writeBmp(dir.file("expected.bmp").c_str(), picture, shape.width, shape.height));
        const std::vector<uint8_t> expected = testing::readBytes(dir.file("expected.bmp"));
        for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
            testing::writeBytes(dir.file("in.kvz"), compressed(picture, depth, true));
            for (const int threads : {1, 2, 8}) {
                SCOPED_TRACE(std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                             " depth " + std::to_string(depth) + ", " + std::to_string(threads) +
                             " threads");
                const EngineResult outcome =
                    restoreOnThreads(dir.file("in.kvz"), dir.file("out.bmp"), threads);
                ASSERT_TRUE(outcome.ok()) << outcome.reason.text;
                EXPECT_EQ(testing::readBytes(dir.file("out.bmp")), expected);
            }
        }
    }
}

// A picture tall and narrow enough that the ring of bands a restore at depth 0 holds wraps many
// times over (bands of 1,024 values; the ring holds some 200), its red plane flat so that red's
// decoder runs far ahead of the others and must wait for its slots: the writer's bytes with any
// thread count at depths 0 and 2, and a record cut short, each plane in turn, stops every decoder
// that waits on the ring and leaves no output.
TEST(BandRestore, ARingThatWrapsGivesTheWritersBytesAndStopsOnDamage) {
    constexpr int32_t Height = 60000;
    Raster picture = testing::makeNoisyRaster(16, Height, 5);
    for (size_t i = 2; i < picture.bytes.size(); i += 3) {
        picture.bytes[i] = 128; // red
    }
    TempDir dir;
    ASSERT_TRUE(writeBmp(dir.file("expected.bmp").c_str(), picture, 16, Height));
    const std::vector<uint8_t> expected = testing::readBytes(dir.file("expected.bmp"));
    // Depth 2 parks each pixel's high part and rank in the file and colours it at the end.
    for (const int32_t depth : {0, 2}) {
        const std::vector<uint8_t> plain = compressed(picture, depth, false);
        testing::writeBytes(dir.file("in.kvz"), plain);
        kvz::Layout layout;
        ASSERT_TRUE(kvz::walkLayout(plain, layout));
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(threads) +
                         " threads");
            const EngineResult outcome =
                restoreOnThreads(dir.file("in.kvz"), dir.file("out.bmp"), threads);
            ASSERT_TRUE(outcome.ok()) << outcome.reason.text;
            EXPECT_EQ(testing::readBytes(dir.file("out.bmp")), expected);
            removeFile(dir.file("out.bmp").c_str());
            // Each high plane cut short in turn, and at depth 2 the ranks.
            for (size_t record = 0; record < (depth == 0 ? 3u : 4u); ++record) {
                SCOPED_TRACE("record " + std::to_string(record + 1) + " cut");
                LargeBytes block;
                ASSERT_TRUE(unmaskBlock(layout.records[record].maskedBlock, block));
                testing::writeBytes(
                    dir.file("cut.kvz"),
                    withRecord(plain, static_cast<int>(record),
                               std::span<const uint8_t>(block).first(block.size() / 2)));
                const EngineResult cut =
                    restoreOnThreads(dir.file("cut.kvz"), dir.file("out.bmp"), threads);
                EXPECT_EQ(cut.failure, Failure::DamagedFile) << cut.reason.text;
                EXPECT_FALSE(pathExists(dir.file("out.bmp").c_str()));
            }
        }
    }
}

// Files that fail part of the way down the picture: a plane whose block ends early (its decoder
// fails after handing out its first bands), a red value out of range low in the picture (the
// band pipeline refuses it after writing the bands above), the same in a checked file (its hash,
// taken while the records decode, is told first whatever the decoders find), a pixel hash that does
// not match, and a disk that fills half way. Each leaves an existing output as it was, nothing else
// behind, and the failure and reason a restore in memory and inspectKvz give.
TEST(BandRestore, FailurePartOfTheWayDownLeavesNoOutput) {
    const Raster picture = testing::makeNoisyRaster(256, 600, 11);
    const size_t pixels = 256 * 600;

    const std::vector<uint8_t> plain = compressed(picture, 0, false);
    kvz::Layout layout;
    ASSERT_TRUE(kvz::walkLayout(plain, layout));
    LargeBytes green;
    ASSERT_TRUE(unmaskBlock(layout.records[1].maskedBlock, green));
    const std::vector<uint8_t> cutPlane =
        withRecord(plain, 1, std::span<const uint8_t>(green).first(green.size() * 4 / 5));

    const std::vector<uint8_t> plainDepth1 = compressed(picture, 1, false);
    ASSERT_TRUE(kvz::walkLayout(plainDepth1, layout));
    LargeBytes red;
    ASSERT_TRUE(unmaskBlock(layout.records[0].maskedBlock, red));
    IntList residuals;
    ASSERT_TRUE(decodeBlock(red, static_cast<int32_t>(pixels), residuals));
    residuals.values[pixels - 3000] += 1000;
    const std::vector<uint8_t> redOutOfRange =
        withRecord(plainDepth1, 0, encodeBlock(residuals.values).data);

    // The red out of range again, in a file whose trailer is the one the file had before: the
    // file's hash fails, and so does the pipeline, further down.
    const std::vector<uint8_t> checkedDepth1 = compressed(picture, 1, true);
    std::vector<uint8_t> changedRecord = redOutOfRange;
    changedRecord.insert(changedRecord.end(), checkedDepth1.end() - 24, checkedDepth1.end());
    const std::vector<uint8_t> checked = compressed(picture, 0, true);
    std::vector<uint8_t> wrongPixelHash = checked;
    wrongPixelHash[checked.size() - 16] ^= 0x01; // the trailer's pixel hash, after the tag

    struct Case {
        const char* name;
        std::vector<uint8_t> input;
        int64_t writeLimit;
        Failure failure;
        const char* reason; // empty: the one inspectKvz gives
    };
    const Case cases[] = {
        {"plane cut short", cutPlane, -1, Failure::DamagedFile, ""},
        {"red out of range", redOutOfRange, -1, Failure::DamagedFile, ""},
        {"record changed in a checked file", changedRecord, -1, Failure::ChecksumMismatch,
         "the file's checksum does not match"},
        {"pixel hash", wrongPixelHash, -1, Failure::ChecksumMismatch,
         "the restored pixels do not match the checksum"},
        {"disk full", checked, static_cast<int64_t>(pixels * 3 / 2), Failure::WriteFailed,
         "No space left on device"},
    };
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const Case& c : cases) {
        std::string reason = c.reason;
        if (reason.empty()) {
            KvzInfo info;
            inspectKvz(c.input, info);
            reason = info.problem;
            ASSERT_FALSE(reason.empty()) << c.name;
            Raster raster;
            EXPECT_FALSE(restore(c.input, raster, testing::onThreads(0)).ok()) << c.name;
        }
        for (const int threads : {1, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            TempDir dir;
            testing::writeBytes(dir.file("in.kvz"), c.input);
            testing::writeBytes(dir.file("out.bmp"), old);
            const std::vector<std::string> before = dir.names();
            setFileFaultsForTesting({.writeLimit = c.writeLimit, .writeLimitIsDiskFull = true});
            const EngineResult outcome =
                restoreOnThreads(dir.file("in.kvz"), dir.file("out.bmp"), threads);
            setFileFaultsForTesting({});
            EXPECT_FALSE(outcome.ok());
            EXPECT_EQ(outcome.failure, c.failure);
            EXPECT_EQ(outcome.reason.text, reason);
            EXPECT_EQ(outcome.reason.aboutOutput, c.failure == Failure::WriteFailed);
            EXPECT_EQ(testing::readBytes(dir.file("out.bmp")), old);
            EXPECT_EQ(dir.names(), before);
        }
    }
}

} // namespace
} // namespace talvex

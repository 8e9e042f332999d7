// Damaged and foreign .kvz files: restoring gives false or some picture, never reads or writes
// outside a buffer, never allocates for dimensions the file cannot back, and leaves an existing
// output untouched.
#include "common/files.h"
#include "engine/engine.h"
#include "engine_test_support.h"
#include "support/largest_allocation.h"
#include "transforms/transforms.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

using testing::KvzBuilder;
using testing::TempDir;

// A file of 6 x 5 pixels is small enough to be damaged at every single offset. The check is an
// EXPECT because ASSERT returns without a value and cannot be used in a function that returns one.
std::vector<uint8_t> validFile(int32_t depth) {
    std::vector<uint8_t> kvz = testing::compressToBytes(testing::makeNoisyRaster(6, 5, 3), depth);
    EXPECT_FALSE(kvz.empty());
    return kvz;
}

// A restore in memory on one thread.
bool restoresInMemory(std::span<const uint8_t> kvz, Raster& raster) {
    return restore(kvz, raster, testing::onThreads(1)).ok();
}

TEST(RestoreRaster, CutAtEveryLengthFails) {
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        const std::vector<uint8_t> kvz = validFile(depth);
        // Runs from the empty input up to one byte short of the whole file, so the cuts fall in
        // the header and in every record.
        for (size_t length = 0; length < kvz.size(); ++length) {
            Raster raster;
            EXPECT_FALSE(restoresInMemory(std::span(kvz).first(length), raster))
                << "depth " << depth << " cut at " << length;
        }
    }
}

TEST(RestoreRaster, FlippedByteAtEveryOffsetFailsOrGivesPictureOfHeaderSize) {
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        const std::vector<uint8_t> original = validFile(depth);
        for (size_t offset = 0; offset < original.size(); ++offset) {
            // The lowest bit, one in the middle, the top bit, and all eight at once, so that a
            // length or count changes by a little as well as by a lot.
            for (uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
                std::vector<uint8_t> kvz = original;
                kvz[offset] ^= flip;
                Raster raster;
                // Success is allowed, since a changed byte can still decode to another valid
                // picture; what must hold then is that the buffer fits the dimensions.
                if (restoresInMemory(kvz, raster)) {
                    EXPECT_EQ(raster.bytes.size(),
                              static_cast<size_t>(raster.width) * raster.height * 3);
                    // With a width of 0 the product above would be 0 and an empty buffer would
                    // match it, so the width is checked by itself.
                    EXPECT_GT(raster.width, 0);
                }
            }
        }
    }
}

TEST(RestoreRaster, HugeHeaderInTinyFileFailsWithoutLargeAllocation) {
    struct Case {
        const char* name;
        int32_t width;
        int32_t height;
    };
    // 65,535²  is above 2^31 − 1 pixels; 46,340² is just below it, but each of its records
    // would need 65,548 bytes at least.
    const Case cases[] = {{"65535 x 65535", 65535, 65535}, {"46340 x 46340", 46340, 46340}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KvzBuilder file;
        file.header(1, c.height, c.width);
        // Each record is a bare block header that claims a value for every pixel, with no coded
        // data behind it.
        for (int r = 0; r < 5; ++r) {
            // Worked out in 64 bits, as 65,535 squared is 4,294,836,225; the count is then capped
            // because the block header takes it as a 32-bit value.
            const int64_t pixels = int64_t{c.width} * c.height;
            file.rawRecord(KvzBuilder::blockHeader(
                0, static_cast<int32_t>(std::min<int64_t>(pixels, MaxPixels)), 2, 2));
        }
        // Brings the file up to 40 bytes if it is shorter. The min keeps the unsigned subtraction
        // from wrapping when it is longer already.
        file.pad(40 - std::min<size_t>(40, file.bytes().size()));
        // Reset after the file is built, so that the builder's own allocations do not count.
        testing::resetLargestAllocation();
        Raster raster;
        EXPECT_FALSE(restoresInMemory(file.bytes(), raster));
        // The colours of 46,340 x 46,340 pixels would take over 6 GB, so a limit of 1 MiB shows
        // any buffer sized from the header alone.
        EXPECT_LT(testing::largestAllocation(), size_t{1} << 20);
    }
}

// Each block builds a file with one fault and adds it to the list; the loop at the end restores
// them all. The controls are built the same way without a fault that matters, which shows that the
// builder's files can restore.
TEST(RestoreRaster, MalformedFilesFail) {
    const std::vector<int32_t> plane(6, 3); // a 3 x 2 plane
    const std::vector<int32_t> ranks(6, 0);
    const std::vector<int32_t> codes = {5};
    auto planes = [&](KvzBuilder& b) -> KvzBuilder& {
        return b.record(plane).record(plane).record(plane);
    };
    // The name also decides the outcome: a case whose name contains "control" must restore, and
    // every other must fail.
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases;
    auto add = [&](const char* name, KvzBuilder& b) { cases.push_back({name, b.bytes()}); };
    {
        KvzBuilder b;
        b.header(0, 2, 3);
        add("valid depth 0 (control)", planes(b));
    }
    // All five records are present, so the depth alone is wrong; 4 is the first value past the
    // range.
    for (uint32_t depth : {4u, 255u}) {
        KvzBuilder b;
        b.header(depth, 2, 3);
        add("depth outside 0 ... 3", planes(b).record(ranks).record(codes));
    }
    // The pairs are width first, while the builder's header takes the height first.
    for (auto [w, h] : {std::pair{0, 2}, std::pair{3, 0}, std::pair{-3, 2}, std::pair{3, -2}}) {
        KvzBuilder b;
        b.header(0, h, w);
        add("size not positive", planes(b));
    }
    {
        KvzBuilder b;
        // The second argument is the length the record states, 1,000 bytes, far more than the
        // block that follows it.
        b.header(0, 2, 3).record(plane).record(plane).rawRecord(encodeBlock(plane).data, 1000);
        add("record length past the end", b);
    }
    {
        KvzBuilder b;
        b.header(0, 2, 3).record(plane).record(plane);
        add("third record missing", b);
    }
    {
        KvzBuilder b;
        b.header(0, 2, 3).record(plane).record(std::vector<int32_t>(7, 3)).record(plane);
        add("value count differs from the pixels", b);
    }
    {
        KvzBuilder b;
        // Above depth 0 a file needs five records; this one ends after the ranks, the fourth.
        b.header(1, 2, 3);
        add("code list missing", planes(b).record(ranks));
    }
    {
        KvzBuilder b;
        b.header(1, 2, 3);
        add("code list empty", planes(b).record(ranks).record({}));
    }
    {
        KvzBuilder b;
        // Seven codes for six pixels: a picture cannot use more distinct codes than it has pixels.
        b.header(1, 2, 3);
        add("code list longer than the pixels",
            planes(b).record(ranks).record({0, 8, 9, 10, 11, 12, 13}));
    }
    {
        KvzBuilder b;
        b.header(1, 2, 3);
        // The list holds a single code, so no group has a second member and the last pixel's rank
        // of 1 points at nothing.
        add("rank outside its group", planes(b).record({0, 0, 0, 0, 0, 1}).record(codes));
    }
    {
        // A uniform 4 x 3 picture at depth 1, red >> 1 = green >> 1 = blue >> 1 = 3, and the same
        // with the green difference's residuals all 2^16: refused, though their low 16 bits are
        // those of the valid file (the check runs in the eight-at-a-time part and in the rest).
        // At depth 0 there is no range, and such planes restore.
        Raster uniform;
        ASSERT_TRUE(allocateRaster(uniform, 4, 3));
        std::fill(uniform.bytes.begin(), uniform.bytes.end(), uint8_t{6});
        CodeMarks marks;
        // The code list is derived from the picture itself, so that the control file carries the
        // list its planes call for.
        ASSERT_TRUE(markPictureCodes(uniform, 1, marks));
        IntList list;
        ASSERT_TRUE(storedCodeList(marks, list));
        // The first residual sets the value 3 and the zeros after it repeat it. Twelve values make
        // one group of eight and a rest of four, so both parts of the check run.
        std::vector<int32_t> red(12, 0);
        red[0] = 3;
        const std::vector<int32_t> zero(12, 0);
        const std::vector<int32_t> huge(12, 65536);
        KvzBuilder valid;
        valid.header(1, 3, 4).record(red).record(zero).record(zero).record(zero);
        add("uniform picture at depth 1 (control)", valid.record(list.values));
        KvzBuilder pastLimit;
        pastLimit.header(1, 3, 4).record(red).record(huge).record(zero).record(zero);
        add("residual past 2^14", pastLimit.record(list.values));
        KvzBuilder wraps;
        wraps.header(0, 3, 4).record(red).record(huge).record(zero);
        add("residual past 2^14 at depth 0 (control)", wraps);
    }
    // The values just outside each end of the range. The picture is one pixel, and the third
    // block's header states one value to match.
    for (int32_t alphabet : {1, 2049}) {
        KvzBuilder b;
        b.header(0, 1, 1).record({1}).record({1}).rawRecord(
            KvzBuilder::blockHeader(0, 1, alphabet));
        add("alphabet size outside 2 ... 2048", b);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Raster raster;
        EXPECT_EQ(restoresInMemory(c.bytes, raster),
                  std::string(c.name).find("control") != std::string::npos);
    }
}

// A restore that fails leaves an existing output as it was and no file of its own behind.
TEST(RestoreImage, FailureLeavesExistingOutputUntouched) {
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    std::vector<uint8_t> damaged = validFile(2);
    // Depth 2 ends with the code list as record 5, so removing three bytes leaves that record
    // three bytes short, as the expected reason says.
    damaged.resize(damaged.size() - 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> input; // empty: no input file
        int64_t writeLimit;
        Failure failure;
        const char* reason; // and the file it concerns
        bool aboutOutput;
    };
    // The full disk allows 20 bytes, less than the 90 colour bytes of a 6 x 5 picture, so the
    // valid file fails while its bitmap is being written.
    const Case cases[] = {
        {"missing input", {}, -1, Failure::UnreadableInput, "No such file or directory", false},
        {"damaged input", damaged, -1, Failure::DamagedFile,
         "record 5 runs 3 bytes past the end of the file", false},
        {"full disk", validFile(2), 20, Failure::WriteFailed, "No space left on device", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (!c.input.empty()) {
            testing::writeBytes(dir.file("in.kvz"), c.input);
        }
        testing::writeBytes(dir.file("out.bmp"), old);
        const std::vector<std::string> before = dir.names();
        // The limit is in force for the restore alone: the test's files are already written, and
        // it is lifted before they are read back.
        setFileFaultsForTesting({.writeLimit = c.writeLimit, .writeLimitIsDiskFull = true});
        const EngineResult result =
            restoreFile(dir.file("in.kvz").c_str(), dir.file("out.bmp").c_str());
        setFileFaultsForTesting({});
        EXPECT_FALSE(result.ok());
        EXPECT_EQ(result.failure, c.failure);
        EXPECT_EQ(result.reason.text, c.reason);
        EXPECT_EQ(result.reason.aboutOutput, c.aboutOutput);
        EXPECT_EQ(testing::readBytes(dir.file("out.bmp")), old);
        EXPECT_EQ(dir.names(), before);
    }
}

// First the input is missing, then the output's folder. The second restore has a valid input, so
// it must fail without creating the folder or leaving a file beside the input.
TEST(RestoreImage, MissingInputOrFolderCreatesNothing) {
    TempDir dir;
    EXPECT_FALSE(restoreImage(dir.file("absent.kvz").c_str(), dir.file("out.bmp").c_str()));
    EXPECT_TRUE(dir.names().empty());
    testing::writeBytes(dir.file("in.kvz"), validFile(1));
    EXPECT_FALSE(restoreImage(dir.file("in.kvz").c_str(), dir.file("no/such/out.bmp").c_str()));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"in.kvz"});
}

} // namespace
} // namespace talvex

// Damaged photographs: a crop of a real photograph compressed at every depth, then single bits
// flipped at a few hundred offsets and the file cut at a few hundred lengths, each restored
// from disk. Every restore must end within a bounded time with true or false; a false one must
// leave no output and no temporary file, a cut file must always be refused (the records fill
// the file exactly), and a true one must have written a bitmap of the picture's size.
// With the integrity trailer every such flip, and every cut that leaves the tag, must be refused.
// Native only: it runs a few thousand restores.
#include "fault_support.h"

#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/pictures.h"
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32

namespace talvex::faults {
namespace {

constexpr int32_t CropWidth = 64;
constexpr int32_t CropHeight = 48;
constexpr size_t Samples = 250; // offsets to flip and lengths to cut, per depth
constexpr double MaxSecondsPerRestore = 5.0;

// The smallest photograph, or an empty raster when the photographs are not there.
Raster photographCrop() {
    Raster photo;
    Raster crop;
    const std::string path = std::string(TALVEX_PHOTO_BMP_DIR) + "/kodim23.bmp";
    if (!readBmp(path.c_str(), photo) || photo.width < CropWidth || photo.height < CropHeight ||
        !allocateRaster(crop, CropWidth, CropHeight)) {
        return Raster{};
    }
    const int32_t left = (photo.width - CropWidth) / 2;
    const int32_t top = (photo.height - CropHeight) / 2;
    for (int32_t y = 0; y < CropHeight; ++y) {
        std::memcpy(crop.row(y), photo.row(top + y) + size_t{3} * left, crop.rowBytes());
    }
    return crop;
}

// `count` positions spread evenly over 0 … size − 1, plus every position below `head` (the
// .kvz header and the first record's length word and block header live there).
std::vector<size_t> positions(size_t size, size_t count, size_t head) {
    std::vector<size_t> result;
    for (size_t i = 0; i < head && i < size; ++i) {
        result.push_back(i);
    }
    for (size_t i = 0; i < count; ++i) {
        const size_t at = head + (size - head) * i / count;
        if (at < size && (result.empty() || at > result.back())) {
            result.push_back(at);
        }
    }
    if (result.back() != size - 1) {
        result.push_back(size - 1);
    }
    return result;
}

class DamageSweep {
public:
    explicit DamageSweep(const Raster& picture) : picture_(picture) {}

    // Restores `kvz` from a file; returns the result after checking what it left behind.
    // `failure`, when given, receives why it failed.
    bool restore(const std::vector<uint8_t>& kvz, Failure* failure = nullptr) {
        writeBytes(input_, kvz);
        const auto start = std::chrono::steady_clock::now();
        const EngineResult result =
            restoreFile(input_.c_str(), output_.c_str(), talvex::testing::onThreads(1));
        if (failure != nullptr) {
            *failure = result.failure;
        }
        const bool ok = result.ok();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, MaxSecondsPerRestore);
        if (ok) {
            Raster restored;
            EXPECT_TRUE(readBmp(output_.c_str(), restored));
            EXPECT_EQ(restored.width, picture_.width);
            EXPECT_EQ(restored.height, picture_.height);
            EXPECT_TRUE(removeFile(output_.c_str()));
        }
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"damaged.kvz"});
        return ok;
    }

private:
    const Raster& picture_;
    TempDir dir_;
    std::string input_ = dir_.file("damaged.kvz");
    std::string output_ = dir_.file("restored.bmp");
};

TEST(DamagedFileSweep, FlippedBitsAndCutsOfPhotographNeverCrashOrLeaveOutput) {
    const Raster picture = photographCrop();
    ASSERT_FALSE(picture.bytes.empty())
        << "photograph kodim23.bmp not found in " << TALVEX_PHOTO_BMP_DIR;
    DamageSweep sweep(picture);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const std::vector<uint8_t> kvz = talvex::testing::compressToBytes(picture, depth);
        ASSERT_FALSE(kvz.empty());
        ASSERT_TRUE(sweep.restore(kvz)) << "the undamaged file";

        size_t restoredAfterFlip = 0;
        for (const size_t offset : positions(kvz.size(), Samples, 9 + 4 + 12)) {
            std::vector<uint8_t> damaged = kvz;
            damaged[offset] ^= static_cast<uint8_t>(1u << (offset * 5 % 8));
            restoredAfterFlip += sweep.restore(damaged) ? 1 : 0;
            if (::testing::Test::HasFailure()) {
                FAIL() << "after flipping a bit at offset " << offset;
            }
        }
        for (const size_t length : positions(kvz.size(), Samples, 16)) {
            const std::vector<uint8_t> cut(kvz.begin(),
                                           kvz.begin() + static_cast<ptrdiff_t>(length));
            EXPECT_FALSE(sweep.restore(cut)) << "cut at " << length;
            if (::testing::Test::HasFailure()) {
                FAIL() << "after cutting at " << length;
            }
        }
        std::printf("depth %d: %zu bytes, %zu flipped files restored to some picture\n", depth,
                    kvz.size(), restoredAfterFlip);
    }
}

TEST(DamagedFileSweep, FlippedBitsAndCutTrailersOfCheckedPhotographAreRefused) {
    const Raster picture = photographCrop();
    if (picture.bytes.empty()) {
        GTEST_SKIP() << "photograph kodim23.bmp not found in " << TALVEX_PHOTO_BMP_DIR;
    }
    DamageSweep sweep(picture);
    std::mt19937 random(23);
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        SCOPED_TRACE("depth " + std::to_string(depth));
        const std::vector<uint8_t> kvz =
            talvex::testing::compressToBytes(picture, depth, talvex::testing::withCheck());
        ASSERT_FALSE(kvz.empty());
        ASSERT_TRUE(sweep.restore(kvz)) << "the undamaged file";

        // The sampled offsets and the whole trailer, one bit each, chosen at random.
        std::vector<size_t> offsets = positions(kvz.size(), Samples, 9 + 4 + 12);
        for (size_t at = kvz.size() - 24; at < kvz.size(); ++at) {
            offsets.push_back(at);
        }
        for (const size_t offset : offsets) {
            std::vector<uint8_t> damaged = kvz;
            const int bit = static_cast<int>(random() % 8);
            damaged[offset] ^= static_cast<uint8_t>(1u << bit);
            Failure failure = Failure::None;
            EXPECT_FALSE(sweep.restore(damaged, &failure));
            EXPECT_EQ(failure, Failure::ChecksumMismatch);
            if (::testing::Test::HasFailure()) {
                FAIL() << "after flipping bit " << bit << " at offset " << offset;
            }
        }
        // A trailer cut short, its tag still whole.
        for (size_t left = 8; left < 24; ++left) {
            const std::vector<uint8_t> cut(kvz.begin(),
                                           kvz.end() - static_cast<ptrdiff_t>(24 - left));
            Failure failure = Failure::None;
            EXPECT_FALSE(sweep.restore(cut, &failure)) << left << " bytes of the trailer left";
            EXPECT_EQ(failure, Failure::ChecksumMismatch);
        }
    }
}

} // namespace
} // namespace talvex::faults

#endif

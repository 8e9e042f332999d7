// Damaged photographs: a crop of a real photograph compressed at every depth, then single bits
// flipped at a few hundred offsets and the file cut at a few hundred lengths, each restored
// from disk. Every restore must end within a bounded time with true or false; a false one must
// leave no output and no temporary file, a cut file must always be refused (the records fill
// the file exactly), and a true one must have written a bitmap of the picture's size.
// Native only: it runs a couple of thousand restores.
#include "fault_support.h"

#include "bitmap/bitmap.h"
#include "common/pictures.h"
#include "common/files.h"
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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
    bool restore(const std::vector<uint8_t>& kvz) {
        writeBytes(input_, kvz);
        const auto start = std::chrono::steady_clock::now();
        EngineOptions options;
        options.threads = 1;
        const bool ok = restoreImage(input_.c_str(), output_.c_str(), options);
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
        std::vector<uint8_t> kvz;
        int64_t lowBitBytes = 0;
        ASSERT_TRUE(compressRaster(picture, depth, kvz, lowBitBytes));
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

} // namespace
} // namespace talvex::faults

#endif

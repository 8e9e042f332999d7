// Damaged ends of checked files: a photograph compressed with the original file's section, then
// its last bytes zeroed (every count up to 4096), the file cut short (every length over the same
// tail, the lost last sector among them) and random bursts over the records' end and the section.
// Whatever follows the records must be one whole check, so every such file is refused, and a
// refused restore hands out nothing; the one that restores is the file its damage left as it was,
// which gives the very bitmap file back. The file cut exactly where its records end is a file of
// the plain layout: it restores, unchecked, to the right pixels in the standard form.
// Native and sanitize only: tens of thousands of restores, too slow under Wine.
#include "fault_support.h"

#include "bitmap/bitmap.h"
#include "common/pictures.h"
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32

namespace talvex::faults {
namespace {

constexpr size_t TailBytes = 4096; // the last bytes zeroed and cut, one count at a time
constexpr size_t SectorBytes = 512;
constexpr size_t BurstWindowBefore = 256; // how far before the records' end a burst may start
constexpr size_t LongestBurst = 48;

// A bitmap file and the picture it holds.
struct Photograph {
    std::vector<uint8_t> file;
    Raster pixels;
};

std::string photographPath() {
    return std::string(TALVEX_PHOTO_BMP_DIR) + "/kodim23.bmp";
}

Photograph wholePhotograph() {
    Photograph photo;
    photo.file = readBytes(photographPath());
    if (!photo.file.empty() && !readBmpFromBytes(photo.file, photo.pixels)) {
        photo.file.clear();
    }
    return photo;
}

// A 63 × 48 crop from the middle of the photograph, in a file whose rows' three pad bytes are
// not zero and which has bytes after its pixels: the section keeps both, so a restore that fell
// back to the standard form would not give this file back. Empty when the photograph is absent.
Photograph photographCrop() {
    constexpr int32_t Width = 63;
    constexpr int32_t Height = 48;
    const Photograph whole = wholePhotograph();
    Raster crop;
    if (whole.file.empty() || whole.pixels.width < Width || whole.pixels.height < Height ||
        !allocateRaster(crop, Width, Height)) {
        return Photograph{};
    }
    const int32_t left = (whole.pixels.width - Width) / 2;
    const int32_t top = (whole.pixels.height - Height) / 2;
    for (int32_t y = 0; y < Height; ++y) {
        std::memcpy(crop.row(y), whole.pixels.row(top + y) + size_t{3} * left, crop.rowBytes());
    }
    Photograph photo;
    photo.file = bmpFile(crop);
    const size_t stride = bmpStride(Width);
    for (size_t row = 0; row < Height; ++row) {
        for (size_t pad = crop.rowBytes(); pad < stride; ++pad) {
            photo.file[BmpHeaderBytes + row * stride + pad] = static_cast<uint8_t>(row * 7 + pad);
        }
    }
    for (int i = 0; i < 300; ++i) {
        photo.file.push_back(static_cast<uint8_t>(0xA5 ^ i));
    }
    const auto size = static_cast<uint32_t>(photo.file.size());
    for (int i = 0; i < 4; ++i) {
        photo.file[2 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    if (!readBmpFromBytes(photo.file, photo.pixels)) {
        return Photograph{};
    }
    return photo;
}

// One damage to a file's end.
enum class Kind { Zeroed, Cut, Burst };
struct Damage {
    Kind kind;
    size_t offset; // where the bytes zeroed, the burst or what the cut removed begin
    size_t length; // bytes zeroed or changed (a cut removes the rest of the file)
};

std::string describe(const Damage& damage, size_t fileBytes, size_t recordsEnd) {
    const char* kind = damage.kind == Kind::Zeroed ? "zeroed"
                       : damage.kind == Kind::Cut  ? "cut"
                                                   : "burst";
    return std::string(kind) + " at offset " + std::to_string(damage.offset) + ", " +
           std::to_string(damage.length) + " bytes (file " + std::to_string(fileBytes) +
           " bytes, records end at " + std::to_string(recordsEnd) + ")";
}

// Every damage of the sweep, in the order it runs. `tail` bounds the counts of bytes zeroed and
// cut; the bursts start anywhere from BurstWindowBefore bytes before the records' end.
std::vector<Damage> tailDamages(size_t fileBytes, size_t recordsEnd, size_t tail, int bursts,
                                std::mt19937& random) {
    std::vector<Damage> damages;
    const size_t last = std::min(tail, fileBytes);
    for (size_t count = 1; count <= last; ++count) {
        damages.push_back({Kind::Zeroed, fileBytes - count, count});
        damages.push_back({Kind::Cut, fileBytes - count, count});
    }
    // The last sector lost: the file ends at the sector boundary below its size. (Zeroed in
    // place, it is among the counts above.)
    const size_t sector = (fileBytes - 1) / SectorBytes * SectorBytes;
    damages.push_back({Kind::Cut, sector, fileBytes - sector});
    const size_t windowStart = recordsEnd - std::min(recordsEnd, BurstWindowBefore);
    for (int i = 0; i < bursts; ++i) {
        const size_t offset = windowStart + random() % (fileBytes - windowStart);
        const size_t length = std::min<size_t>(1 + random() % LongestBurst, fileBytes - offset);
        damages.push_back({Kind::Burst, offset, length});
    }
    return damages;
}

std::vector<uint8_t> damaged(const std::vector<uint8_t>& kvz, const Damage& damage,
                             std::mt19937& random) {
    std::vector<uint8_t> bytes = kvz;
    switch (damage.kind) {
    case Kind::Zeroed:
        std::fill_n(bytes.begin() + static_cast<ptrdiff_t>(damage.offset), damage.length, 0);
        break;
    case Kind::Cut:
        bytes.resize(damage.offset);
        break;
    case Kind::Burst:
        for (size_t i = 0; i < damage.length; ++i) {
            bytes[damage.offset + i] = static_cast<uint8_t>(random());
        }
        break;
    }
    return bytes;
}

// Restores damaged copies of one compressed photograph and judges each.
class TailSweep {
public:
    TailSweep(const Photograph& photo, std::vector<uint8_t> kvz, size_t recordsEnd, int threads)
        : photo_(photo), kvz_(std::move(kvz)), recordsEnd_(recordsEnd), threads_(threads) {
        EXPECT_TRUE(writeBmpTo(
            [this](std::span<const uint8_t> bytes) {
                standardForm_.insert(standardForm_.end(), bytes.begin(), bytes.end());
                return true;
            },
            photo_.pixels, photo_.pixels.width, photo_.pixels.height));
    }

    // Restores `bytes` from memory; false (after a failed expectation) when the outcome is not
    // the one the bytes call for. A file that restores to anything but its bitmap counts as
    // a wrong restore.
    bool fromMemory(const std::vector<uint8_t>& bytes, const std::string& what) {
        std::vector<uint8_t> out;
        const ByteSink sink = [&out](std::span<const uint8_t> part) {
            out.insert(out.end(), part.begin(), part.end());
            return true;
        };
        EngineOptions options;
        options.threads = threads_;
        const EngineResult result = restore(bytes, &sink, options);
        return judge(bytes, result, out, true, what);
    }

    // The same through files: a refused file leaves nothing beside the input.
    bool fromFile(const std::vector<uint8_t>& bytes, const std::string& what) {
        writeBytes(input_, bytes);
        EngineOptions options;
        options.threads = threads_;
        const EngineResult result = restoreFile(input_.c_str(), output_.c_str(), options);
        const std::vector<uint8_t> out = result.ok() ? readBytes(output_) : std::vector<uint8_t>{};
        if (result.ok()) {
            EXPECT_TRUE(removeFile(output_.c_str()));
        }
        EXPECT_EQ(dir_.names(), std::vector<std::string>{"damaged.kvz"}) << what;
        return judge(bytes, result, out, false, what);
    }

    int wrongRestores() const { return wrong_; }
    int restores() const { return restores_; }

private:
    bool judge(const std::vector<uint8_t>& bytes, const EngineResult& result,
               const std::vector<uint8_t>& out, bool inMemory, const std::string& what) {
        const bool whole = bytes == kvz_;
        const bool plain =
            bytes.size() == recordsEnd_ && std::equal(bytes.begin(), bytes.end(), kvz_.begin());
        const Failure failure = result.failure;
        if (!result.ok()) {
            EXPECT_FALSE(whole || plain) << "refused: " << what << " (" << failureName(failure)
                                         << ": " << result.reason.text << ")";
            EXPECT_TRUE(failure == Failure::DamagedFile || failure == Failure::ChecksumMismatch ||
                        failure == Failure::NotKvz)
                << failureName(failure) << ": " << what;
            if (inMemory) {
                EXPECT_TRUE(out.empty()) << "a refused file handed out bytes: " << what;
            }
            return !whole && !plain;
        }
        ++restores_;
        Raster pixels;
        const bool rightPixels =
            readBmpFromBytes(out, pixels) && pixels.width == photo_.pixels.width &&
            pixels.height == photo_.pixels.height && pixels.bytes == photo_.pixels.bytes;
        const bool rightFile = out == (plain ? standardForm_ : photo_.file);
        if (!(whole || plain) || !rightPixels || !rightFile) {
            // The first few are told; the count says how many there were.
            if (++wrong_ <= 10) {
                ADD_FAILURE() << "restored to " << (rightPixels ? "the right" : "wrong")
                              << " pixels and " << (rightFile ? "the right" : "a wrong")
                              << " file after " << what;
            }
            return false;
        }
        EXPECT_EQ(result.check, plain ? Check::Absent : Check::Holds) << what;
        EXPECT_EQ(result.original, !plain) << what;
        return true;
    }

    const Photograph& photo_;
    const std::vector<uint8_t> kvz_;
    const size_t recordsEnd_;
    const int threads_;
    std::vector<uint8_t> standardForm_;
    int wrong_ = 0;
    int restores_ = 0;
    TempDir dir_;
    std::string input_ = dir_.file("damaged.kvz");
    std::string output_ = dir_.file("restored.bmp");
};

// Where the records of a file end: just past the last record, as inspection finds them.
size_t recordsEndOf(const std::vector<uint8_t>& kvz) {
    KvzInfo info;
    inspectKvz(kvz, info);
    EXPECT_TRUE(info.consistent && info.keepsOriginal && info.check == Check::Holds)
        << info.problem;
    if (info.records.empty()) {
        return 0;
    }
    const KvzRecordInfo& last = info.records.back();
    return static_cast<size_t>(last.offset + last.storedBytes);
}

struct SweepCase {
    const char* name;
    Photograph (*photograph)();
    std::vector<int32_t> depths;
    size_t tail;
    int bursts;
    int threads;
    size_t throughFiles; // damages restored through files as well, spread over the sweep
};

void sweep(const SweepCase& sweepCase) {
    const Photograph photo = sweepCase.photograph();
    if (photo.file.empty()) {
        GTEST_SKIP() << "photograph kodim23.bmp not found in " << TALVEX_PHOTO_BMP_DIR;
    }
    std::mt19937 random(2323);
    for (const int32_t depth : sweepCase.depths) {
        SCOPED_TRACE(std::string(sweepCase.name) + ", depth " + std::to_string(depth));
        std::vector<uint8_t> kvz;
        const ByteSink keep = [&kvz](std::span<const uint8_t> bytes) {
            kvz.insert(kvz.end(), bytes.begin(), bytes.end());
            return true;
        };
        EngineOptions compressOptions;
        compressOptions.threads = sweepCase.threads;
        ASSERT_TRUE(
            compress(photo.file, DepthChoice{DepthRule::Fixed, depth}, keep, compressOptions).ok());
        const size_t recordsEnd = recordsEndOf(kvz);
        ASSERT_GT(recordsEnd, size_t{0});
        ASSERT_LT(recordsEnd, kvz.size());

        TailSweep tails(photo, kvz, recordsEnd, sweepCase.threads);
        ASSERT_TRUE(tails.fromMemory(kvz, "nothing"));
        ASSERT_TRUE(tails.fromFile(kvz, "nothing"));
        const std::vector<uint8_t> plain(kvz.begin(),
                                         kvz.begin() + static_cast<ptrdiff_t>(recordsEnd));
        ASSERT_TRUE(tails.fromMemory(plain, "cut where the records end"));
        ASSERT_TRUE(tails.fromFile(plain, "cut where the records end"));

        const std::vector<Damage> damages =
            tailDamages(kvz.size(), recordsEnd, sweepCase.tail, sweepCase.bursts, random);
        const size_t fileStep = damages.size() / sweepCase.throughFiles;
        for (size_t i = 0; i < damages.size(); ++i) {
            const std::vector<uint8_t> bytes = damaged(kvz, damages[i], random);
            const std::string what = describe(damages[i], kvz.size(), recordsEnd);
            tails.fromMemory(bytes, what);
            if (i % fileStep == 0) {
                tails.fromFile(bytes, what + ", through files");
            }
        }
        EXPECT_EQ(tails.wrongRestores(), 0);
        std::printf("%s, depth %d: %zu bytes (section %zu), %zu damages, %d restored\n",
                    sweepCase.name, depth, kvz.size(), kvz.size() - recordsEnd, damages.size(),
                    tails.restores());
    }
}

TEST(TailDamageSweep, CropOfPhotographIsNeverRestoredWrongAtAnyDepth) {
    // Every count of the last 4096 bytes: the whole of this small file's records too.
    sweep({"crop", photographCrop, {0, 1, 2, 3}, TailBytes, 200, 1, 16});
}

TEST(TailDamageSweep, WholePhotographIsNeverRestoredWrong) {
    // Depth 0 and depth 3, one file of three records and one of five (depths 1 and 2 lay out
    // their records as 3 does, and the crop sweeps them all): every depth took 11 s here
    // natively and a minute under the sanitizers, this keeps half of that.
    sweep({"photograph", wholePhotograph, {0, 3}, TailBytes, 200, 1, 8});
}

} // namespace
} // namespace talvex::faults

#endif

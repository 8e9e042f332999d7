// The depth an automatic compress uses, estimated from a sample of the picture: strips of its
// rows coded at each depth from 0 upwards until a depth gains nothing over the one below.
#include "engine/depth_choice.h"

#include "engine/kvz_layout.h"
#include "engine/picture_source.h"
#include "engine/record_coding.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <new>
#include <span>
#include <vector>

namespace talvex {

namespace {

// The depth estimate's sample: strips of rows spread evenly down the picture, each coded as
// part of one small picture at every depth tried. Sixteen strips holding 1/32 of the rows choose as
// the whole files would on the photographs measured, at a few per cent of a compress; every strip
// has at least two rows, so that its prediction sees a row above.
constexpr int32_t SampleStrips = 16;
constexpr int32_t SampleShare = 32;
constexpr int32_t MinStripRows = 2;
// Samples of fewer pixels are coded on one thread.
constexpr size_t MinSharedSamplePixels = size_t{1} << 16;
// The most pixels a sample holds: coding it takes some 50 bytes a pixel, so that a sample of a
// larger picture is narrowed to the middle columns and the estimate's memory stays that of a
// megapixel whatever the picture's size.
constexpr int64_t MaxSamplePixels = int64_t{1} << 20;

// The rows of the sample, copied out of the picture; the picture's raster itself when the strips
// would cover it. In a picture too short for its strips to be a small part of it, they are
// narrowed to the middle columns, so that the sample never holds more than a sixteenth of a large
// picture, nor more than MaxSamplePixels. Only the strips' rows are read from a bitmap.
bool sampleRows(const PictureSource& picture, Raster& sample, bool& whole) {
    const int32_t height = picture.height();
    const int32_t width = picture.width();
    const int32_t stripRows = std::max(MinStripRows, height / (SampleShare * SampleStrips));
    const bool allRows = int64_t{stripRows} * SampleStrips >= height;
    const int32_t rows = allRows ? height : stripRows * SampleStrips;
    const int64_t limit = std::max<int64_t>(
        MinSharedSamplePixels, std::min(int64_t{width} * height / 16, MaxSamplePixels));
    // At least two columns, so that prediction sees a west neighbour, where the picture has them.
    const auto columns =
        static_cast<int32_t>(std::min<int64_t>(width, std::max<int64_t>(limit / rows, 2)));
    whole = allRows && columns == width && picture.raster() != nullptr;
    if (whole) {
        return true;
    }
    if (!allocateRaster(sample, columns, rows)) {
        return false;
    }
    const size_t left = static_cast<size_t>(width - columns) / 2 * 3;
    const int32_t strips = allRows ? 1 : SampleStrips;
    const int32_t perStrip = allRows ? rows : stripRows;
    std::vector<uint8_t> strip(static_cast<size_t>(perStrip) * static_cast<size_t>(width) * 3);
    for (int32_t s = 0; s < strips; ++s) {
        int32_t from = 0;
        if (!allRows) {
            // Strip s is centred on the middle of the s-th sixteenth of the rows.
            const int64_t centre = int64_t{height} * (2 * s + 1) / (2 * SampleStrips);
            from = static_cast<int32_t>(
                std::clamp<int64_t>(centre - stripRows / 2, 0, height - stripRows));
        }
        if (!picture.read(from, from + perStrip, strip)) {
            return false;
        }
        for (int32_t y = 0; y < perStrip; ++y) {
            std::copy_n(strip.data() + static_cast<size_t>(y) * static_cast<size_t>(width) * 3 +
                            left,
                        sample.rowBytes(), sample.row(s * perStrip + y));
        }
    }
    return true;
}

// The estimate's arrays, carved out of one large block that goes back to the system as soon as
// the estimate is over: were they allocated one by one, the allocator would keep much of their
// memory for the threads that used them while the compress after the estimate runs. Untouched
// parts of the block cost nothing.
class SampleScratch {
public:
    // Room for every array of the estimate of a sample of `pixels` pixels: the codes (the keys
    // sorted twice, each pixel's position, the distinct codes) and every depth's three planes of
    // residuals, ranks and code list.
    explicit SampleScratch(size_t pixels)
        : words_(2 * wordsFor<uint64_t>(pixels) + 2 * wordsFor<uint32_t>(pixels) +
                 (MaxDepth + 1) *
                     (HighPlanes * wordsFor<int16_t>(pixels) + 2 * wordsFor<int32_t>(pixels))),
          block_(std::max(words_, MinimumWords)) {}

    // The next `count` values of type T.
    template <typename T> std::span<T> take(size_t count) {
        static_assert(alignof(T) <= alignof(uint64_t) && std::is_trivial_v<T>);
        const size_t words = wordsFor<T>(count);
        if (words > words_ - used_) {
            throw std::bad_alloc();
        }
        T* first = reinterpret_cast<T*>(block_.cells().data() + used_);
        used_ += words;
        return {first, count};
    }

private:
    template <typename T> static size_t wordsFor(size_t count) {
        return (count * sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    }

    // A block of 2 MiB is mapped on its own and returned when released (common/large_blocks.h).
    static constexpr size_t MinimumWords = (size_t{2} << 20) / sizeof(uint64_t);
    size_t words_;
    size_t used_ = 0;
    LargeArray<uint64_t> block_;
};

// The sample's colour codes, as the low-bit split orders them (transforms.h): the distinct codes
// ascending, and for each pixel the position of its code among them. Found by sorting the
// sample's own codes, so that no table of every possible code is made for a small sample.
struct SampleCodes {
    std::span<uint32_t> distinct; // the first `distinctCount` are the codes
    size_t distinctCount = 0;
    std::span<uint32_t> position;
};

void findSampleCodes(const Raster& sample, std::span<uint64_t> keys, std::span<uint64_t> sorted,
                     SampleCodes& codes) {
    const size_t count = codes.position.size();
    // Each pixel's 24-bit code above its position, sorted by the code a byte at a time.
    const uint8_t* pixel = sample.bytes.data();
    for (size_t i = 0; i < count; ++i, pixel += 3) {
        keys[i] = (uint64_t{colourCode(pixel)} << 32) | i;
    }
    for (int shift = 32; shift < 56; shift += 8) {
        std::array<size_t, 257> starts{};
        for (const uint64_t key : keys) {
            ++starts[((key >> shift) & 0xFF) + 1];
        }
        for (size_t b = 1; b < starts.size(); ++b) {
            starts[b] += starts[b - 1];
        }
        for (const uint64_t key : keys) {
            sorted[starts[(key >> shift) & 0xFF]++] = key;
        }
        std::swap(keys, sorted);
    }
    size_t distinct = 0;
    for (const uint64_t key : keys) {
        const auto code = static_cast<uint32_t>(key >> 32);
        if (distinct == 0 || codes.distinct[distinct - 1] != code) {
            codes.distinct[distinct++] = code;
        }
        codes.position[static_cast<uint32_t>(key)] = static_cast<uint32_t>(distinct - 1);
    }
    codes.distinctCount = distinct;
}

// The bytes of a record of `values`, as encodeBlock codes it.
int64_t blockRecordBytes(const CodedBlock& block) {
    if (block.data.empty()) {
        throw std::bad_alloc();
    }
    return recordBytes(block);
}

// The records of the sample at one depth, coded as a compress would code the sample as a
// picture, keeping only their sizes.
struct SampleCoding {
    int32_t depth = 0;
    HighPlaneSpans residuals;
    std::array<ValueRange, HighPlanes> ranges;
    std::array<int64_t, kvz::MaxRecords> bytes{};
};

// Every record's size at each depth of `depths`, coded side by side by `run`; `codes` are found
// too when not yet found. The arrays come from `scratch`.
bool codeSample(const Raster& sample, SampleScratch& scratch, SampleCodes& codes,
                std::span<const int32_t> depths, const std::function<bool(const Tasks&)>& run,
                std::array<int64_t, MaxDepth + 1>& totals) {
    const size_t count = static_cast<size_t>(sample.width) * static_cast<size_t>(sample.height);
    std::vector<SampleCoding> codings(depths.size());
    Tasks first;
    if (codes.position.empty()) {
        const std::span<uint64_t> keys = scratch.take<uint64_t>(count);
        const std::span<uint64_t> sorted = scratch.take<uint64_t>(count);
        codes.position = scratch.take<uint32_t>(count);
        codes.distinct = scratch.take<uint32_t>(count);
        first.emplace_back([&sample, keys, sorted, &codes] {
            findSampleCodes(sample, keys, sorted, codes);
            return true;
        });
    }
    for (size_t k = 0; k < depths.size(); ++k) {
        SampleCoding& coding = codings[k];
        coding.depth = depths[k];
        for (std::span<int16_t>& plane : coding.residuals) {
            plane = scratch.take<int16_t>(count);
        }
        first.emplace_back([&sample, &coding] {
            deriveResidualRows(sample, coding.depth, 0, sample.height, coding.residuals,
                               coding.ranges);
            return true;
        });
    }
    if (!run(first)) {
        return false;
    }
    Tasks second;
    for (SampleCoding& coding : codings) {
        const int32_t depth = coding.depth;
        if (depth > 0) {
            const std::span<int32_t> ranks = scratch.take<int32_t>(count);
            const std::span<int32_t> list = scratch.take<int32_t>(codes.distinctCount);
            second.emplace_back([&codes, &coding, ranks, list, depth] {
                splitKnownCodes(codes.distinct.first(codes.distinctCount), codes.position, depth,
                                ranks, list);
                coding.bytes[kvz::indexOf(kvz::Record::Ranks)] =
                    blockRecordBytes(encodeBlock(ranks));
                coding.bytes[kvz::indexOf(kvz::Record::CodeList)] =
                    blockRecordBytes(encodeBlock(list));
                return true;
            });
        }
        for (int p = 0; p < HighPlanes; ++p) {
            second.emplace_back([&coding, p] {
                coding.bytes[kvz::indexOf(kvz::planeRecord(p))] = blockRecordBytes(encodeBlock(
                    coding.residuals[p], coding.ranges[p].lowest, coding.ranges[p].highest));
                return true;
            });
        }
    }
    if (!run(second)) {
        return false;
    }
    for (const SampleCoding& coding : codings) {
        int64_t total = 0;
        for (const int64_t bytes : coding.bytes) {
            total += bytes;
        }
        totals[static_cast<size_t>(coding.depth)] = total;
    }
    return true;
}

} // namespace

// The depth whose records of the sample are smallest. The depths are tried
// upwards and the search stops at the first depth whose sample is no smaller than the one below
// it: a photograph's sample shrinks to one smallest depth and grows past it, so the depths above
// the first that gains nothing are not worth their time. With helper threads the first
// three depths are coded at once, the fourth only when the third still gained; the depth chosen is
// the same either way, as every sample's bytes are the same on every pool.
bool chooseDepthOn(const PictureSource& picture, TaskPool& pool, int32_t& depth) {
    Raster copied;
    bool whole = false;
    if (!sampleRows(picture, copied, whole)) {
        return false;
    }
    const Raster& sample = whole ? *picture.raster() : copied;
    std::array<int64_t, MaxDepth + 1> bytes{};
    SampleScratch scratch(static_cast<size_t>(sample.width) * static_cast<size_t>(sample.height));
    SampleCodes codes;
    // A small sample is coded on the calling thread alone: handing its few milliseconds of work
    // to helpers costs more in waking them than it saves.
    const size_t samplePixels =
        static_cast<size_t>(sample.width) * static_cast<size_t>(sample.height);
    const bool ahead = pool.threads() > 1 && samplePixels >= MinSharedSamplePixels;
    const std::function<bool(const Tasks&)> run = [&](const Tasks& tasks) {
        if (ahead) {
            return pool.run(tasks);
        }
        bool done = true;
        for (const auto& task : tasks) {
            done = task() && done;
        }
        return done;
    };
    int32_t coded = -1; // the highest depth whose sample is coded
    depth = MinDepth;
    for (int32_t d = MinDepth; d <= MaxDepth; ++d) {
        if (d > coded) {
            const int32_t last = std::min(MaxDepth, ahead && d == MinDepth ? d + 2 : d);
            std::vector<int32_t> depths;
            for (int32_t k = d; k <= last; ++k) {
                depths.push_back(k);
            }
            if (!codeSample(sample, scratch, codes, depths, run, bytes)) {
                return false;
            }
            coded = last;
        }
        if (d > MinDepth && bytes[static_cast<size_t>(d)] >= bytes[static_cast<size_t>(d - 1)]) {
            break;
        }
        depth = d;
    }
    return true;
}

bool chooseDepth(const Raster& raster, int32_t& depth, int threads) {
    if (!validPicture(raster)) {
        return false;
    }
    try {
        TaskPool pool(threadCount(threads, 1, 1, int64_t{raster.width} * raster.height));
        const PictureSource picture(raster);
        return chooseDepthOn(picture, pool, depth);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace talvex

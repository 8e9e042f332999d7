// The compress operation: a picture becomes the .kvz header, three predicted high-order plane
// records and, at depth 1–3, the rank plane and code list of the low-bit split. The records are
// coded concurrently, each into a block of its own, and written in file order.
//
// Memory is staged: no plane is held at 4 bytes per value. The three planes' residuals are
// derived from the picture in one pass, at 2 bytes per pixel each, and each is released once
// coded; the ranks come straight from the picture's code marks (2.5 MiB). Besides the picture
// only those residuals, the coded blocks and the code list are held.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "engine/task_runner.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

namespace {

// The smallest and largest residual of a plane, or of the part of it one task derived.
struct ResidualRange {
    int16_t lowest = std::numeric_limits<int16_t>::max();
    int16_t highest = std::numeric_limits<int16_t>::min();
};

using PlaneRows = std::array<std::vector<int16_t>, kvz::HighPlaneRecords>;

#if defined(__SSE2__)
// One round of separating 16 pixels' bytes, 48 of them in x, y, z: each output interleaves the
// low halves of two input halves. Four rounds leave the bytes at offsets 0, 3, 6, … in x, those
// at 1, 4, 7, … in y and those at 2, 5, 8, … in z: blue, green and red.
inline void separateRound(__m128i& x, __m128i& y, __m128i& z) {
    const __m128i a = _mm_unpacklo_epi8(x, _mm_unpackhi_epi64(y, y));
    const __m128i b = _mm_unpacklo_epi8(_mm_unpackhi_epi64(x, x), z);
    const __m128i c = _mm_unpacklo_epi8(y, _mm_unpackhi_epi64(z, z));
    x = a;
    y = b;
    z = c;
}
#endif

// Row y of the three high-order planes: R >> d, (G >> d) − (R >> d), (B >> d) − (R >> d), from
// one pass over the row's pixels, sixteen at a time with SSE2. The depth is a constant of each
// instance.
template <int Depth> void highPlaneRows(const Raster& raster, int32_t y, PlaneRows& rows) {
    const uint8_t* pixel = raster.row(y);
    const size_t width = static_cast<size_t>(raster.width);
    int16_t* red = rows[0].data();
    int16_t* green = rows[1].data();
    int16_t* blue = rows[2].data();
    size_t x = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= width; x += 16, pixel += 48) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel));
        __m128i g = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 16));
        __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixel + 32));
        for (int round = 0; round < 4; ++round) {
            separateRound(b, g, r);
        }
        for (int half = 0; half < 2; ++half) {
            auto widen = [&](__m128i v) {
                return _mm_srli_epi16(
                    half == 0 ? _mm_unpacklo_epi8(v, zero) : _mm_unpackhi_epi8(v, zero), Depth);
            };
            const __m128i r16 = widen(r);
            const size_t at = x + 8 * static_cast<size_t>(half);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(red + at), r16);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(green + at), _mm_sub_epi16(widen(g), r16));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(blue + at), _mm_sub_epi16(widen(b), r16));
        }
    }
#endif
    for (; x < width; ++x, pixel += 3) {
        const int r = pixel[2] >> Depth;
        red[x] = static_cast<int16_t>(r);
        green[x] = static_cast<int16_t>((pixel[1] >> Depth) - r);
        blue[x] = static_cast<int16_t>((pixel[0] >> Depth) - r);
    }
}

// Rows first … last − 1 of the three planes' residuals, and the range they cover. Values lie in
// −255 … 255, residuals in −510 … 510: 16 bits hold both. Planes of fewer than two rows or
// columns are stored unpredicted.
template <int Depth>
void deriveResidualBand(const Raster& raster, int32_t first, int32_t last,
                        const std::array<std::span<int16_t>, kvz::HighPlaneRecords>& planes,
                        std::array<ResidualRange, kvz::HighPlaneRecords>& ranges) {
    const auto width = static_cast<size_t>(raster.width);
    const bool predicted = raster.width >= 2 && raster.height >= 2;
    PlaneRows above;
    PlaneRows values;
    for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
        above[k].resize(width);
        values[k].resize(width);
    }
    if (predicted && first > 0) {
        highPlaneRows<Depth>(raster, first - 1, above);
    }
    for (int32_t y = first; y < last; ++y) {
        highPlaneRows<Depth>(raster, y, values);
        for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
            const std::span<int16_t> out = planes[k].subspan(static_cast<size_t>(y) * width, width);
            ResidualRange& range = ranges[k];
            if (predicted) {
                predictRow(y == 0 ? std::span<const int16_t>{} : std::span<const int16_t>(above[k]),
                           values[k], out, range.lowest, range.highest);
                continue;
            }
            std::copy(values[k].begin(), values[k].end(), out.begin());
            for (const int16_t v : out) {
                range.lowest = std::min(range.lowest, v);
                range.highest = std::max(range.highest, v);
            }
        }
        std::swap(above, values);
    }
}

void deriveResiduals(const Raster& raster, int32_t depth, int32_t first, int32_t last,
                     const std::array<std::span<int16_t>, kvz::HighPlaneRecords>& planes,
                     std::array<ResidualRange, kvz::HighPlaneRecords>& ranges) {
    switch (depth) {
    case 0:
        return deriveResidualBand<0>(raster, first, last, planes, ranges);
    case 1:
        return deriveResidualBand<1>(raster, first, last, planes, ranges);
    case 2:
        return deriveResidualBand<2>(raster, first, last, planes, ranges);
    default:
        return deriveResidualBand<3>(raster, first, last, planes, ranges);
    }
}

// A record's block, masked in place: every byte through maskByte. Empty when memory ran out.
void maskBlock(CodedBlock& block) {
    for (uint8_t& byte : block.data) {
        byte = maskByte(byte);
    }
}

// Record 4: the ranks, from 0 (every group's lowest code) to the largest group's size − 1.
bool codeRanks(const Raster& raster, const CodeMarks& marks, CodedBlock& block) {
    block = encodeBlockFrom(
        raster.width * raster.height, 0, marks.largestRank,
        [&](size_t first, std::span<int32_t> chunk) { pictureRanks(marks, raster, first, chunk); });
    maskBlock(block);
    return !block.data.empty();
}

bool codeList(const CodeMarks& marks, CodedBlock& block) {
    IntList list;
    if (!storedCodeList(marks, list)) {
        return false;
    }
    block = encodeBlock(list.values);
    maskBlock(block);
    return !block.data.empty();
}

bool validRaster(const Raster& raster) {
    if (raster.width <= 0 || raster.height <= 0 || raster.height > MaxPixels / raster.width) {
        return false;
    }
    return raster.bytes.size() == static_cast<size_t>(raster.width) * raster.height * 3;
}

using RecordBlocks = std::array<CodedBlock, kvz::MaxRecords>;

// Bands of at least this many rows are what the residuals are shared out in among tasks.
constexpr int32_t MinBandRows = 64;
constexpr int32_t BandsPerThread = 4;

// Codes the records of `raster` concurrently into `blocks`, masked and in file order. First the
// three planes' residuals are derived in bands of rows, one task each, beside the picture's code
// marks at depth 1–3; then each record is coded by a task of its own, the planes from their
// residuals, and each plane's residuals are released once coded. The bytes do not depend on the
// pool's threads: every record is coded whole, by one task, from the picture alone.
bool codeRecords(const Raster& raster, int32_t depth, TaskPool& pool, RecordBlocks& blocks) {
    const size_t count = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    std::array<std::unique_ptr<LargeArray<int16_t>>, kvz::HighPlaneRecords> residuals;
    std::array<std::span<int16_t>, kvz::HighPlaneRecords> planes;
    for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
        residuals[k] = std::make_unique<LargeArray<int16_t>>(count);
        planes[k] = residuals[k]->cells();
    }
    CodeMarks marks;
    // Several bands per thread, so that a thread that gets on late takes fewer of them.
    const int32_t bands =
        std::clamp(raster.height / MinBandRows, 1, BandsPerThread * pool.threads());
    std::vector<std::array<ResidualRange, kvz::HighPlaneRecords>> bandRanges(
        static_cast<size_t>(bands));
    std::vector<std::function<bool()>> derive;
    if (depth > 0) {
        derive.emplace_back([&] { return markPictureCodes(raster, depth, marks); });
    }
    for (int32_t b = 0; b < bands; ++b) {
        const auto first = static_cast<int32_t>(int64_t{raster.height} * b / bands);
        const auto last = static_cast<int32_t>(int64_t{raster.height} * (b + 1) / bands);
        derive.emplace_back([&, b, first, last] {
            deriveResiduals(raster, depth, first, last, planes, bandRanges[static_cast<size_t>(b)]);
            return true;
        });
    }
    if (!pool.run(derive)) {
        return false;
    }

    std::vector<std::function<bool()>> code;
    // The ranks are the longest record to code at depth 1–3, so they are handed out first.
    if (depth > 0) {
        code.emplace_back([&] { return codeRanks(raster, marks, blocks[3]); });
    }
    for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
        code.emplace_back([&, k] {
            ResidualRange range;
            for (const auto& ranges : bandRanges) {
                range.lowest = std::min(range.lowest, ranges[k].lowest);
                range.highest = std::max(range.highest, ranges[k].highest);
            }
            blocks[k] = encodeBlock(planes[k], range.lowest, range.highest);
            residuals[k].reset();
            maskBlock(blocks[k]);
            return !blocks[k].data.empty();
        });
    }
    if (depth > 0) {
        code.emplace_back([&] { return codeList(marks, blocks[4]); });
    }
    return pool.run(code);
}

void appendRecordTo(std::vector<uint8_t>& file, const CodedBlock& block) {
    kvz::appendWord(file, maskWord(static_cast<uint32_t>(block.data.size())));
    file.insert(file.end(), block.data.begin(), block.data.end());
}

int64_t recordBytes(const CodedBlock& block) {
    return block.data.empty() ? 0 : static_cast<int64_t>(kvz::LengthWordBytes + block.data.size());
}

} // namespace

bool compressRaster(const Raster& raster, int32_t depth, std::vector<uint8_t>& kvz,
                    int64_t& lowBitBytes, int threads) {
    if (depth < MinDepth || depth > MaxDepth || !validRaster(raster)) {
        return false;
    }
    try {
        RecordBlocks blocks;
        TaskPool pool(splitThreads(threads));
        if (!codeRecords(raster, depth, pool, blocks)) {
            return false;
        }
        size_t total = kvz::HeaderBytes;
        for (const CodedBlock& block : blocks) {
            total += static_cast<size_t>(recordBytes(block));
        }
        std::vector<uint8_t> file;
        file.reserve(total);
        kvz::appendHeader(file, depth, raster.height, raster.width);
        for (int r = 0; r < kvz::recordCount(depth); ++r) {
            appendRecordTo(file, blocks[r]);
        }
        kvz = std::move(file);
        lowBitBytes = recordBytes(blocks[3]) + recordBytes(blocks[4]);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

namespace {

// The first steps of every compress: the source bitmap read whole and the output opened, each
// failure shown as its warning. A bitmap without pixels would give blocks without values, which
// the low-bit split cannot take; it is refused like any other bitmap we cannot compress, before
// the output is touched. The output goes to a temporary file beside the target and replaces it
// only when complete, so a failure at any later step leaves an existing file untouched.
bool openSourceAndOutput(const char* inputPath, const char* outputPath, TaskPool& pool,
                         const EngineOptions& options, Raster& raster, OutputFile& output) {
    // The rows are read in parts, one per thread, as the passes after it share out the picture.
    const auto run = [&pool](std::span<const std::function<bool()>> parts) {
        return pool.run(parts);
    };
    if (!readBmp(inputPath, raster, pool.threads(), run) || raster.width <= 0 ||
        raster.height <= 0) {
        notifyWarning(options.notifier, WrongFileFormatText);
        return false;
    }
    if (!output.open(outputPath)) {
        notifyWarning(options.notifier, CannotOpenOutputText);
        return false;
    }
    return true;
}

} // namespace

bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options) {
    if (depth < MinDepth || depth > MaxDepth) {
        return false;
    }
    Raster raster;
    OutputFile output;
    // One pool serves the operation's passes: reading, deriving, coding.
    TaskPool pool(splitThreads(options.threads));
    if (!openSourceAndOutput(inputPath, outputPath, pool, options, raster, output)) {
        return false;
    }
    const int64_t pixels = int64_t{raster.width} * raster.height;
    int64_t fileBytes = 0;
    int64_t lowBitBytes = 0;
    try {
        RecordBlocks blocks;
        if (!codeRecords(raster, depth, pool, blocks)) {
            return false;
        }
        std::vector<uint8_t> header;
        kvz::appendHeader(header, depth, raster.height, raster.width);
        raster = Raster{};
        bool written = output.write(header);
        fileBytes = static_cast<int64_t>(header.size());
        lowBitBytes = recordBytes(blocks[3]) + recordBytes(blocks[4]);
        // Each block is written straight from where it was coded and released once written.
        for (int r = 0; r < kvz::recordCount(depth) && written; ++r) {
            std::vector<uint8_t> length;
            kvz::appendWord(length, maskWord(static_cast<uint32_t>(blocks[r].data.size())));
            written = output.write(length) && output.write(blocks[r].data);
            fileBytes += recordBytes(blocks[r]);
            blocks[r] = CodedBlock{};
        }
        if (!written || !output.commit()) {
            return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    // S is the finished file's size: exactly the bytes just committed.
    compressionRatio = static_cast<double>(pixels * 3) / static_cast<double>(fileBytes);
    lowBitReduction = lowBitBytes == 0 ? 0.0
                                       : static_cast<double>(pixels * depth * 3) /
                                             (8.0 * static_cast<double>(lowBitBytes));
    return true;
}

bool compressImageBestDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction, const EngineOptions& options) {
    Raster raster;
    OutputFile output;
    {
        TaskPool pool(splitThreads(options.threads));
        if (!openSourceAndOutput(inputPath, outputPath, pool, options, raster, output)) {
            return false;
        }
    }
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const int budget = options.threads > 0 ? options.threads : static_cast<int>(cores);
    const int tries = budget >= 4 ? MaxDepth + 1 : 2;
    // Each depth's file is held whole until the smallest is known; the threads are shared out
    // among the depths coded at the same time.
    std::vector<std::vector<uint8_t>> files(static_cast<size_t>(tries));
    std::vector<int64_t> lowBits(static_cast<size_t>(tries), 0);
    std::vector<std::function<bool()>> tasks;
    const int each = std::max(1, budget / tries);
    for (int d = 0; d < tries; ++d) {
        tasks.emplace_back([&, d] {
            return compressRaster(raster, d, files[static_cast<size_t>(d)],
                                  lowBits[static_cast<size_t>(d)], each);
        });
    }
    if (!runTasks(tasks, std::min(budget, tries))) {
        return false;
    }
    int32_t best = 0;
    for (int32_t d = 1; d < tries; ++d) {
        if (files[static_cast<size_t>(d)].size() < files[static_cast<size_t>(best)].size()) {
            best = d;
        }
    }
    const int64_t pixels = int64_t{raster.width} * raster.height;
    raster = Raster{};
    const std::vector<uint8_t>& kvz = files[static_cast<size_t>(best)];
    if (!output.write(kvz) || !output.commit()) {
        return false;
    }
    depth = best;
    const int64_t lowBitBytes = lowBits[static_cast<size_t>(best)];
    compressionRatio = static_cast<double>(pixels * 3) / static_cast<double>(kvz.size());
    lowBitReduction = lowBitBytes == 0 ? 0.0
                                       : static_cast<double>(pixels * best * 3) /
                                             (8.0 * static_cast<double>(lowBitBytes));
    return true;
}

} // namespace talvex

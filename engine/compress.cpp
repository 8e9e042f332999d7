// The compress operation: a picture becomes the .kvz header, three predicted high-order plane
// records and, at depth 1–3, the rank plane and code list of the low-bit split. The records are
// coded concurrently, each into a block of its own, and written in file order, each as soon as
// it and those before it are done.
//
// Memory is staged: no plane is held at 4 bytes per value. The three planes' residuals are
// derived from the picture in bands of rows, at 2 bytes per pixel each, and each is released
// once coded; the ranks come straight from the picture's code marks (2.5 MiB). Besides the
// picture only those residuals, the coded blocks and the code list are held.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "parallel/parallel.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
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

// Rows first … last − 1 of the three planes' residuals, and the range they cover; for a plane
// given as an empty span only the range. Values lie in −255 … 255, residuals in −510 … 510: 16
// bits hold both. Planes of fewer than two rows or columns are stored unpredicted.
template <int Depth>
void deriveResidualBand(const Raster& raster, int32_t first, int32_t last,
                        const std::array<std::span<int16_t>, kvz::HighPlaneRecords>& planes,
                        std::array<ResidualRange, kvz::HighPlaneRecords>& ranges) {
    const auto width = static_cast<size_t>(raster.width);
    const bool predicted = raster.width >= 2 && raster.height >= 2;
    PlaneRows above;
    PlaneRows values;
    // Where a plane has no span, its residuals are only measured: each row goes to `measured`.
    PlaneRows measured;
    for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
        above[k].resize(width);
        values[k].resize(width);
        if (planes[k].empty()) {
            measured[k].resize(width);
        }
    }
    if (predicted && first > 0) {
        highPlaneRows<Depth>(raster, first - 1, above);
    }
    for (int32_t y = first; y < last; ++y) {
        highPlaneRows<Depth>(raster, y, values);
        for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
            const std::span<int16_t> out =
                planes[k].empty() ? std::span<int16_t>(measured[k])
                                  : planes[k].subspan(static_cast<size_t>(y) * width, width);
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

// Takes a finished record's block, in file order; false when it could not be kept (written).
using RecordSink = std::function<bool(int record, CodedBlock& block)>;

// Hands each finished record to a sink in file order, as soon as it and every record before it
// are done, on the thread that finished the last of them; the other records are coded on
// meanwhile.
class RecordsInOrder {
public:
    RecordsInOrder(int records, RecordBlocks& blocks, const RecordSink& sink)
        : records_(records), blocks_(blocks), sink_(sink) {}

    // Record `record` is coded; false when the sink refused it or a record before it.
    bool finished(int record) {
        if (!sink_) {
            return true;
        }
        const std::lock_guard lock(mutex_);
        done_[static_cast<size_t>(record)] = true;
        while (kept_ && next_ < records_ && done_[static_cast<size_t>(next_)]) {
            kept_ = sink_(next_, blocks_[static_cast<size_t>(next_)]);
            ++next_;
        }
        return kept_;
    }

private:
    std::mutex mutex_;
    int records_;
    RecordBlocks& blocks_;
    const RecordSink& sink_;
    std::array<bool, kvz::MaxRecords> done_{};
    int next_ = 0;
    bool kept_ = true;
};

// Bands of at least this many rows are what the residuals are shared out in among tasks.
constexpr int32_t MinBandRows = 64;
constexpr int32_t BandsPerThread = 4;

// The bands of rows that the three planes' residuals are derived in, and how far each has got.
// A band is derived once, by whichever task takes it first: a task of its own, or a coder that
// needs it and finds it not yet taken. A coder that finds it taken waits for it.
class ResidualBands {
public:
    ResidualBands(int32_t height, int32_t count)
        : height_(height), count_(count), state_(static_cast<size_t>(count)) {}

    int32_t count() const { return count_; }
    int32_t firstRow(int32_t band) const {
        return static_cast<int32_t>(int64_t{height_} * band / count_);
    }

    // Derives `band` with `derive` unless another task has taken it; false when it had.
    template <typename Derive> bool take(int32_t band, Derive derive) {
        State expected = Free;
        std::atomic<State>& state = state_[static_cast<size_t>(band)];
        if (!state.compare_exchange_strong(expected, Taken)) {
            return false;
        }
        bool derived = false;
        try {
            derived = derive(firstRow(band), firstRow(band + 1));
        } catch (const std::bad_alloc&) {
            derived = false;
        }
        state.store(derived ? Done : Failed);
        return true;
    }

    // Returns once `band` is derived, deriving it here if no task has taken it yet. Throws
    // std::bad_alloc when its derivation failed, which stops the coder waiting for it.
    template <typename Derive> void await(int32_t band, Derive derive) {
        take(band, derive);
        const std::atomic<State>& state = state_[static_cast<size_t>(band)];
        State now = state.load();
        while (now == Taken) {
            std::this_thread::yield();
            now = state.load();
        }
        if (now == Failed) {
            throw std::bad_alloc();
        }
    }

    // Marks every band as derived, for residuals derived beforehand.
    void markDone() {
        for (std::atomic<State>& state : state_) {
            state.store(Done);
        }
    }

private:
    enum State : uint8_t { Free, Taken, Done, Failed };
    int32_t height_;
    int32_t count_;
    std::vector<std::atomic<State>> state_;
};

// Codes the records of `raster` concurrently into `blocks`, masked, and hands each to `sink` (when
// given) in file order as soon as it can be. The bytes do not depend on the pool's threads: every
// record is coded whole, by one task, from the picture alone.
//
// A plane's block starts with its residuals' range, so the ranges come first. On one thread the
// residuals are derived and their ranges found in one pass, and the records coded after it. On
// more, a first pass finds only the ranges, in bands of rows shared out among the threads (and
// marks the picture's codes at depth 1–3); then the coders start at once while the other threads
// derive the residuals band by band ahead of them, so that neither the deriving nor the first
// touch of the residuals' memory holds the coders back. Each plane's residuals are released
// once coded: by then every band has been derived.
bool codeRecords(const Raster& raster, int32_t depth, TaskPool& pool, RecordBlocks& blocks,
                 const RecordSink& sink = {}) {
    RecordsInOrder inOrder(kvz::recordCount(depth), blocks, sink);
    const size_t width = static_cast<size_t>(raster.width);
    const size_t count = width * static_cast<size_t>(raster.height);
    std::array<std::unique_ptr<LargeArray<int16_t>>, kvz::HighPlaneRecords> residuals;
    std::array<std::span<int16_t>, kvz::HighPlaneRecords> planes;
    for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
        residuals[k] = std::make_unique<LargeArray<int16_t>>(count);
        planes[k] = residuals[k]->cells();
    }
    const bool ahead = pool.threads() > 1;
    // Several bands per thread, so that a thread that gets on late takes fewer of them.
    ResidualBands bands(
        raster.height, std::clamp(raster.height / MinBandRows, 1, BandsPerThread * pool.threads()));
    std::vector<std::array<ResidualRange, kvz::HighPlaneRecords>> bandRanges(
        static_cast<size_t>(bands.count()));
    CodeMarks marks;
    std::vector<std::function<bool()>> first;
    if (depth > 0) {
        first.emplace_back([&] { return markPictureCodes(raster, depth, marks); });
    }
    for (int32_t b = 0; b < bands.count(); ++b) {
        first.emplace_back([&, b] {
            const std::array<std::span<int16_t>, kvz::HighPlaneRecords> rangesOnly{};
            deriveResiduals(raster, depth, bands.firstRow(b), bands.firstRow(b + 1),
                            ahead ? rangesOnly : planes, bandRanges[static_cast<size_t>(b)]);
            return true;
        });
    }
    if (!pool.run(first)) {
        return false;
    }
    if (!ahead) {
        bands.markDone();
    }
    auto deriveBand = [&](int32_t firstRow, int32_t lastRow) {
        std::array<ResidualRange, kvz::HighPlaneRecords> unused;
        deriveResiduals(raster, depth, firstRow, lastRow, planes, unused);
        return true;
    };

    std::vector<std::function<bool()>> code;
    // The ranks are the longest record to code at depth 1–3, so they are handed out first.
    if (depth > 0) {
        code.emplace_back(
            [&] { return codeRanks(raster, marks, blocks[3]) && inOrder.finished(3); });
    }
    for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
        code.emplace_back([&, k] {
            ResidualRange range;
            for (const auto& ranges : bandRanges) {
                range.lowest = std::min(range.lowest, ranges[k].lowest);
                range.highest = std::max(range.highest, ranges[k].highest);
            }
            // The bands that hold the values of each chunk, in order.
            int32_t band = 0;
            const auto ready = [&](size_t firstValue, size_t values) {
                if (values == 0) {
                    return;
                }
                const auto lastRow = static_cast<int32_t>((firstValue + values - 1) / width);
                for (; band < bands.count() && bands.firstRow(band) <= lastRow; ++band) {
                    bands.await(band, deriveBand);
                }
            };
            blocks[k] = encodeBlock(planes[k], range.lowest, range.highest, ready);
            if (blocks[k].data.empty()) {
                // Bands may still be being derived into every plane: the residuals stay until
                // the pass is over.
                return false;
            }
            residuals[k].reset();
            maskBlock(blocks[k]);
            return inOrder.finished(k);
        });
    }
    if (depth > 0) {
        code.emplace_back([&] { return codeList(marks, blocks[4]) && inOrder.finished(4); });
    }
    // The threads not coding derive the bands ahead of the coders.
    for (int32_t b = 0; ahead && b < bands.count(); ++b) {
        code.emplace_back([&, b] {
            bands.take(b, deriveBand);
            return true;
        });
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
        TaskPool pool(threadCount(threads));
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

void setFailure(const EngineOptions& options, Failure failure) {
    if (options.failure != nullptr) {
        *options.failure = failure;
    }
}

bool failWith(const EngineOptions& options, Failure failure) {
    setFailure(options, failure);
    return false;
}

// The first steps of every compress: the source bitmap read whole and the output opened, each
// with a failure of its own. A bitmap without pixels would give blocks without values, which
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
        return failWith(options, Failure::UnreadableBitmap);
    }
    if (!output.open(outputPath)) {
        return failWith(options, Failure::CannotOpenOutput);
    }
    return true;
}

} // namespace

bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options) {
    setFailure(options, Failure::None);
    if (depth < MinDepth || depth > MaxDepth) {
        return failWith(options, Failure::UnreadableBitmap);
    }
    Raster raster;
    OutputFile output;
    // One pool serves the operation's passes: reading, deriving, coding.
    TaskPool pool(threadCount(options.threads));
    if (!openSourceAndOutput(inputPath, outputPath, pool, options, raster, output)) {
        return false;
    }
    const int64_t pixels = int64_t{raster.width} * raster.height;
    int64_t fileBytes = 0;
    int64_t lowBitBytes = 0;
    try {
        std::vector<uint8_t> header;
        kvz::appendHeader(header, depth, raster.height, raster.width);
        if (!output.write(header)) {
            return failWith(options, Failure::WriteFailed);
        }
        fileBytes = static_cast<int64_t>(header.size());
        // Each block is written straight from where it was coded, while the records after it are
        // still being coded, and released once written.
        const RecordSink write = [&](int record, CodedBlock& block) {
            std::vector<uint8_t> length;
            kvz::appendWord(length, maskWord(static_cast<uint32_t>(block.data.size())));
            const bool written = output.write(length) && output.write(block.data);
            fileBytes += recordBytes(block);
            if (record >= kvz::HighPlaneRecords) {
                lowBitBytes += recordBytes(block);
            }
            block = CodedBlock{};
            return written;
        };
        RecordBlocks blocks;
        if (!codeRecords(raster, depth, pool, blocks, write)) {
            return failWith(options, output.failed() ? Failure::WriteFailed : Failure::OutOfMemory);
        }
        raster = Raster{};
        if (!output.commit()) {
            return failWith(options, Failure::WriteFailed);
        }
    } catch (const std::bad_alloc&) {
        return failWith(options, Failure::OutOfMemory);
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
    setFailure(options, Failure::None);
    Raster raster;
    OutputFile output;
    {
        TaskPool pool(threadCount(options.threads));
        if (!openSourceAndOutput(inputPath, outputPath, pool, options, raster, output)) {
            return false;
        }
    }
    const int budget = options.threads > 0 ? options.threads : machineCores();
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
        return failWith(options, Failure::OutOfMemory);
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
        return failWith(options, Failure::WriteFailed);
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

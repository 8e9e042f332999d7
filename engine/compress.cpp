// The compress operation: a picture becomes the .kvz header, three predicted high-order plane
// records and, at depth 1–3, the rank plane and code list of the low-bit split. The records are
// coded concurrently, each into a block of its own, and written in file order.
//
// Memory is staged: no plane is held at 4 bytes per value. Each plane's residuals are derived
// from the picture in one pass, at 2 bytes per pixel, by the task that codes them, and released
// once coded; the ranks come straight from the picture's code marks (2.5 MiB). Besides the
// picture only those residuals, the coded blocks and the code list are held.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "engine/task_runner.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace talvex {

namespace {

// Row y of high-order plane k (0, 1, 2): R >> d, (G >> d) − (R >> d), (B >> d) − (R >> d).
void highPlaneRow(const Raster& raster, int32_t depth, int k, int32_t y, std::span<int16_t> out) {
    const uint8_t* pixel = raster.row(y);
    const size_t width = out.size();
    int16_t* values = out.data();
    if (k == 0) {
        for (size_t x = 0; x < width; ++x) {
            values[x] = static_cast<int16_t>(pixel[3 * x + 2] >> depth);
        }
        return;
    }
    const size_t channel = k == 1 ? 1 : 0;
    for (size_t x = 0; x < width; ++x) {
        values[x] =
            static_cast<int16_t>((pixel[3 * x + channel] >> depth) - (pixel[3 * x + 2] >> depth));
    }
}

// The residuals of one high-order plane, derived from the picture row by row in one pass that
// also finds their smallest and largest value for the block's header. Values lie in −255 … 255,
// residuals in −510 … 510: 16 bits hold both. Planes of fewer than two rows or columns are stored
// unpredicted.
// A plane's residuals in a large block of their own, not cleared first (every cell is written
// before it is read) and released with the buffer. Running out of memory throws
// std::bad_alloc, which fails the task.
class ResidualBuffer {
public:
    explicit ResidualBuffer(size_t count)
        : count_(count),
          cells_(static_cast<int16_t*>(allocateLargeBlock(count * sizeof(int16_t)))) {}
    ResidualBuffer(const ResidualBuffer&) = delete;
    ResidualBuffer& operator=(const ResidualBuffer&) = delete;
    ~ResidualBuffer() { releaseLargeBlock(cells_, count_ * sizeof(int16_t)); }

    std::span<int16_t> cells() { return {cells_, count_}; }

private:
    size_t count_;
    int16_t* cells_;
};

std::span<const int16_t> highPlaneResiduals(const Raster& raster, int32_t depth, int k,
                                            ResidualBuffer& buffer, int32_t& minValue,
                                            int32_t& maxValue) {
    const auto width = static_cast<size_t>(raster.width);
    const std::span<int16_t> residuals = buffer.cells();
    const bool predicted = raster.width >= 2 && raster.height >= 2;
    std::vector<int16_t> above(width);
    std::vector<int16_t> values(width);
    int16_t lowest = std::numeric_limits<int16_t>::max();
    int16_t highest = std::numeric_limits<int16_t>::min();
    for (int32_t y = 0; y < raster.height; ++y) {
        const std::span<int16_t> out(residuals.data() + static_cast<size_t>(y) * width, width);
        highPlaneRow(raster, depth, k, y, values);
        if (predicted) {
            predictRow(y == 0 ? std::span<const int16_t>{} : std::span<const int16_t>(above),
                       values, out, lowest, highest);
            std::swap(above, values);
            continue;
        }
        std::copy(values.begin(), values.end(), out.begin());
        for (const int16_t v : out) {
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    }
    minValue = lowest;
    maxValue = highest;
    return residuals;
}

// A record's block, masked in place: every byte through maskByte. Empty when memory ran out.
void maskBlock(CodedBlock& block) {
    for (uint8_t& byte : block.data) {
        byte = maskByte(byte);
    }
}

bool codeHighPlane(const Raster& raster, int32_t depth, int k, CodedBlock& block) {
    ResidualBuffer buffer(static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height));
    int32_t minValue = 0;
    int32_t maxValue = 0;
    const std::span<const int16_t> residuals =
        highPlaneResiduals(raster, depth, k, buffer, minValue, maxValue);
    block = encodeBlock(residuals, minValue, maxValue);
    maskBlock(block);
    return !block.data.empty();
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

// A one-time signal between two tasks. A mutex and a condition variable rather than std::latch:
// the MinGW-w64 build's std::latch (an atomic wait without a futex underneath) was seen to lose
// its wake-up under Wine, leaving the waiting task asleep for good.
class Signal {
public:
    void raise() {
        {
            std::lock_guard lock(mutex_);
            raised_ = true;
        }
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return raised_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

// Codes the records of `raster` concurrently into `blocks`, masked and in file order. The bytes
// do not depend on `threads`: each record is coded by one task from the picture alone.
bool codeRecords(const Raster& raster, int32_t depth, int threads, RecordBlocks& blocks) {
    CodeMarks marks;
    bool marked = false;
    Signal marksReady;
    std::vector<std::function<bool()>> tasks;
    // The low-bit chain (marks, then ranks) is the longest, so it is handed out first; the code
    // list waits for the marks, which never wait for anything, so no order of start can deadlock.
    if (depth > 0) {
        tasks.emplace_back([&] {
            marked = markPictureCodes(raster, depth, marks);
            marksReady.raise();
            return marked && codeRanks(raster, marks, blocks[3]);
        });
    }
    for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
        tasks.emplace_back([&, k] { return codeHighPlane(raster, depth, k, blocks[k]); });
    }
    if (depth > 0) {
        tasks.emplace_back([&] {
            marksReady.wait();
            return marked && codeList(marks, blocks[4]);
        });
    }
    return runTasks(tasks, threads);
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
        if (!codeRecords(raster, depth, effectiveThreads(threads, depth), blocks)) {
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
bool openSourceAndOutput(const char* inputPath, const char* outputPath,
                         const EngineOptions& options, Raster& raster, OutputFile& output) {
    if (!readBmp(inputPath, raster) || raster.width <= 0 || raster.height <= 0) {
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
    if (!openSourceAndOutput(inputPath, outputPath, options, raster, output)) {
        return false;
    }
    const int64_t pixels = int64_t{raster.width} * raster.height;
    int64_t fileBytes = 0;
    int64_t lowBitBytes = 0;
    try {
        RecordBlocks blocks;
        if (!codeRecords(raster, depth, effectiveThreads(options.threads, depth), blocks)) {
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
    if (!openSourceAndOutput(inputPath, outputPath, options, raster, output)) {
        return false;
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

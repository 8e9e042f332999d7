// The compress operation: a picture becomes the .kvz header, three predicted high-order plane
// records and, at depth 1–3, the rank plane and code list of the low-bit split. The records are
// coded concurrently (engine/record_coding.h) and written in file order, each as soon as it and
// those before it are done. The integrity trailer (engine/trailer.h) follows the last record unless
// the caller asks for the plain layout, and with EngineOptions::verify the new file is restored in
// memory and compared with the source before it replaces anything.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/engine.h"
#include "engine/failure_reason.h"
#include "engine/kvz_layout.h"
#include "engine/record_coding.h"
#include "engine/trailer.h"
#include "parallel/parallel.h"
#include "streams/streams.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace talvex {

namespace {

bool validRaster(const Raster& raster) {
    if (raster.width <= 0 || raster.height <= 0 || raster.height > MaxPixels / raster.width) {
        return false;
    }
    return raster.bytes.size() == static_cast<size_t>(raster.width) * raster.height * 3;
}

int64_t recordBytes(const CodedBlock& block) {
    return block.data.empty() ? 0 : static_cast<int64_t>(RecordLengthBytes + block.data.size());
}

// The bytes of the low-bit split's records, with their length words.
int64_t lowBitRecordBytes(const RecordBlocks& blocks) {
    return recordBytes(blocks[kvz::indexOf(kvz::Record::Ranks)]) +
           recordBytes(blocks[kvz::indexOf(kvz::Record::CodeList)]);
}

// The whole file of coded records.
std::vector<uint8_t> assembleFile(const Raster& raster, int32_t depth, const RecordBlocks& blocks) {
    size_t total = kvz::HeaderBytes;
    for (const CodedBlock& block : blocks) {
        total += static_cast<size_t>(recordBytes(block));
    }
    std::vector<uint8_t> file;
    file.reserve(total);
    kvz::appendHeader(file, depth, raster.height, raster.width);
    for (int r = 0; r < kvz::recordCount(depth); ++r) {
        appendRecord(file, blocks[static_cast<size_t>(r)].data);
    }
    return file;
}

// About the pixels of a bitmap, from its file's size (3 bytes a pixel), for sizing the pool
// before the bitmap is read: nothing of the file is read for it. 0 when the size is not known.
int64_t bmpPixels(const char* path) {
    return std::max<int64_t>(fileSize(path), 0) / 3;
}

void setFailure(const EngineOptions& options, Failure failure) {
    reportFailure(options, failure);
}

// A failure of the operation itself: a lack of memory, or a fault found in what it made.
bool failWith(const EngineOptions& options, Failure failure) {
    return reportFailure(options, failure,
                         failure == Failure::VerifyFailed
                             ? "the new file does not restore to the bitmap's pixels"
                             : OutOfMemoryReason);
}

// The output file could not be created, written or put in place.
bool failWriting(const EngineOptions& options, Failure failure, const OutputFile& output) {
    if (output.error() == FileError::Exists) {
        failure = Failure::OutputExists; // another writer's file, or one that came meanwhile
    }
    return reportFailure(options, failure, fileReason(output.error()), true);
}

// The hash and size of a whole file, read front to back apart from the bitmap reader, so that
// what the check records of the source is what its file holds.
bool hashWholeFile(const char* path, uint64_t& hash, uint64_t& bytes) {
    InputFile file;
    if (!file.open(path)) {
        return false;
    }
    const int64_t size = file.size();
    if (size < 0) {
        return false;
    }
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<int64_t>(size, int64_t{1} << 20)));
    trailer::FileHash running;
    for (bytes = 0; bytes < static_cast<uint64_t>(size);) {
        const auto want = static_cast<size_t>(
            std::min<uint64_t>(chunk.size(), static_cast<uint64_t>(size) - bytes));
        const std::span<uint8_t> piece = std::span(chunk).first(want);
        if (file.read(piece) != want) {
            return false;
        }
        running.add(piece);
        bytes += want;
    }
    hash = running.value();
    return true;
}

// The first steps of every compress: the source bitmap read whole and the output opened, each
// with a failure of its own. A bitmap without pixels would give blocks without values, which
// the low-bit split cannot take; it is refused like any other bitmap we cannot compress, before
// the output is touched. The output goes to a temporary file beside the target and replaces it
// only when complete, so a failure at any later step leaves an existing file untouched. With the
// check, the bytes of the source that are not pixels are kept in `original`, and the whole
// source file is hashed beside the reading of its rows.
bool openSourceAndOutput(const char* inputPath, const char* outputPath, TaskPool& pool,
                         const EngineOptions& options, Raster& raster, OutputFile& output,
                         trailer::Original& original) {
    if (*outputPath == '\0') {
        return reportFailure(options, Failure::CannotOpenOutput, fileErrorText(FileError::NotFound),
                             true);
    }
    // Checked before anything is read or written: replacing the input would destroy it.
    if (sameFile(inputPath, outputPath)) {
        return reportFailure(options, Failure::SameFile, "the output is the input file");
    }
    bool hashed = true;
    const auto hashSource = [&] {
        hashed = hashWholeFile(inputPath, original.fileHash, original.fileBytes);
        return true;
    };
    // The rows are read in parts, one per thread, as the passes after it share out the picture.
    const auto run = [&](std::span<const std::function<bool()>> parts) {
        if (!options.checksum) {
            return pool.run(parts);
        }
        std::vector<std::function<bool()>> tasks(parts.begin(), parts.end());
        tasks.emplace_back(hashSource);
        return pool.run(tasks);
    };
    std::string why;
    if (!readBmp(inputPath, raster, pool.threads(), run, &why,
                 options.checksum ? &original.bytes : nullptr) ||
        raster.width <= 0 || raster.height <= 0) {
        return reportFailure(options, Failure::UnreadableBitmap,
                             why.empty() ? "the picture has no pixels" : why);
    }
    if (!hashed) {
        return reportFailure(options, Failure::UnreadableBitmap, fileReason(FileError::Other));
    }
    if (!output.open(outputPath, inputPath,
                     options.replace ? ExistingTarget::Replace : ExistingTarget::Keep)) {
        return failWriting(options, Failure::CannotOpenOutput, output);
    }
    return true;
}

constexpr const char* SourceChangedReason = "the bitmap changed while it was read";

// Whether `original` and the pixels of `raster` make the very file that was hashed: a file that
// changed while it was read, or a reader's fault, never gets a check that a restore could not
// meet.
bool originalHolds(const Raster& raster, const trailer::Original& original) {
    uint64_t hash = 0;
    return trailer::originalFileHash(raster, original.bytes, hash) && hash == original.fileHash;
}

// Appends the check to a finished file of plain layout whose pixels have `pixelHash`: the
// original file's section when the source file is known, else the check alone.
void appendCheck(std::vector<uint8_t>& kvz, const Raster& raster, uint64_t pixelHash,
                 const trailer::Original* original) {
    trailer::FileHash hash;
    hash.add(kvz);
    const std::vector<uint8_t> bytes =
        trailer::checkBytes(original, raster.width, raster.height, pixelHash, hash);
    kvz.insert(kvz.end(), bytes.begin(), bytes.end());
}

// Whether `kvz` restores, trailer checked, to exactly the pixels of `source`: the comparison that
// EngineOptions::verify makes before a new file replaces anything. Fails with VerifyFailed, or
// OutOfMemory when there is no room for the picture to compare.
bool verifyFile(std::span<const uint8_t> kvz, const Raster& source, const EngineOptions& options) {
    Raster restored;
    if (!allocateRaster(restored, source.width, source.height)) {
        return failWith(options, Failure::OutOfMemory);
    }
    if (!restoreRaster(kvz, restored, options.threads) || restored.bytes != source.bytes) {
        return failWith(options, Failure::VerifyFailed);
    }
    return true;
}

// The two ratios of a finished file of `fileBytes` bytes.
// The depth estimate's sample: strips of rows spread evenly down the picture, each coded as
// part of one small picture at every depth tried. Sixteen strips holding 1/32 of the rows choose as
// the whole files would on the photographs measured, at a few per cent of a compress; every strip
// has at least two rows, so that its prediction sees a row above.
constexpr int32_t SampleStrips = 16;
constexpr int32_t SampleShare = 32;
constexpr int32_t MinStripRows = 2;
// Samples of fewer pixels are coded on one thread.
constexpr size_t MinSharedSamplePixels = size_t{1} << 16;

// The rows of the sample, copied out of `raster`; the picture itself when the strips would
// cover it. In a picture too short for its strips to be a small part of it, they are narrowed to
// the middle columns, so that the sample never holds more than a sixteenth of a large picture.
bool sampleRows(const Raster& raster, Raster& sample, bool& whole) {
    const int32_t stripRows = std::max(MinStripRows, raster.height / (SampleShare * SampleStrips));
    const bool allRows = int64_t{stripRows} * SampleStrips >= raster.height;
    const int32_t rows = allRows ? raster.height : stripRows * SampleStrips;
    const int64_t limit =
        std::max<int64_t>(MinSharedSamplePixels, int64_t{raster.width} * raster.height / 16);
    // At least two columns, so that prediction sees a west neighbour, where the picture has them.
    const auto columns =
        static_cast<int32_t>(std::min<int64_t>(raster.width, std::max<int64_t>(limit / rows, 2)));
    whole = allRows && columns == raster.width;
    if (whole) {
        return true;
    }
    if (!allocateRaster(sample, columns, rows)) {
        return false;
    }
    const size_t left = static_cast<size_t>(raster.width - columns) / 2 * 3;
    for (int32_t y = 0; y < rows; ++y) {
        int32_t from = y;
        if (!allRows) {
            // Strip s is centred on the middle of the s-th sixteenth of the rows.
            const int32_t s = y / stripRows;
            const int64_t centre = int64_t{raster.height} * (2 * s + 1) / (2 * SampleStrips);
            from = static_cast<int32_t>(
                       std::clamp<int64_t>(centre - stripRows / 2, 0, raster.height - stripRows)) +
                   y % stripRows;
        }
        std::copy_n(raster.row(from) + left, sample.rowBytes(), sample.row(y));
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

// spreadBits[v]: bit k of v moved to bit 3k.
constexpr std::array<uint32_t, 256> spreadBits = [] {
    std::array<uint32_t, 256> table{};
    for (uint32_t v = 0; v < 256; ++v) {
        for (uint32_t k = 0; k < 8; ++k) {
            table[v] |= ((v >> k) & 1u) << (3 * k);
        }
    }
    return table;
}();

void findSampleCodes(const Raster& sample, std::span<uint64_t> keys, std::span<uint64_t> sorted,
                     SampleCodes& codes) {
    const size_t count = codes.position.size();
    // Each pixel's 24-bit code above its position, sorted by the code a byte at a time.
    const uint8_t* pixel = sample.bytes.data();
    for (size_t i = 0; i < count; ++i, pixel += 3) {
        const uint32_t code =
            (spreadBits[pixel[2]] << 2) | (spreadBits[pixel[1]] << 1) | spreadBits[pixel[0]];
        keys[i] = (uint64_t{code} << 32) | i;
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

// The records of the sample at one depth, coded as compressRaster would code the sample as a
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
                // Each distinct code's group starts at the first code of its high part; the
                // group starts are kept in the list's room until the list is made.
                const int shift = 3 * depth;
                const auto sameGroup = [&](size_t j) {
                    return j > 0 && codes.distinct[j] >> shift == codes.distinct[j - 1] >> shift;
                };
                for (size_t j = 0; j < list.size(); ++j) {
                    list[j] = sameGroup(j) ? list[j - 1] : static_cast<int32_t>(j);
                }
                for (size_t i = 0; i < ranks.size(); ++i) {
                    const uint32_t position = codes.position[i];
                    ranks[i] = static_cast<int32_t>(position) - list[position];
                }
                coding.bytes[kvz::indexOf(kvz::Record::Ranks)] =
                    blockRecordBytes(encodeBlock(ranks));
                const uint32_t lowMask = (1u << shift) - 1;
                for (size_t j = 0; j < list.size(); ++j) {
                    list[j] = static_cast<int32_t>((codes.distinct[j] & lowMask) |
                                                   (sameGroup(j) ? 1u << shift : 0u));
                }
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

// The depth whose records of the sample are smallest, as chooseDepth tells. The depths are tried
// upwards and the search stops at the first depth whose sample is no smaller than the one below
// it: a photograph's sample shrinks to one smallest depth and grows past it, so the depths above
// the first that gains nothing are not worth their time. With helper threads the first
// three depths are coded at once, the fourth only when the third still gained; the depth chosen is
// the same either way, as every sample's bytes are the same on every pool.
bool chooseDepthOn(const Raster& raster, TaskPool& pool, int32_t& depth) {
    Raster copied;
    bool whole = false;
    if (!sampleRows(raster, copied, whole)) {
        return false;
    }
    const Raster& sample = whole ? raster : copied;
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

// Every depth's records coded in the same passes of `pool` (`beside`, when set, runs in the second
// of them), held whole until the smallest file is known: `kvz` receives it in the plain layout,
// `depth` its depth (the lowest of equally small ones), `lowBitBytes` the size of its low-bit
// records. The choice never depends on the threads. False when memory runs out.
bool codeSmallestFile(const Raster& raster, TaskPool& pool, const std::function<bool()>& beside,
                      std::vector<uint8_t>& kvz, int32_t& depth, int64_t& lowBitBytes) {
    const int tries = MaxDepth + 1;
    std::vector<RecordBlocks> blocks(static_cast<size_t>(tries));
    std::vector<std::unique_ptr<RecordCoding>> codings;
    Tasks first;
    for (int32_t d = 0; d < tries; ++d) {
        codings.push_back(std::make_unique<RecordCoding>(
            raster, d, pool.threads(), pool.threads() > 1, blocks[static_cast<size_t>(d)]));
        codings.back()->addFirstPass(first);
    }
    if (!pool.run(first)) {
        return false;
    }
    Tasks second;
    Tasks derivers;
    for (const auto& coding : codings) {
        coding->addSecondPass(second, derivers);
    }
    std::move(derivers.begin(), derivers.end(), std::back_inserter(second));
    if (beside) {
        second.push_back(beside);
    }
    if (!pool.run(second)) {
        return false;
    }
    codings.clear();
    const auto fileBytes = [&](int32_t d) {
        int64_t bytes = kvz::HeaderBytes;
        for (const CodedBlock& block : blocks[static_cast<size_t>(d)]) {
            bytes += recordBytes(block);
        }
        return bytes;
    };
    depth = 0;
    for (int32_t d = 1; d < tries; ++d) {
        if (fileBytes(d) < fileBytes(depth)) {
            depth = d;
        }
    }
    const RecordBlocks& chosen = blocks[static_cast<size_t>(depth)];
    kvz = assembleFile(raster, depth, chosen);
    lowBitBytes = lowBitRecordBytes(chosen);
    return true;
}

// A compress at `depth` of a picture read and an output opened, on the operation's pool.
bool compressOpened(Raster& raster, OutputFile& output, TaskPool& pool, int32_t depth,
                    double& compressionRatio, double& lowBitReduction, const EngineOptions& options,
                    const trailer::Original* original) {
    const int64_t pixels = int64_t{raster.width} * raster.height;
    int64_t fileBytes = 0;
    int64_t lowBitBytes = 0;
    try {
        // The pixels' hash comes from the source as read, taken while the records are coded; the
        // file's is taken as it is written.
        uint64_t pixelHash = 0;
        bool originalOk = true;
        const std::function<bool()> hashPixels = [&] {
            pixelHash = trailer::pixelHash(raster);
            originalOk = original == nullptr || originalHolds(raster, *original);
            return true;
        };
        trailer::FileHash hash;
        // With verify, the bytes written are kept too, to be restored before the commit.
        LargeBytes kept;
        const auto emit = [&](std::span<const uint8_t> bytes) {
            if (options.checksum) {
                hash.add(bytes);
            }
            if (options.verify) {
                kept.insert(kept.end(), bytes.begin(), bytes.end());
            }
            fileBytes += static_cast<int64_t>(bytes.size());
            return output.write(bytes);
        };
        std::vector<uint8_t> header;
        kvz::appendHeader(header, depth, raster.height, raster.width);
        if (!emit(header)) {
            return failWriting(options, Failure::WriteFailed, output);
        }
        // Each block is written straight from where it was coded, while the records after it are
        // still being coded, and released once written.
        const RecordSink write = [&](kvz::Record record, CodedBlock& block) {
            const auto length = recordLengthWord(block.data.size());
            const bool written = emit(length) && emit(block.data);
            if (record == kvz::Record::Ranks || record == kvz::Record::CodeList) {
                lowBitBytes += recordBytes(block);
            }
            block = CodedBlock{};
            return written;
        };
        RecordBlocks blocks;
        if (!codeRecords(raster, depth, pool, blocks, write,
                         options.checksum ? hashPixels : std::function<bool()>{})) {
            return output.failed() ? failWriting(options, Failure::WriteFailed, output)
                                   : failWith(options, Failure::OutOfMemory);
        }
        if (options.checksum) {
            if (!originalOk) {
                return reportFailure(options, Failure::UnreadableBitmap, SourceChangedReason);
            }
            // The check's bytes are hashed as they are made, not again as they go out.
            const std::vector<uint8_t> bytes =
                trailer::checkBytes(original, raster.width, raster.height, pixelHash, hash);
            if (!output.write(bytes)) {
                return failWriting(options, Failure::WriteFailed, output);
            }
            if (options.verify) {
                kept.insert(kept.end(), bytes.begin(), bytes.end());
            }
            fileBytes += static_cast<int64_t>(bytes.size());
        }
        if (options.verify && !verifyFile(kept, raster, options)) {
            return false;
        }
        raster = Raster{};
        kept = LargeBytes{};
        if (!output.commit()) {
            return failWriting(options, Failure::WriteFailed, output);
        }
    } catch (const std::bad_alloc&) {
        return failWith(options, Failure::OutOfMemory);
    }
    // S is the finished file's size: exactly the bytes just committed.
    compressionRatios(pixels, depth, fileBytes, lowBitBytes, compressionRatio, lowBitReduction);
    return true;
}

} // namespace

bool compressRaster(const Raster& raster, int32_t depth, std::vector<uint8_t>& kvz,
                    int64_t& lowBitBytes, int threads, bool checksum) {
    if (depth < MinDepth || depth > MaxDepth || !validRaster(raster)) {
        return false;
    }
    try {
        RecordBlocks blocks;
        TaskPool pool(threadCount(threads, 1, 1, int64_t{raster.width} * raster.height));
        if (!codeRecords(raster, depth, pool, blocks)) {
            return false;
        }
        kvz = assembleFile(raster, depth, blocks);
        if (checksum) {
            appendCheck(kvz, raster, trailer::pixelHash(raster), nullptr);
        }
        lowBitBytes = lowBitRecordBytes(blocks);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options) {
    setFailure(options, Failure::None);
    if (depth < MinDepth || depth > MaxDepth) {
        return reportFailure(options, Failure::UnreadableBitmap,
                             "depth " + std::to_string(depth) + " is outside 0 ... 3");
    }
    Raster raster;
    OutputFile output;
    trailer::Original original;
    // One pool serves the operation's passes: reading, deriving, coding.
    TaskPool pool(threadCount(options.threads, 1, 1, bmpPixels(inputPath)));
    return openSourceAndOutput(inputPath, outputPath, pool, options, raster, output, original) &&
           compressOpened(raster, output, pool, depth, compressionRatio, lowBitReduction, options,
                          &original);
}

bool chooseDepth(const Raster& raster, int32_t& depth, int threads) {
    if (!validRaster(raster)) {
        return false;
    }
    try {
        TaskPool pool(threadCount(threads, 1, 1, int64_t{raster.width} * raster.height));
        return chooseDepthOn(raster, pool, depth);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool compressImageAutoDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction, const EngineOptions& options) {
    setFailure(options, Failure::None);
    Raster raster;
    OutputFile output;
    trailer::Original original;
    TaskPool pool(threadCount(options.threads, 1, 1, bmpPixels(inputPath)));
    if (!openSourceAndOutput(inputPath, outputPath, pool, options, raster, output, original)) {
        return false;
    }
    try {
        if (!chooseDepthOn(raster, pool, depth)) {
            return failWith(options, Failure::OutOfMemory);
        }
    } catch (const std::bad_alloc&) {
        return failWith(options, Failure::OutOfMemory);
    }
    return compressOpened(raster, output, pool, depth, compressionRatio, lowBitReduction, options,
                          &original);
}

bool compressImageBestDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction, const EngineOptions& options) {
    setFailure(options, Failure::None);
    // Every depth is tried, whatever the threads: the file chosen must not depend on them.
    const int tries = MaxDepth + 1;
    Raster raster;
    OutputFile output;
    trailer::Original original;
    // The depths are coded side by side, each with as many threads as one compress would have.
    TaskPool pool(threadCount(options.threads, 1, tries, bmpPixels(inputPath)));
    if (!openSourceAndOutput(inputPath, outputPath, pool, options, raster, output, original)) {
        return false;
    }
    const int64_t pixels = int64_t{raster.width} * raster.height;
    try {
        uint64_t pixelHash = 0;
        bool originalOk = true;
        std::function<bool()> hashes;
        if (options.checksum) {
            hashes = [&] {
                pixelHash = trailer::pixelHash(raster);
                originalOk = originalHolds(raster, original);
                return true;
            };
        }
        std::vector<uint8_t> kvz;
        int64_t lowBitBytes = 0;
        int32_t best = 0;
        if (!codeSmallestFile(raster, pool, hashes, kvz, best, lowBitBytes)) {
            return failWith(options, Failure::OutOfMemory);
        }
        if (options.checksum) {
            if (!originalOk) {
                return reportFailure(options, Failure::UnreadableBitmap, SourceChangedReason);
            }
            appendCheck(kvz, raster, pixelHash, &original);
        }
        if (options.verify && !verifyFile(kvz, raster, options)) {
            return false;
        }
        raster = Raster{};
        if (!output.write(kvz) || !output.commit()) {
            return failWriting(options, Failure::WriteFailed, output);
        }
        depth = best;
        compressionRatios(pixels, best, static_cast<int64_t>(kvz.size()), lowBitBytes,
                          compressionRatio, lowBitReduction);
        return true;
    } catch (const std::bad_alloc&) {
        return failWith(options, Failure::OutOfMemory);
    }
}

bool compressBytes(std::span<const uint8_t> bitmap, DepthRule rule, int32_t& depth,
                   std::vector<uint8_t>& kvz, double& compressionRatio, double& lowBitReduction,
                   const EngineOptions& options) {
    setFailure(options, Failure::None);
    if (rule == DepthRule::Fixed && (depth < MinDepth || depth > MaxDepth)) {
        return reportFailure(options, Failure::UnreadableBitmap,
                             "depth " + std::to_string(depth) + " is outside 0 ... 3");
    }
    try {
        Raster raster;
        trailer::Original original;
        std::string why;
        if (!readBmpFromBytes(bitmap, raster, &why, options.checksum ? &original.bytes : nullptr)) {
            return reportFailure(options, Failure::UnreadableBitmap,
                                 why.empty() ? "the picture has no pixels" : why);
        }
        if (options.checksum) {
            original.fileBytes = bitmap.size();
            original.fileHash = trailer::fileHash(bitmap);
            if (!originalHolds(raster, original)) {
                return reportFailure(options, Failure::UnreadableBitmap, SourceChangedReason);
            }
        }
        // The depths and the bytes of the file roads: compressImage, …AutoDepth, …BestDepth.
        const int threads = options.threads;
        const int64_t pixels = int64_t{raster.width} * raster.height;
        int64_t lowBitBytes = 0;
        if (rule == DepthRule::Best) {
            TaskPool pool(threadCount(threads, 1, MaxDepth + 1, pixels));
            if (!codeSmallestFile(raster, pool, {}, kvz, depth, lowBitBytes)) {
                return failWith(options, Failure::OutOfMemory);
            }
        } else if ((rule == DepthRule::Auto && !chooseDepth(raster, depth, threads)) ||
                   !compressRaster(raster, depth, kvz, lowBitBytes, threads, false)) {
            return failWith(options, Failure::OutOfMemory);
        }
        if (options.checksum) {
            appendCheck(kvz, raster, trailer::pixelHash(raster), &original);
        }
        if (options.verify && !verifyFile(kvz, raster, options)) {
            return false;
        }
        compressionRatios(pixels, depth, static_cast<int64_t>(kvz.size()), lowBitBytes,
                          compressionRatio, lowBitReduction);
        return true;
    } catch (const std::bad_alloc&) {
        return failWith(options, Failure::OutOfMemory);
    }
}

void compressionRatios(int64_t pixels, int32_t depth, int64_t fileBytes, int64_t lowBitBytes,
                       double& compressionRatio, double& lowBitReduction) {
    compressionRatio = static_cast<double>(pixels * 3) / static_cast<double>(fileBytes);
    lowBitReduction = lowBitBytes == 0 ? 0.0
                                       : static_cast<double>(pixels * depth * 3) /
                                             (8.0 * static_cast<double>(lowBitBytes));
}

} // namespace talvex

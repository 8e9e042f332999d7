// The compress operation: a picture becomes the .kvz header, three predicted high-order plane
// records and, at depth 1–3, the rank plane and code list of the low-bit split. The records are
// coded concurrently (engine/record_coding.h) and handed on in file order, each as soon as it and
// those before it are done. The check (engine/trailer.h) follows the last record unless the caller
// asks for the plain layout, and with EngineOptions::verify the new file is restored in memory and
// compared with the source before it goes anywhere for good. One compress serves every form: a
// bitmap file in memory, a raster, a file to a file.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/depth_choice.h"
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

// The output file could not be created, written or put in place.
bool failWriting(EngineResult& result, Failure failure, const OutputFile& output) {
    if (output.error() == FileError::Exists) {
        failure = Failure::OutputExists; // another writer's file, or one that came meanwhile
    }
    return fail(result, failure, fileReason(output.error()), true);
}

// The bitmap reader refused the source, saying `why`: a lack of memory is no fault of the file.
bool failReading(EngineResult& result, const std::string& why) {
    if (why == BmpOutOfMemoryReason) {
        return fail(result, Failure::OutOfMemory, OutOfMemoryReason);
    }
    return fail(result, Failure::UnreadableBitmap, why.empty() ? "the picture has no pixels" : why);
}

bool depthOutOfRange(DepthChoice choice, EngineResult& result) {
    if (choice.rule == DepthRule::Fixed && (choice.depth < MinDepth || choice.depth > MaxDepth)) {
        return !fail(result, Failure::UnreadableBitmap,
                     "depth " + std::to_string(choice.depth) + " is outside 0 ... 3");
    }
    return false;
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
// only when complete, so a failure at any later step leaves an existing file untouched. With
// `keepOriginal`, the bytes of the source that are not pixels are kept in `original`, and the
// whole source file is hashed beside the reading of its rows.
bool openSourceAndOutput(const char* inputPath, const char* outputPath, TaskPool& pool,
                         bool keepOriginal, const EngineOptions& options, Raster& raster,
                         OutputFile& output, trailer::Original& original, EngineResult& result) {
    if (*outputPath == '\0') {
        return fail(result, Failure::CannotOpenOutput, fileErrorText(FileError::NotFound), true);
    }
    // Checked before anything is read or written: replacing the input would destroy it.
    if (sameFile(inputPath, outputPath)) {
        return fail(result, Failure::SameFile, "the output is the input file");
    }
    bool hashed = true;
    const auto hashSource = [&] {
        hashed = hashWholeFile(inputPath, original.fileHash, original.fileBytes);
        return true;
    };
    // The rows are read in parts, one per thread, as the passes after it share out the picture.
    const auto run = [&](std::span<const std::function<bool()>> parts) {
        if (!keepOriginal) {
            return pool.run(parts);
        }
        std::vector<std::function<bool()>> tasks(parts.begin(), parts.end());
        tasks.emplace_back(hashSource);
        return pool.run(tasks);
    };
    std::string why;
    if (!readBmp(inputPath, raster, pool.threads(), run, &why,
                 keepOriginal ? &original.bytes : nullptr) ||
        raster.width <= 0 || raster.height <= 0) {
        return failReading(result, why);
    }
    if (!hashed) {
        return fail(result, Failure::UnreadableBitmap, fileReason(FileError::Other));
    }
    if (!output.open(outputPath, inputPath,
                     options.replace ? ExistingTarget::Replace : ExistingTarget::Keep)) {
        return failWriting(result, Failure::CannotOpenOutput, output);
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

// The source's pixels restored from `kvz`, its check judged: the comparison EngineOptions::verify
// makes before a new file goes anywhere for good. Fails with VerifyFailed, or OutOfMemory when
// there is no room for the picture to compare.
bool verifyFile(std::span<const uint8_t> kvz, const Raster& source, const EngineOptions& options,
                EngineResult& result) {
    Raster restored;
    if (!allocateRaster(restored, source.width, source.height)) {
        return fail(result, Failure::OutOfMemory, OutOfMemoryReason);
    }
    EngineOptions restoring;
    restoring.threads = options.threads;
    restoring.sharers = options.sharers;
    const EngineResult back = restore(kvz, restored, restoring);
    if (back.failure == Failure::OutOfMemory) {
        return fail(result, Failure::OutOfMemory, OutOfMemoryReason);
    }
    if (!back.ok() || restored.bytes != source.bytes) {
        return fail(result, Failure::VerifyFailed,
                    "the new file does not restore to the bitmap's pixels");
    }
    return true;
}

// The one compress behind every form: `raster` at the depth `choice` gives, on `pool`, its bytes
// handed to `sink` as they are made, with the check after them (keeping `original` when given).
bool compressPicture(const Raster& raster, const trailer::Original* original, DepthChoice choice,
                     TaskPool& pool, const ByteSink& sink, const EngineOptions& options,
                     EngineResult& result) {
    result.width = raster.width;
    result.height = raster.height;
    int32_t depth = choice.depth;
    if (choice.rule == DepthRule::Auto && !chooseDepthOn(raster, pool, depth)) {
        return fail(result, Failure::OutOfMemory, OutOfMemoryReason);
    }
    // The pixels' hash comes from the source as read, taken while the records are coded; the
    // file's is taken as its bytes go out.
    uint64_t pixelHash = 0;
    bool originalOk = true;
    std::function<bool()> hashes;
    if (options.checksum) {
        hashes = [&] {
            pixelHash = trailer::pixelHash(raster);
            originalOk = original == nullptr || originalHolds(raster, *original);
            return true;
        };
    }
    trailer::FileHash hash;
    // With verify, the bytes made are kept too, to be restored before the caller keeps them.
    LargeBytes kept;
    int64_t fileBytes = 0;
    int64_t lowBitBytes = 0;
    bool refused = false;
    const auto emit = [&](std::span<const uint8_t> bytes) {
        if (options.checksum) {
            hash.add(bytes);
        }
        if (options.verify) {
            kept.insert(kept.end(), bytes.begin(), bytes.end());
        }
        fileBytes += static_cast<int64_t>(bytes.size());
        refused = refused || !sink(bytes);
        return !refused;
    };
    if (choice.rule == DepthRule::Best) {
        // Every depth coded in the same passes and held whole until the smallest file is known
        // (the lowest of equally small ones): the choice never depends on the threads.
        constexpr std::array<int32_t, MaxDepth + 1> depths{0, 1, 2, 3};
        std::vector<RecordBlocks> blocks(depths.size());
        if (!codeRecords(raster, depths, pool, blocks, {}, hashes)) {
            return fail(result, Failure::OutOfMemory, OutOfMemoryReason);
        }
        const auto bytesAt = [&](int32_t d) {
            int64_t bytes = kvz::HeaderBytes;
            for (const CodedBlock& block : blocks[static_cast<size_t>(d)]) {
                bytes += recordBytes(block);
            }
            return bytes;
        };
        depth = 0;
        for (const int32_t d : depths) {
            depth = bytesAt(d) < bytesAt(depth) ? d : depth;
        }
        const std::vector<uint8_t> file =
            assembleFile(raster, depth, blocks[static_cast<size_t>(depth)]);
        lowBitBytes = lowBitRecordBytes(blocks[static_cast<size_t>(depth)]);
        blocks.clear();
        if (!emit(file)) {
            return fail(result, Failure::WriteFailed);
        }
    } else {
        std::vector<uint8_t> header;
        kvz::appendHeader(header, depth, raster.height, raster.width);
        if (!emit(header)) {
            return fail(result, Failure::WriteFailed);
        }
        // Each block goes out straight from where it was coded, while the records after it are
        // still being coded, and is released once out.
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
        if (!codeRecords(raster, std::span(&depth, 1), pool, std::span(&blocks, 1), write,
                         hashes)) {
            return refused ? fail(result, Failure::WriteFailed)
                           : fail(result, Failure::OutOfMemory, OutOfMemoryReason);
        }
    }
    if (options.checksum) {
        if (!originalOk) {
            return fail(result, Failure::UnreadableBitmap, SourceChangedReason);
        }
        // The check's bytes are hashed as they are made, not again as they go out.
        const std::vector<uint8_t> bytes =
            trailer::checkBytes(original, raster.width, raster.height, pixelHash, hash);
        if (!sink(bytes)) {
            return fail(result, Failure::WriteFailed);
        }
        if (options.verify) {
            kept.insert(kept.end(), bytes.begin(), bytes.end());
        }
        fileBytes += static_cast<int64_t>(bytes.size());
    }
    if (options.verify && !verifyFile(kept, raster, options, result)) {
        return false;
    }
    const int64_t pixels = int64_t{raster.width} * raster.height;
    result.depth = depth;
    result.outputBytes = static_cast<uint64_t>(fileBytes);
    result.compressionRatio = static_cast<double>(pixels * 3) / static_cast<double>(fileBytes);
    result.lowBitReduction = lowBitBytes == 0 ? 0.0
                                              : static_cast<double>(pixels * depth * 3) /
                                                    (8.0 * static_cast<double>(lowBitBytes));
    return true;
}

// The threads of one compress of a picture of `pixels` pixels (0: not known): the depths of
// DepthRule::Best are coded side by side, each with as many threads as one compress would have.
int compressThreads(const EngineOptions& options, DepthChoice choice, int64_t pixels) {
    return threadCount(options.threads, options.sharers,
                       choice.rule == DepthRule::Best ? MaxDepth + 1 : 1, pixels);
}

// Runs `body` with a failed allocation told as "out of memory".
template <typename Body> EngineResult guarded(Body&& body) {
    EngineResult result;
    try {
        body(result);
    } catch (const std::bad_alloc&) {
        result = EngineResult{};
        fail(result, Failure::OutOfMemory, OutOfMemoryReason);
    }
    return result;
}

} // namespace

EngineResult compress(const Raster& picture, DepthChoice depth, const ByteSink& kvz,
                      const EngineOptions& options) {
    return guarded([&](EngineResult& result) {
        if (depthOutOfRange(depth, result)) {
            return;
        }
        if (!validPicture(picture)) {
            fail(result, Failure::UnreadableBitmap, "the picture has no pixels");
            return;
        }
        result.inputBytes = picture.bytes.size();
        TaskPool pool(compressThreads(options, depth, int64_t{picture.width} * picture.height));
        compressPicture(picture, nullptr, depth, pool, kvz, options, result);
    });
}

EngineResult compress(std::span<const uint8_t> bitmapFile, DepthChoice depth, const ByteSink& kvz,
                      const EngineOptions& options) {
    return guarded([&](EngineResult& result) {
        if (depthOutOfRange(depth, result)) {
            return;
        }
        const bool keepOriginal = options.checksum && options.originalFile;
        Raster raster;
        trailer::Original original;
        std::string why;
        if (!readBmpFromBytes(bitmapFile, raster, &why, keepOriginal ? &original.bytes : nullptr)) {
            failReading(result, why);
            return;
        }
        if (keepOriginal) {
            original.fileBytes = bitmapFile.size();
            original.fileHash = trailer::fileHash(bitmapFile);
        }
        result.inputBytes = bitmapFile.size();
        TaskPool pool(compressThreads(options, depth, int64_t{raster.width} * raster.height));
        compressPicture(raster, keepOriginal ? &original : nullptr, depth, pool, kvz, options,
                        result);
    });
}

EngineResult compressFile(const char* inputPath, const char* outputPath, DepthChoice depth,
                          const EngineOptions& options) {
    return guarded([&](EngineResult& result) {
        if (depthOutOfRange(depth, result)) {
            return;
        }
        const bool keepOriginal = options.checksum && options.originalFile;
        Raster raster;
        OutputFile output;
        trailer::Original original;
        // One pool serves the operation's passes: reading, deriving, coding.
        TaskPool pool(compressThreads(options, depth, bmpPixels(inputPath)));
        if (!openSourceAndOutput(inputPath, outputPath, pool, keepOriginal, options, raster, output,
                                 original, result)) {
            return;
        }
        result.inputBytes = keepOriginal
                                ? original.fileBytes
                                : static_cast<uint64_t>(std::max<int64_t>(fileSize(inputPath), 0));
        const ByteSink write = [&](std::span<const uint8_t> bytes) { return output.write(bytes); };
        if (!compressPicture(raster, keepOriginal ? &original : nullptr, depth, pool, write,
                             options, result)) {
            if (result.failure == Failure::WriteFailed) {
                failWriting(result, Failure::WriteFailed, output);
            }
            return;
        }
        raster = Raster{};
        if (!output.commit()) {
            failWriting(result, Failure::WriteFailed, output);
        }
    });
}

} // namespace talvex

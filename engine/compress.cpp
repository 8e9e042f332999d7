// The compress operation: a picture becomes the .kvz header, three predicted high-order plane
// records and, at depth 1–3, the rank plane and code list of the low-bit split. The records are
// coded concurrently (engine/record_coding.h) and handed on in file order, each as soon as it and
// those before it are done. The check (engine/trailer.h) follows the last record unless the caller
// asks for the plain layout, and with EngineOptions::verify the new file is restored in memory and
// compared with the source before it goes anywhere for good. One compress serves every form: a
// bitmap file in memory, a raster, a file to a file. A bitmap is never read whole: its rows are
// read a band at a time where they lie (engine/picture_source.h), once for the residuals' ranges
// and once for the records.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/depth_choice.h"
#include "engine/engine.h"
#include "engine/failure_reason.h"
#include "engine/kvz_layout.h"
#include "engine/picture_source.h"
#include "engine/record_coding.h"
#include "engine/trailer.h"
#include "parallel/parallel.h"
#include "streams/streams.h"

#include <algorithm>
#include <array>
#include <atomic>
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

// The first steps of every compress of a file: the source bitmap opened, its headers checked,
// and the output opened, each with a failure of its own. A bitmap without pixels would give
// blocks without values, which the low-bit split cannot take; it is refused like any other bitmap
// we cannot compress, before the output is touched. The output goes to a temporary file beside
// the target and replaces it only when complete, so a failure at any later step leaves an
// existing file untouched. With `keepOriginal`, the bytes of the source that are not pixels are
// kept in `original`.
bool openSourceAndOutput(const char* inputPath, const char* outputPath, bool keepOriginal,
                         const EngineOptions& options, BmpRows& bitmap, OutputFile& output,
                         trailer::Original& original, EngineResult& result) {
    if (*outputPath == '\0') {
        return fail(result, Failure::CannotOpenOutput, fileErrorText(FileError::NotFound), true);
    }
    // Checked before anything is read or written: replacing the input would destroy it.
    if (sameFile(inputPath, outputPath)) {
        return fail(result, Failure::SameFile, "the output is the input file");
    }
    std::string why;
    if (!bitmap.open(inputPath, &why, keepOriginal ? &original.bytes : nullptr)) {
        return failReading(result, why);
    }
    if (!output.open(outputPath, inputPath,
                     options.replace ? ExistingTarget::Replace : ExistingTarget::Keep)) {
        return failWriting(result, Failure::CannotOpenOutput, output);
    }
    return true;
}

// The source's pixels restored from `kvz`, its check judged, and compared with the picture's
// rows band by band: the comparison EngineOptions::verify makes before a new file goes anywhere
// for good. Fails with VerifyFailed, or OutOfMemory when there is no room for the picture to
// compare, or as the source says when its rows cannot be read again.
bool verifyFile(std::span<const uint8_t> kvz, const PictureSource& source,
                const EngineOptions& options, EngineResult& result) {
    Raster restored;
    if (!allocateRaster(restored, source.width(), source.height())) {
        return fail(result, Failure::OutOfMemory, OutOfMemoryReason);
    }
    EngineOptions restoring;
    restoring.threads = options.threads;
    restoring.sharers = options.sharers;
    const EngineResult back = restore(kvz, restored, restoring);
    if (back.failure == Failure::OutOfMemory) {
        return fail(result, Failure::OutOfMemory, OutOfMemoryReason);
    }
    bool same = back.ok();
    if (same && source.raster() != nullptr) {
        same = restored.bytes == source.raster()->bytes;
    }
    const int32_t bandRows =
        std::max<int32_t>(1, static_cast<int32_t>((size_t{1} << 20) / restored.rowBytes()));
    std::vector<uint8_t> rows;
    for (int32_t first = 0; same && source.raster() == nullptr && first < restored.height;
         first += bandRows) {
        const int32_t last = std::min(restored.height, first + bandRows);
        rows.resize(static_cast<size_t>(last - first) * restored.rowBytes());
        if (!source.read(first, last, rows)) {
            return fail(result, Failure::UnreadableBitmap, source.failure());
        }
        same = std::equal(rows.begin(), rows.end(), restored.row(first));
    }
    if (!same) {
        return fail(result, Failure::VerifyFailed,
                    "the new file does not restore to the bitmap's pixels");
    }
    return true;
}

// Whether the rows every record was made from are the rows the first pass read, whose pad bytes
// were kept and which the original file's hash took in: a file that changed while it was read
// never gets a check that a restore could not meet.
bool sameRowsThroughout(const CodedRows& coded) {
    return std::all_of(coded.rowHashes.begin(), coded.rowHashes.end(),
                       [&](uint64_t sum) { return sum == coded.measuredRowHashes; });
}

// The failure of a compress whose coding stopped: the source's reason when it could not be read
// (or changed), else the sink's refusal or a lack of memory.
bool failCoding(EngineResult& result, const PictureSource& source, const RecordSpill& spill,
                bool refused) {
    if (source.failed()) {
        return fail(result, Failure::UnreadableBitmap, source.failure());
    }
    if (spill.error() != FileError::None) {
        return fail(result, Failure::WriteFailed, fileReason(spill.error()), true);
    }
    return refused ? fail(result, Failure::WriteFailed)
                   : fail(result, Failure::OutOfMemory, OutOfMemoryReason);
}

// The one compress behind every form: the picture `source` gives, at the depth `choice` gives,
// on `pool`, its bytes handed to `sink` as they are made, with the check after them. With
// `original` (what a bitmap holds besides its pixels, and its size), the check keeps the original
// file, whose hash is taken as the first pass reads its rows.
bool compressPicture(const PictureSource& source, trailer::Original* original, DepthChoice choice,
                     TaskPool& pool, RecordSpill& spill, const ByteSink& sink,
                     const EngineOptions& options, EngineResult& result) {
    const int32_t width = source.width();
    const int32_t height = source.height();
    result.width = width;
    result.height = height;
    int32_t depth = choice.depth;
    if (choice.rule == DepthRule::Auto && !chooseDepthOn(source, pool, depth)) {
        return failCoding(result, source, spill, false);
    }
    // The pixels' hash is taken from the rows as they are coded; the file's as its bytes go out.
    CodedRows coded;
    coded.hashPixels = options.checksum;
    trailer::FileHash sourceHash;
    if (original != nullptr) {
        sourceHash.add(original->bytes.header);
        coded.fileHash = &sourceHash;
    }
    trailer::FileHash hash;
    // With verify, the bytes made are kept too, to be restored before the caller keeps them.
    LargeBytes keptBytes;
    int64_t fileBytes = 0;
    int64_t lowBitBytes = 0;
    bool refused = false;
    const auto emit = [&](std::span<const uint8_t> bytes) {
        if (options.checksum) {
            hash.add(bytes);
        }
        if (options.verify) {
            keptBytes.insert(keptBytes.end(), bytes.begin(), bytes.end());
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
        if (!codeRecords(source, depths, pool, blocks, spill, {}, &coded)) {
            return failCoding(result, source, spill, false);
        }
        const auto bytesAt = [&](int32_t d) {
            int64_t bytes = kvz::HeaderBytes;
            for (const CodedRecord& block : blocks[static_cast<size_t>(d)]) {
                bytes += recordBytes(block);
            }
            return bytes;
        };
        depth = 0;
        for (const int32_t d : depths) {
            depth = bytesAt(d) < bytesAt(depth) ? d : depth;
        }
        RecordBlocks& chosen = blocks[static_cast<size_t>(depth)];
        lowBitBytes = lowBitRecordBytes(chosen);
        std::vector<uint8_t> header;
        kvz::appendHeader(header, depth, height, width);
        if (!emit(header)) {
            return fail(result, Failure::WriteFailed);
        }
        for (int r = 0; r < kvz::recordCount(depth); ++r) {
            CodedRecord& record = chosen[static_cast<size_t>(r)];
            if (!emit(recordLengthWord(record.size())) || !spill.writeOut(record, emit)) {
                return failCoding(result, source, spill, refused);
            }
        }
    } else {
        std::vector<uint8_t> header;
        kvz::appendHeader(header, depth, height, width);
        if (!emit(header)) {
            return fail(result, Failure::WriteFailed);
        }
        // Each block goes out straight from where it was coded, while the records after it are
        // still being coded, and is released once out.
        const RecordSink write = [&](kvz::Record record, CodedRecord& block) {
            if (record == kvz::Record::Ranks || record == kvz::Record::CodeList) {
                lowBitBytes += recordBytes(block);
            }
            return emit(recordLengthWord(block.size())) && spill.writeOut(block, emit);
        };
        RecordBlocks blocks;
        if (!codeRecords(source, std::span(&depth, 1), pool, std::span(&blocks, 1), spill, write,
                         &coded)) {
            return failCoding(result, source, spill, refused);
        }
    }
    source.finish();
    if (original != nullptr) {
        sourceHash.add(original->bytes.trailing);
        original->fileHash = sourceHash.value();
    }
    // Without the check too: at depth 1–3 the code list came from the first pass's colours.
    if (!sameRowsThroughout(coded)) {
        return fail(result, Failure::UnreadableBitmap, SourceChangedReason);
    }
    if (options.checksum) {
        // The check's bytes are hashed as they are made, not again as they go out.
        const std::vector<uint8_t> bytes =
            trailer::checkBytes(original, width, height, coded.pixelHash, hash);
        if (!sink(bytes)) {
            return fail(result, Failure::WriteFailed);
        }
        if (options.verify) {
            keptBytes.insert(keptBytes.end(), bytes.begin(), bytes.end());
        }
        fileBytes += static_cast<int64_t>(bytes.size());
    }
    if (options.verify && !verifyFile(keptBytes, source, options, result)) {
        return false;
    }
    const int64_t pixels = int64_t{width} * height;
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

// What the coded records of a compress to a file may hold in memory together while they wait for
// their turn: the records of a picture of some 50 megapixels at a fixed depth; those of a larger
// picture, or of four depths, spill the rest.
constexpr int64_t RecordMemoryBudget = int64_t{64} << 20;

std::atomic<int64_t>& recordBudgetForTesting() {
    static std::atomic<int64_t> budget{-1};
    return budget;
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

void setRecordBudgetForTesting(int64_t bytes) {
    recordBudgetForTesting() = bytes;
}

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
        const PictureSource source(picture);
        RecordSpill spill;
        compressPicture(source, nullptr, depth, pool, spill, kvz, options, result);
    });
}

EngineResult compress(std::span<const uint8_t> bitmapFile, DepthChoice depth, const ByteSink& kvz,
                      const EngineOptions& options) {
    return guarded([&](EngineResult& result) {
        if (depthOutOfRange(depth, result)) {
            return;
        }
        const bool keepOriginal = options.checksum && options.originalFile;
        BmpRows bitmap;
        trailer::Original original;
        std::string why;
        if (!bitmap.open(bitmapFile, &why, keepOriginal ? &original.bytes : nullptr)) {
            failReading(result, why);
            return;
        }
        original.fileBytes = bitmapFile.size();
        result.inputBytes = bitmapFile.size();
        TaskPool pool(compressThreads(options, depth, int64_t{bitmap.width()} * bitmap.height()));
        const PictureSource source(bitmap);
        RecordSpill spill;
        compressPicture(source, keepOriginal ? &original : nullptr, depth, pool, spill, kvz,
                        options, result);
    });
}

EngineResult compressFile(const char* inputPath, const char* outputPath, DepthChoice depth,
                          const EngineOptions& options) {
    return guarded([&](EngineResult& result) {
        if (depthOutOfRange(depth, result)) {
            return;
        }
        const bool keepOriginal = options.checksum && options.originalFile;
        BmpRows bitmap;
        OutputFile output;
        trailer::Original original;
        if (!openSourceAndOutput(inputPath, outputPath, keepOriginal, options, bitmap, output,
                                 original, result)) {
            return;
        }
        result.inputBytes = bitmap.form().fileBytes;
        // One pool serves the operation's passes: reading, deriving, coding.
        TaskPool pool(compressThreads(options, depth, int64_t{bitmap.width()} * bitmap.height()));
        const PictureSource source(bitmap);
        original.fileBytes = bitmap.form().fileBytes;
        const ByteSink write = [&](std::span<const uint8_t> bytes) { return output.write(bytes); };
        // Records that must wait past the budget wait in temporary files beside the output,
        // which go when the records are out or the compress ends.
        const int64_t budget = recordBudgetForTesting().load();
        RecordSpill spill(budget < 0 ? RecordMemoryBudget : budget, [outputPath] {
            auto file = std::make_unique<OutputFile>();
            return file->open(outputPath) ? std::move(file) : nullptr;
        });
        if (!compressPicture(source, keepOriginal ? &original : nullptr, depth, pool, spill, write,
                             options, result)) {
            if (result.failure == Failure::WriteFailed && spill.error() == FileError::None) {
                failWriting(result, Failure::WriteFailed, output);
            }
            return;
        }
        if (!output.commit()) {
            failWriting(result, Failure::WriteFailed, output);
        }
    });
}

} // namespace talvex

// Compression engine: the .kvz file's layout and the two operations that write and read it.
#pragma once

#include "common/pictures.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

// What a compressed file's integrity check says of it.
enum class Check {
    Absent, // no check: a file of the plain layout
    Holds,  // the file's bytes and the restored pixels (and original file) match their hashes
    Fails,  // the check is there but a hash does not match, or the check itself is damaged
};

// Why an operation failed, for the caller to tell its user.
enum class Failure {
    None,
    UnreadableBitmap, // the source is not a bitmap the engine can compress
    CannotOpenOutput, // the output file cannot be created
    UnreadableInput,  // the compressed file cannot be opened or read
    DamagedFile,      // the compressed file is damaged
    WriteFailed,      // writing or committing the output failed
    OutOfMemory,
    SameFile,         // the output is the input itself
    ChecksumMismatch, // the compressed file's integrity check does not hold
    VerifyFailed,     // the new file does not restore to the source's pixels
    NotKvz,           // the input's header is not that of a .kvz file
    OutputExists,     // the output exists (or came to exist) and may not be replaced
};

// What a failure was about, in the words its user is told: why, and which of the operation's two
// files it concerns. The text is short: the system's reason for a file that cannot be opened or
// written ("No such file or directory", "No space left on device", …), the bitmap reader's for a
// bitmap it refuses ("not a BMP file", …), the damaged part of a compressed file ("record 5 does
// not decode", "checksum mismatch", …), or "out of memory".
struct FailureReason {
    std::string text;
    bool aboutOutput = false; // the output concerned, not the input
};

// What a restore gave.
struct RestoreSummary {
    Check check = Check::Absent;
    bool keepsOriginal = false; // the file keeps the original bitmap file
    bool original = false;      // the bitmap restored is that very file
    uint64_t bitmapBytes = 0;   // the size of the bitmap restored
};

struct EngineOptions {
    // Threads one operation may use; 0 lets threadCount decide. The bytes written never depend
    // on it.
    int threads = 0;
    // When set, receives why an operation failed (Failure::None after a success).
    Failure* failure = nullptr;
    // When set, receives the failure's reason (empty after a success).
    FailureReason* reason = nullptr;
    // Compress: write the integrity trailer after the last record (the default); false writes
    // the plain layout, byte for byte as files without a check.
    bool checksum = true;
    // Compress: before the output replaces anything, decode the new file in memory and compare it
    // with the source's pixels; a difference fails the operation (Failure::VerifyFailed).
    bool verify = false;
    // Whether an existing file at the output may be replaced. When false, an output that exists
    // when the operation starts, or comes to exist while it runs, fails it as OutputExists and is
    // left as it is: the output's name is taken only if nothing holds it by then.
    bool replace = true;
    // Restore: write the very bitmap file that was compressed, when the .kvz keeps it (files
    // written with the check do); false writes the standard form of its pixels (54-byte headers,
    // bottom-up, zero padding), as files without it restore.
    bool originalFile = true;
    // Restore: read the records alone and nothing after them: no check, no original file. For
    // files of the plain layout that something was appended to.
    bool ignoreCheck = false;
    // Restore: when set, receives what the restore gave.
    RestoreSummary* restored = nullptr;
};

// Compresses a 24-bit bitmap into a .kvz file at `depth` 0 … 3. On success both ratios are set.
// On failure an existing file at `outputPath` is untouched, and EngineOptions::failure says why:
// UnreadableBitmap for a bitmap that cannot be read (or a depth out of range), CannotOpenOutput
// for an output that cannot be created, VerifyFailed when verify found the new file wrong,
// WriteFailed or OutOfMemory for the rest.
bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options = {});
// The depth an automatic compress uses, estimated from a sample of the picture: 16 strips of rows
// spread down it, 1/32 of its rows in all (the whole of a small picture; the middle columns of a
// short wide one, at most a sixteenth of its pixels beyond 65,536), coded at each depth
// from 0 upwards until a depth codes them no smaller than the one below; `depth` receives the
// one before it (ties go to the lower depth). The choice depends on the pixels alone, never on
// the threads. False for an invalid raster or when memory runs out.
bool chooseDepth(const Raster& raster, int32_t& depth, int threads = 1);
// compressImage at the depth chooseDepth gives for the bitmap's picture; `depth` receives it.
// Failures and results as compressImage.
bool compressImageAutoDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction,
                            const EngineOptions& options = {});
// compressImage at every depth 0 … 3, keeping the smallest file; `depth` receives the one chosen,
// the lowest of equally small files. The depths are coded concurrently on one pool, and the
// choice never depends on the threads. Failures and results as compressImage.
bool compressImageBestDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction,
                            const EngineOptions& options = {});
// Restores a .kvz file into a bitmap: the very file that was compressed when the .kvz keeps it
// (EngineOptions::originalFile), else the standard form of its pixels. False for a file that
// cannot be read, is not a .kvz file (NotKvz) or is damaged, or a bitmap that cannot be written;
// a file whose integrity check does not hold fails as ChecksumMismatch, before anything is
// written.
bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options = {});

// Where a restore in memory hands its bitmap's bytes, in order; false refuses them.
using BitmapSink = std::function<bool(std::span<const uint8_t> bytes)>;
// restoreImage of a .kvz file held in memory (read from a pipe, say): the bitmap's bytes go to
// `sink` only once every check holds, the original file's included; a null sink restores and
// checks without writing anything (`talvex test`). Failures, reasons and the summary as
// restoreImage gives them; a sink that refuses bytes fails it as WriteFailed.
bool restoreBytes(std::span<const uint8_t> kvz, const BitmapSink* sink,
                  const EngineOptions& options = {});
// compressImage, compressImageAutoDepth or compressImageBestDepth of a bitmap file held in
// memory: `kvz` receives the very bytes those write for that file. `depth` is the depth asked
// when `rule` is Fixed, and receives the depth used.
enum class DepthRule { Fixed, Auto, Best };
bool compressBytes(std::span<const uint8_t> bitmap, DepthRule rule, int32_t& depth,
                   std::vector<uint8_t>& kvz, double& compressionRatio, double& lowBitReduction,
                   const EngineOptions& options = {});

// The same in memory. `lowBitBytes` is the size of records 4 and 5 with their length words.
// `threads` as EngineOptions::threads (0: the default).
// compressRaster needs a picture of at least one pixel whose bytes are width × height × 3.
// restoreRaster checks the header and every record length against the bytes at hand before it
// allocates anything; a damaged file or a failed allocation gives false. A `raster` that already
// has the file's size is reused (all its bytes are overwritten); otherwise it is reallocated.
// compressRaster writes the plain layout unless `checksum` asks for the trailer. restoreRaster
// checks a file with a trailer as restoreImage does (its bytes before decoding, its pixels
// after) and gives false when the check fails; `check` (when given) receives the verdict.
bool compressRaster(const Raster& raster, int32_t depth, std::vector<uint8_t>& kvz,
                    int64_t& lowBitBytes, int threads = 1, bool checksum = false);
bool restoreRaster(std::span<const uint8_t> kvz, Raster& raster, int threads = 1,
                   Check* check = nullptr);
// The two ratios a compress reports, from the picture's pixels, the depth, the file's size and
// the low-bit records' size (lowBitReduction is 0.0 when there are none, as at depth 0).
void compressionRatios(int64_t pixels, int32_t depth, int64_t fileBytes, int64_t lowBitBytes,
                       double& compressionRatio, double& lowBitReduction);

// The largest size a .kvz file that starts with `head` can have: its header and record lengths,
// as far as they have arrived, bound the rest; 0 for a header that no .kvz file has. For reading
// a pipe or a device, which has no size of its own.
int64_t kvzSizeBound(std::span<const uint8_t> head);

// A look inside a .kvz file without restoring it (`talvex info`).
struct KvzRecordInfo {
    int64_t offset = 0;      // of the record's length word in the file
    int64_t storedBytes = 0; // 4 + the block length
    int32_t count = 0;       // values in the block's header
    int32_t minValue = 0;
    int32_t alphabetSize = 0;
    bool decodes = false; // the block decodes with the count its position calls for
};
struct KvzInfo {
    // Whether the header passed its checks; depth, width and height mean nothing otherwise.
    bool headerValid = false;
    int32_t depth = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<KvzRecordInfo> records;
    bool consistent = false; // the whole file restores (and its check, if any, holds)
    Check check = Check::Absent;
    std::string problem; // why not, when it is not
    // What the file keeps of the original bitmap file, when its check does: a restore then gives
    // that very file back, else the standard form of its pixels.
    bool keepsOriginal = false;
    uint64_t originalBytes = 0;   // the original file's size
    uint64_t headerBytes = 0;     // its bytes before the pixels
    uint32_t infoHeaderBytes = 0; // the form of its info header: 40, 108, 124 bytes …
    int32_t pixelsPerMetreX = 0;  // its resolution as stored
    int32_t pixelsPerMetreY = 0;
    bool topDown = false;
    uint32_t profileBytes = 0;  // an embedded colour profile's, as the info header names it
    uint64_t paddingBytes = 0;  // row padding kept because it is not zero
    uint64_t trailingBytes = 0; // bytes after its pixels
};
bool inspectKvz(std::span<const uint8_t> kvz, KvzInfo& info);

// Test seam for fault injection: when set, every record's masked block passes through `fault` as
// soon as it is coded, before it is written or kept, as a fault of the coder would change it;
// `record` is its place in the file, 0 for the first. An empty function turns it off.
using RecordFault = std::function<void(int record, std::span<uint8_t> maskedBlock)>;
void setRecordFaultForTesting(RecordFault fault);

} // namespace talvex

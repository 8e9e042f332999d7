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

// How a compress picks its depth: the one asked, the one estimated from a sample of the picture
// (16 strips of rows spread down it, 1/32 of its rows in all, coded at each depth from 0 upwards
// until a depth codes them no smaller than the one below; ties go to the lower depth), or the
// smallest of the whole files at every depth (the lowest of equally small ones). Neither choice
// ever depends on the threads.
enum class DepthRule { Fixed, Auto, Best };
struct DepthChoice {
    DepthRule rule = DepthRule::Fixed;
    int32_t depth = 0; // the depth asked, 0 … 3, when `rule` is Fixed
};

struct EngineOptions {
    // Threads one operation may use; 0 lets threadCount decide, for `sharers` operations sharing
    // the machine at once (the jobs of a batch). The bytes written never depend on either.
    int threads = 0;
    int sharers = 1;
    // Compress: write a check after the last record (the default); false writes the plain
    // layout, byte for byte as files without a check.
    bool checksum = true;
    // Compress: before the output goes anywhere for good, restore the new file in memory and
    // compare it with the source's pixels; a difference fails the operation (VerifyFailed).
    bool verify = false;
    // Compress (with the check): keep every byte of the source bitmap file that is not a pixel,
    // so that a restore gives that very file back. Restore: write the very bitmap file that was
    // compressed, when the .kvz keeps it; false writes the standard form of its pixels (54-byte
    // headers, bottom-up, zero padding), as files without it restore.
    bool originalFile = true;
    // Restore: read the records alone and nothing after them: no check, no original file. For
    // files of the plain layout that something was appended to.
    bool ignoreCheck = false;
    // The file forms: whether an existing file at the output may be replaced. When false, an
    // output that exists when the operation starts, or comes to exist while it runs, fails it as
    // OutputExists and is left as it is: the output's name is taken only if nothing holds it by
    // then.
    bool replace = true;
};

// What an operation gave: its failure with the reason carried from where it happened, or the
// facts of its success.
struct EngineResult {
    Failure failure = Failure::None;
    FailureReason reason;
    int32_t depth = 0; // the file's depth: the one a compress used, the one a restore read
    int32_t width = 0;
    int32_t height = 0;
    uint64_t inputBytes = 0;  // the bitmap file's size (compress) or the .kvz file's (restore)
    uint64_t outputBytes = 0; // the bytes the operation wrote (or would write)
    // Compress: the picture's pixel bytes over the file's size, and at depth 1–3 the low-order
    // bits' bytes over the low-bit records' (0.0 at depth 0).
    double compressionRatio = 0.0;
    double lowBitReduction = 0.0;
    // Restore: the bitmap's size over the .kvz file's.
    double restoreRatio = 0.0;
    // Restore: what the check said, whether the file keeps the original bitmap file, and whether
    // the bitmap given is that very file.
    Check check = Check::Absent;
    bool keepsOriginal = false;
    bool original = false;

    bool ok() const { return failure == Failure::None; }
};

// Where an operation hands the bytes it makes, in order; false refuses them (the operation then
// fails as WriteFailed). After a failure, whatever a sink took is to be thrown away.
using ByteSink = std::function<bool(std::span<const uint8_t> bytes)>;

// The two operations, over bytes. Compress takes a bitmap file held in memory, or a picture's
// pixels alone (a raster of at least one pixel; its check then keeps no original file), and
// gives the .kvz file's bytes to `kvz`, as the records finish (all at once for DepthRule::Best),
// the check after them. Failures: UnreadableBitmap (a bitmap that cannot be read, a depth out of
// range), VerifyFailed, OutOfMemory, WriteFailed (the sink refused).
EngineResult compress(std::span<const uint8_t> bitmapFile, DepthChoice depth, const ByteSink& kvz,
                      const EngineOptions& options = {});
EngineResult compress(const Raster& picture, DepthChoice depth, const ByteSink& kvz,
                      const EngineOptions& options = {});
// Restore takes a .kvz file held in memory. The bitmap's bytes go to `bitmap` only once every
// check holds, the original file's included; a null sink restores and checks without writing
// anything (`talvex test`). The raster form gives the pixels alone (a raster that already has the
// file's size is reused: every byte is overwritten). Failures: NotKvz, DamagedFile,
// ChecksumMismatch, OutOfMemory, WriteFailed (the sink refused).
EngineResult restore(std::span<const uint8_t> kvz, const ByteSink* bitmap,
                     const EngineOptions& options = {});
EngineResult restore(std::span<const uint8_t> kvz, Raster& picture,
                     const EngineOptions& options = {});

// The same from file to file. The output goes to a temporary file beside the target and takes
// its name only once complete and every check holds, so a failure leaves an existing file
// untouched. Failures as above, and: SameFile (the output is the input), UnreadableInput (a .kvz
// file that cannot be read), CannotOpenOutput, OutputExists, WriteFailed (with the system's
// reason, about the output). Neither holds the picture: the bitmap's rows, and the .kvz
// file's records, are read a band at a time where they lie, and the records written as they
// finish (those that must wait past 64 MiB in temporary files beside the output).
EngineResult compressFile(const char* inputPath, const char* outputPath, DepthChoice depth,
                          const EngineOptions& options = {});
EngineResult restoreFile(const char* inputPath, const char* outputPath,
                         const EngineOptions& options = {});

// compressFile at a fixed `depth` 0 … 3, and restoreFile, in the operations' classic form: true
// on success, with both ratios set by a compress.
bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options = {});
bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options = {});

// The largest size a .kvz file that starts with `head` can have: its header and record lengths,
// as far as they have arrived, bound the rest; 0 for a header that no .kvz file has. For reading
// a pipe or a device, which has no size of its own.
int64_t kvzSizeBound(std::span<const uint8_t> head);

// The facts of a .kvz file held in memory, from its header, its records' lengths and what follows
// them, with nothing decoded or hashed: depth, width, height, inputBytes, keepsOriginal, and
// outputBytes, the size of the bitmap a restore gives by default (the original file when the
// file keeps it, else the standard form). `check` is Holds when a whole check lies where the
// records end (still to be compared with anything: only a restore proves it), Absent when
// nothing follows them. Fails as NotKvz or DamagedFile when the layout does not hold, and as
// ChecksumMismatch when what follows the records is no whole check.
EngineResult describe(std::span<const uint8_t> kvz);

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

} // namespace talvex

// Compression engine: the .kvz file's layout and the two operations that write and read it.
#pragma once

#include "common/pictures.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// ---------------------------------------------------------------------------------------------
// Operations
// ---------------------------------------------------------------------------------------------

// Why an operation failed, for the caller to tell its user.
enum class Failure {
    None,
    UnreadableBitmap, // the source is not a bitmap the engine can compress
    CannotOpenOutput, // the output file cannot be created
    UnreadableInput,  // the compressed file cannot be opened or read
    DamagedFile,      // the compressed file is damaged
    WriteFailed,      // writing or committing the output failed
    OutOfMemory,
};

struct EngineOptions {
    // Threads one operation may use; 0 lets threadCount decide. The bytes written never depend
    // on it.
    int threads = 0;
    // When set, receives why an operation failed (Failure::None after a success).
    Failure* failure = nullptr;
};

// Compresses a 24-bit bitmap into a .kvz file at `depth` 0 … 3. On success both ratios are set.
// On failure an existing file at `outputPath` is untouched, and EngineOptions::failure says why:
// UnreadableBitmap for a bitmap that cannot be read (or a depth out of range), CannotOpenOutput
// for an output that cannot be created, WriteFailed or OutOfMemory for the rest.
bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options = {});
// compressImage at the depths worth trying, keeping the smallest file: 0 and 1 always, 2 and 3
// too when there are at least four cores. The depths are coded concurrently (their threads
// share out EngineOptions::threads, or the cores); `depth` receives the one chosen, the lowest
// of equally small files. Failures and results as compressImage.
bool compressImageBestDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction,
                            const EngineOptions& options = {});
// Restores a .kvz file into a bitmap. False for a file that cannot be read or is damaged, or a
// bitmap that cannot be written.
bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options = {});

// The same in memory. `lowBitBytes` is the size of records 4 and 5 with their length words.
// `threads` as EngineOptions::threads (0: the default).
// compressRaster needs a picture of at least one pixel whose bytes are width × height × 3.
// restoreRaster checks the header and every record length against the bytes at hand before it
// allocates anything; a damaged file or a failed allocation gives false. A `raster` that already
// has the file's size is reused (all its bytes are overwritten); otherwise it is reallocated.
bool compressRaster(const Raster& raster, int32_t depth, std::vector<uint8_t>& kvz,
                    int64_t& lowBitBytes, int threads = 1);
bool restoreRaster(std::span<const uint8_t> kvz, Raster& raster, int threads = 1);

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
    int32_t depth = 0;
    int32_t width = 0;
    int32_t height = 0;
    std::vector<KvzRecordInfo> records;
    bool consistent = false; // the whole file restores
    std::string problem;     // why not, when it is not
};
bool inspectKvz(std::span<const uint8_t> kvz, KvzInfo& info);

} // namespace talvex

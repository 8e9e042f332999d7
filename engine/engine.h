// Compression engine: the .kvz file's layout and the two operations that write and read it, plus
// the report texts that the window and the command line show for them.
#pragma once

#include "common/pictures.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// ---------------------------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------------------------

inline constexpr const char* WrongFileFormatText = "Wrong file format";
inline constexpr const char* CannotOpenOutputText = "Can't open output file";

// Where the engine's warnings go: message boxes in the Windows program, the standard error
// stream in the command-line tool. `context` is passed back to `show` unchanged.
struct Notifier {
    void (*show)(void* context, const char* text) = nullptr;
    void* context = nullptr;
};
// The process-wide default, used when an operation is given no notifier of its own. Without one
// set, warnings go to the standard error stream.
void setDefaultNotifier(const Notifier& notifier);
void notifyWarning(const Notifier* notifier, const char* text);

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
    // Where warnings go; null means the process-wide default.
    const Notifier* notifier = nullptr;
    // When set, receives why an operation failed (Failure::None after a success).
    Failure* failure = nullptr;
};

// Compresses a 24-bit bitmap into a .kvz file at `depth` 0 … 3. On success both ratios are set.
// On failure an existing file at `outputPath` is untouched. An unreadable bitmap has then been
// reported as "Wrong file format" and an output that cannot be created as "Can't open output
// file"; a failed write or a lack of memory gives false without a warning of its own.
bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options = {});
// compressImage at the depths worth trying, keeping the smallest file: 0 and 1 always, 2 and 3
// too when there are at least four cores. The depths are coded concurrently (their threads
// share out EngineOptions::threads, or the cores); `depth` receives the one chosen, the lowest
// of equally small files. Warnings and results as compressImage.
bool compressImageBestDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction,
                            const EngineOptions& options = {});
// Restores a .kvz file into a bitmap. False for a file that cannot be read or is damaged, or a
// bitmap that cannot be written; shows no warning of its own.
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

// ---------------------------------------------------------------------------------------------
// Reports and names, shared by the dialogs and the command line
// ---------------------------------------------------------------------------------------------

inline constexpr const char* PixelsIdenticalReport = " Pixel data is identical   ";
inline constexpr const char* PixelsDifferentReport = " Pixel data is different   ";

std::string compressReport(const char* inputPath, const char* outputPath, double compressionRatio,
                           double lowBitReduction);
// `ratio` is the restored bitmap's byte count divided by the compressed file's.
std::string restoreReport(const char* inputPath, const char* outputPath, double ratio);
// The restore report's ratio from the two files' sizes (0.0 when one cannot be measured).
double restoreRatio(const char* compressedPath, const char* bitmapPath);

// What a path's last three characters say it is ("BMP" or "KVZ" in any case).
enum class FileKind { Bitmap, Compressed, Other };
FileKind fileKindByName(std::string_view path);
// The proposed output name: the last three characters replaced by "kvz" or "bmp" in lower case.
// Empty for FileKind::Other.
std::string proposeOutputName(std::string_view path);

} // namespace talvex

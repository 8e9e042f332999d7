// What the Windows program and the command-line tool share in front of the engine: the texts
// both show, where warnings go, the one door for converting a file (convertFile: the replace
// policy, the engine's operation on files or bytes, the warnings, the report), and the output
// names proposed.
#pragma once

#include "engine/engine.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace talvex {

// ---------------------------------------------------------------------------------------------
// Texts
// ---------------------------------------------------------------------------------------------

inline constexpr const char* WrongFileFormatText = "Wrong file format";
inline constexpr const char* CannotOpenOutputText = "Can't open output file";
inline constexpr const char* CompressFailedText = "Error data compression";
inline constexpr const char* RestoreFailedText = "Error data decompression";
inline constexpr const char* OutOfMemoryText = "Not enough memory";

inline constexpr const char* PixelsIdenticalReport = " Pixel data is identical   ";
inline constexpr const char* PixelsDifferentReport = " Pixel data is different   ";

// ---------------------------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------------------------

// Where the operations' warnings go: message boxes in the Windows program, the standard error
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
// Converting a file: the one door for the window and the command line
// ---------------------------------------------------------------------------------------------

// Test restores and checks without writing anything.
enum class Operation { Compress, Restore, Test };

// One conversion as a user asks for it. The input is a file, or bytes read already (a pipe,
// standard input), which `input` then only names; the output is a file, or a sink (standard
// output). EngineOptions::replace says whether an existing output may be replaced: when it may
// not, an output that exists is refused as OutputExists before anything is read, and one that
// comes to exist meanwhile is refused by the commit itself.
struct ConversionRequest {
    Operation operation = Operation::Compress;
    std::string input;                  // the input's path, or its name in reports
    std::span<const uint8_t> bytes;     // the input's bytes, when `fromBytes`
    bool fromBytes = false;             // the input is `bytes`, not the file at `input`
    std::string output;                 // the output's path; empty: proposeOutputName(input)
    const ByteSink* sink = nullptr;     // when set, the output's bytes go here, not to a file
    DepthChoice depth;                  // a compress's depth: fixed, Auto or Best
    EngineOptions engine;               // threads, sharers, check, verify, original file, replace
    const Notifier* notifier = nullptr; // where warnings go; null: the process-wide default
};

// What a conversion gave: the engine's result (its failure and reason, the depth, the sizes and
// ratios), the output named, and on success the report the window shows.
struct ConversionResult {
    EngineResult engine;
    std::string output;
    std::string report;

    bool ok() const { return engine.ok(); }
};

// Runs one conversion. A bitmap that cannot be read (with a valid depth) is shown as "Wrong file
// format", and an output that cannot be created, or that is the input itself, as "Can't open
// output file"; any other failure is left for the caller to tell. The input is never its own
// output (SameFile, told before OutputExists).
ConversionResult convertFile(const ConversionRequest& request);
// The output policy alone, as convertFile applies it before anything is read: SameFile,
// OutputExists, or success. For a caller that must know before it reads its input (a pipe).
EngineResult checkOutput(const ConversionRequest& request);

// ---------------------------------------------------------------------------------------------
// Reports and names
// ---------------------------------------------------------------------------------------------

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

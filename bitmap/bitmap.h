// Bitmap files: reading, validating and writing 24-bit BMP files, measuring files, and comparing
// the pixels of two bitmaps.
#pragma once

#include "common/files.h"
#include "common/pictures.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace talvex {

// Width and height as stored in the headers (height negative for a top-down file); 0 × 0 when
// the headers cannot be read.
void readBmpSize(const char* path, int32_t& width, int32_t& height);
// Reads the pixels into `raster` (capacity width × height, as readBmpSize gave, height's
// magnitude). False for anything but a valid 24-bit uncompressed bitmap that fits.
//
// Every reader here that can refuse a file says why through `reason`, when it is given: a short
// lower-case text for the check that failed ("not a BMP file", "32 bits per pixel; only 24-bit
// bitmaps are supported", "compressed bitmaps are not supported", "the file is shorter than its
// header says", "the picture has no pixels", "out of memory", …), or the system's reason when the
// file cannot be opened or read ("No such file or directory", …). A file that does not start
// with "BM" is still read when it passes every check; when it fails one it is "not a BMP file".
bool readBmpPixels(const char* path, Raster& raster, int32_t width, int32_t height,
                   std::string* reason = nullptr);
// Writes a bottom-up 24-bit bitmap with 54-byte headers. The file appears only when complete;
// on failure an existing file at `path` is untouched. `modelPath`, when given, is the file the
// bitmap was made from: a `path` that is that same file is refused, and a new file takes its
// permission bits. `error`, when given, receives the system's reason when the file cannot be
// created, written or put in place (FileError::None for any other failure).
bool writeBmp(const char* path, const Raster& raster, int32_t width, int32_t height,
              const char* modelPath = nullptr, FileError* error = nullptr);
// The number of bytes in a file, or −1 when it cannot be opened. 64-bit.
int64_t countFileBytes(const char* path);

// How the pixels of two bitmaps compare: only the dimensions and the pixel bytes count, never the
// headers, the row order or the pad bytes. Unreadable when a file is not a readable 24-bit
// bitmap (a bitmap of 0 rows or columns is readable); the first file is checked first.
enum class PixelComparison { Identical, Different, Unreadable };
struct PixelComparisonResult {
    PixelComparison comparison = PixelComparison::Unreadable;
    int unreadableFile = -1; // when Unreadable: 0 for the first path, 1 for the second
    std::string reason;      // when Unreadable: why, as the readers above say it
};
PixelComparisonResult comparePixelData(const char* firstPath, const char* secondPath);
// True when comparePixelData finds the pixels Identical.
bool comparePixels(const char* firstPath, const char* secondPath);

// Whether the file at `path` is long enough for the 54 header bytes and `rows` rows of `width`
// pixels. Callers ask before allocating for a header's dimensions, so that a file of a few
// bytes cannot demand gigabytes; readBmpPixels makes the exact check afterwards.
bool fileCanHoldPixels(const char* path, int32_t width, int32_t rows);

// Convenience: readBmpSize + allocation + readBmpPixels. False for any failure.
bool readBmp(const char* path, Raster& raster, std::string* reason = nullptr);
// The same with the rows read in up to `parts` parts of a few megabytes each, every part through
// a file handle of its own. `run` runs the parts' tasks, at once where it can, and gives false
// when any of them failed. The checks and the result are those of readBmp.
using PartRunner = std::function<bool(std::span<const std::function<bool()>> tasks)>;
bool readBmp(const char* path, Raster& raster, int parts, const PartRunner& run,
             std::string* reason = nullptr);

// The same reader over bytes in memory (for fuzzing and tests).
void readBmpSizeFromBytes(std::span<const uint8_t> file, int32_t& width, int32_t& height);
bool readBmpPixelsFromBytes(std::span<const uint8_t> file, Raster& raster, int32_t width,
                            int32_t height, std::string* reason = nullptr);
// readBmp over a whole file in memory (one read from a pipe, say): the same checks and result.
bool readBmpFromBytes(std::span<const uint8_t> file, Raster& raster, std::string* reason = nullptr);

// writeBmp's bytes handed to `sink` in order instead of a file (standard output, say); false as
// soon as the sink refuses some.
using ByteSink = std::function<bool(std::span<const uint8_t> bytes)>;
bool writeBmpTo(const ByteSink& sink, const Raster& raster, int32_t width, int32_t height);
// The number of bytes writeBmp writes for a picture of `width` × `height`.
uint64_t bmpFileBytes(int32_t width, int32_t height);
// The pieces of those bytes, for a writer that puts the rows in place out of order: the 54-byte
// headers, and the stride of a row (its 3 × width bytes and zeros up to a multiple of 4). Row r
// (0 at the top) starts at BmpHeaderBytes + (height − 1 − r) × stride.
inline constexpr size_t BmpHeaderBytes = 54;
std::array<uint8_t, BmpHeaderBytes> bmpHeader(int32_t width, int32_t height);
size_t bmpStride(int32_t width);

} // namespace talvex

// Bitmap files: reading, validating and writing 24-bit BMP files, measuring files, and comparing
// the pixels of two bitmaps.
#pragma once

#include "common/files.h"
#include "common/pictures.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// Everything a bitmap file holds besides its pixels, as the reader found it: with the pixels, the
// very file again, byte for byte.
struct BmpOriginal {
    // Every byte before the first stored row: the file header, the info header in whichever form
    // it was written (40, 108, 124 bytes or any other), masks, a palette, a colour profile placed
    // there, and any gap before the pixels.
    std::vector<uint8_t> header;
    // The pad bytes of every stored row, in the file's order of rows, when any of them is not
    // zero; empty when they all are (as every writer leaves them).
    std::vector<uint8_t> padding;
    // The bytes after the last row: a colour profile placed there, or anything a writer left.
    std::vector<uint8_t> trailing;
};

// Where the parts of a bitmap file of a picture lie.
struct BmpForm {
    uint64_t headerBytes = 0; // the offset of the first stored row
    size_t rowBytes = 0;      // 3 × width
    size_t stride = 0;        // a stored row with its pad bytes
    int32_t rows = 0;
    bool bottomUp = true; // the last row of the picture is stored first
    uint64_t fileBytes = 0;
    // The offset of picture row `row` (0 at the top) in the file.
    uint64_t rowOffset(int32_t row) const {
        const auto stored = static_cast<uint64_t>(bottomUp ? rows - 1 - row : row);
        return headerBytes + stored * stride;
    }
};
// The form of the file that `original` and a picture of `width` × `height` make, after checking
// that they fit together as the reader found them: a header that the reader takes for a 24-bit
// uncompressed bitmap of exactly that size whose pixels start where the header ends, and pad bytes
// for every row or none. False, with the reason, when they do not (a damaged record of them).
bool bmpFormOf(const BmpOriginal& original, int32_t width, int32_t height, BmpForm& form,
               std::string* reason = nullptr);
// The form of the bitmap writeBmp writes: 54-byte headers, bottom-up, zero padding.
BmpForm standardBmpForm(int32_t width, int32_t height);
// The very file `original` was read from, of the pixels of `raster`, handed to `sink` in order:
// its header bytes, the rows in its order with their pad bytes, the bytes after them. False when
// they do not fit together (bmpFormOf) or the sink refuses some.
bool writeBmpOriginalTo(const std::function<bool(std::span<const uint8_t>)>& sink,
                        const Raster& raster, const BmpOriginal& original);

// Width and height as stored in the headers (height negative for a top-down file); 0 × 0 when
// the headers cannot be read.
void readBmpSize(const char* path, int32_t& width, int32_t& height);
// Reads the pixels into `raster` (capacity width × height, as readBmpSize gave, height's
// magnitude). False for anything but a valid 24-bit uncompressed bitmap that fits. Bytes after
// the last row (a colour profile placed there, as the format allows) do not make a file invalid.
//
// Every reader here that can refuse a file says why through `reason`, when it is given: a short
// lower-case text for the check that failed ("not a BMP file", "32 bits per pixel; only 24-bit
// bitmaps are supported", "compressed bitmaps are not supported", "the file is shorter than its
// header says", "the picture has no pixels", "out of memory", …), or the system's reason when the
// file cannot be opened or read ("No such file or directory", …). A file that does not start
// with "BM" is still read when it passes every check; when it fails one it is "not a BMP file".
// A reader that ran out of memory says BmpOutOfMemoryReason, so that a caller can tell it apart.
inline constexpr const char* BmpOutOfMemoryReason = "out of memory";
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

// Convenience: readBmpSize + allocation + readBmpPixels. False for any failure. With `original`,
// the bytes of the file that are not pixels are kept there.
bool readBmp(const char* path, Raster& raster, std::string* reason = nullptr,
             BmpOriginal* original = nullptr);
// The same with the rows read in up to `parts` parts of a few megabytes each, every part through
// a file handle of its own. `run` runs the parts' tasks, at once where it can, and gives false
// when any of them failed. The checks and the result are those of readBmp.
using PartRunner = std::function<bool(std::span<const std::function<bool()>> tasks)>;
bool readBmp(const char* path, Raster& raster, int parts, const PartRunner& run,
             std::string* reason = nullptr, BmpOriginal* original = nullptr);

// A bitmap opened for reading its rows where they lie, a band at a time, in any order and from
// several threads at once, so that the file is never held whole: a file on disk, or a bitmap's
// bytes in memory (which must outlive it). open() makes every check readBmp makes of the headers
// and the size, and with `original` keeps the bytes before the rows and after them there; the
// rows' pad bytes go there as the rows are read, and finish() drops them when all are zero.
class BmpRows {
public:
    bool open(const char* path, std::string* reason = nullptr, BmpOriginal* original = nullptr);
    bool open(std::span<const uint8_t> file, std::string* reason = nullptr,
              BmpOriginal* original = nullptr);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    const BmpForm& form() const { return form_; }

    // Picture rows first … last − 1 (0 at the top) into `pixels`, 3 × width bytes each, and
    // each row's stored bytes, its pad bytes included, to `stored` with the row's number; with
    // `keepPadding`, the rows' pad bytes go to the original kept at open (each row's once: no two
    // reads that keep them may take the same row at once). False, with the reason, when a read
    // fails or comes back short (the file changed or failed).
    using StoredRow = std::function<void(int32_t row, std::span<const uint8_t> bytes)>;
    bool read(int32_t first, int32_t last, std::span<uint8_t> pixels, const StoredRow& stored = {},
              std::string* reason = nullptr, bool keepPadding = false) const;
    // The stored bytes of picture rows first … last − 1 again, in the file's order, from their
    // pixels (`pixels`, as read() gave them) and the pad bytes read() kept: the bytes the file
    // held there, for a hash of the file taken in its order while the rows are read in any.
    void storedBytes(int32_t first, int32_t last, std::span<const uint8_t> pixels,
                     const std::function<void(std::span<const uint8_t>)>& add) const;
    // Once every row has been read.
    void finish();

private:
    template <typename Source, typename Holds>
    bool locate(Source& source, const Holds& holds, std::string* reason, BmpOriginal* original);

    void reset();

    std::unique_ptr<InputFile> file_;
    std::span<const uint8_t> bytes_;
    bool inMemory_ = false;
    int32_t width_ = 0;
    int32_t height_ = 0;
    BmpForm form_;
    BmpOriginal* original_ = nullptr;
};

// The largest size a bitmap file that starts with `head` can have: its headers bound its rows,
// and the bytes after them are taken up to 4 GiB; 0 for headers that none of the bitmaps read here
// has. For reading a pipe or a device, which has no size of its own.
int64_t bmpSizeBound(std::span<const uint8_t> head);

// The same reader over bytes in memory (for fuzzing and tests).
void readBmpSizeFromBytes(std::span<const uint8_t> file, int32_t& width, int32_t& height);
bool readBmpPixelsFromBytes(std::span<const uint8_t> file, Raster& raster, int32_t width,
                            int32_t height, std::string* reason = nullptr);
// readBmp over a whole file in memory (one read from a pipe, say): the same checks and result.
bool readBmpFromBytes(std::span<const uint8_t> file, Raster& raster, std::string* reason = nullptr,
                      BmpOriginal* original = nullptr);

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

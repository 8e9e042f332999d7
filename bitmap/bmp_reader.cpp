// Reading 24-bit BMP files: the headers' dimensions, validation, and the pixel rows copied into a
// Raster. One parser serves files on disk and bytes in memory through a small byte source.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/little_endian.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>

namespace talvex {

namespace {

constexpr size_t FileHeaderBytes = 14;
constexpr uint32_t MinInfoHeaderBytes = 40;
constexpr size_t InfoHeaderRestBytes = 36; // the info header after its biSize field
constexpr size_t SkipChunkBytes = 4096;
// Pixel rows are read in blocks of about this many bytes (at least one row) and then spread over
// the Raster, so a large picture costs a few hundred reads, not one per row or pad. The block
// stays in the cache between the read and the copy, and is small enough to come from the heap
// rather than from a mapping of its own, whose pages would all fault in first.
constexpr size_t ReadBlockBytes = size_t{64} << 10;
// The fewest bytes of rows worth a part of their own when a bitmap is read in parts.
constexpr int64_t MinPartBytes = int64_t{2} << 20;

// Where the pixel rows of a checked bitmap lie in its file.
struct BmpRowLayout {
    int64_t offset = 0; // of the first stored row
    size_t stride = 0;  // bytes per stored row, with its pad
    size_t rowBytes = 0;
    int32_t rows = 0;
    bool bottomUp = true;
    uint64_t end = 0;       // just past the last row
    uint64_t fileBytes = 0; // the whole file's
};

// The bytes of a file, read in order through InputFile.
class FileSource {
public:
    bool open(const char* path) { return file_.open(path); }
    int64_t size() const { return file_.size(); }
    size_t read(std::span<uint8_t> bytes) { return file_.read(bytes); }
    bool seek(int64_t offset) { return file_.seek(offset); }
    FileError error() const { return file_.error(); }

private:
    InputFile file_;
};

// The same interface over bytes already in memory.
class MemorySource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    int64_t size() const { return static_cast<int64_t>(bytes_.size()); }
    size_t read(std::span<uint8_t> bytes) {
        const size_t n = std::min(bytes.size(), bytes_.size() - position_);
        if (n > 0) {
            std::memcpy(bytes.data(), bytes_.data() + position_, n);
        }
        position_ += n;
        return n;
    }

    FileError error() const { return FileError::None; }

private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
};

// Why a bitmap is refused: the reader's checks each give their own text through `reason` (when
// it is given). Returns false, for `return refuse(...)`.
bool refuse(std::string* reason, std::string text) {
    if (reason != nullptr && reason->empty()) {
        *reason = std::move(text);
    }
    return false;
}

constexpr const char* NotBmpText = "not a BMP file";
constexpr const char* OutOfMemoryText = BmpOutOfMemoryReason;
constexpr const char* ShortFileText = "the file is shorter than its header says";

// A read that came back short: the system's reason when it gave one, else the file ended early.
template <typename Source> bool refuseShortRead(const Source& source, std::string* reason) {
    const FileError error = source.error();
    return refuse(reason, error == FileError::None ? ShortFileText : fileErrorText(error));
}

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

// The fields of the file header and the first 40 bytes of the info header that matter here.
struct BmpHeaders {
    uint32_t offBits = 0;     // bfOffBits: where the pixel rows start
    uint32_t infoSize = 0;    // biSize
    int32_t width = 0;        // biWidth
    int32_t height = 0;       // biHeight: negative for a top-down file
    uint16_t bitCount = 0;    // biBitCount
    uint32_t compression = 0; // biCompression
    bool signed_ = false;     // the file starts with "BM"
    // The 54 bytes as read: the file header and the first 40 bytes of the info header.
    std::array<uint8_t, BmpHeaderBytes> raw{};
};

// Reads exactly bytes.size() bytes: a file that ends inside its headers is not a bitmap, and
// header fields that were not read must not be used.
template <typename Source> bool readExact(Source& source, std::span<uint8_t> bytes) {
    return source.read(bytes) == bytes.size();
}

template <typename Source> bool skipBytes(Source& source, uint64_t count) {
    uint8_t scratch[SkipChunkBytes];
    while (count > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof scratch));
        if (!readExact(source, std::span<uint8_t>(scratch, n))) {
            return false;
        }
        count -= n;
    }
    return true;
}

// The 54 bytes of the two headers, up to and including biClrImportant. Headers with a negative
// width or a height of −2^31 describe no picture (its magnitude has no 32-bit value), so they
// count as unreadable. The signature is not required, but a file without it that fails a check
// is called what it most likely is: not a bitmap at all.
template <typename Source>
bool readHeaders(Source& source, BmpHeaders& headers, std::string* reason = nullptr) {
    uint8_t* const fileHeader = headers.raw.data();
    uint8_t* const sizeField = fileHeader + FileHeaderBytes;
    uint8_t* const info = sizeField + 4;
    const bool gotFileHeader = readExact(source, std::span<uint8_t>(fileHeader, FileHeaderBytes));
    if (gotFileHeader) {
        headers.signed_ = fileHeader[0] == 'B' && fileHeader[1] == 'M';
    }
    const auto refuseHeaders = [&](std::string text) {
        return refuse(reason, headers.signed_ ? std::move(text) : std::string(NotBmpText));
    };
    if (!gotFileHeader || !readExact(source, std::span<uint8_t>(sizeField, 4))) {
        return source.error() != FileError::None
                   ? refuseShortRead(source, reason)
                   : refuseHeaders("the file ends inside its headers");
    }
    headers.offBits = loadWord(fileHeader + 10);
    headers.infoSize = loadWord(sizeField);
    if (headers.infoSize < MinInfoHeaderBytes) {
        return refuseHeaders("an info header of " + std::to_string(headers.infoSize) +
                             " bytes is not supported");
    }
    if (!readExact(source, std::span<uint8_t>(info, InfoHeaderRestBytes))) {
        return source.error() != FileError::None
                   ? refuseShortRead(source, reason)
                   : refuseHeaders("the file ends inside its headers");
    }
    headers.width = static_cast<int32_t>(loadWord(info + 0));
    headers.height = static_cast<int32_t>(loadWord(info + 4));
    headers.bitCount = le16(info + 10);
    headers.compression = loadWord(info + 12);
    if (headers.width < 0) {
        return refuseHeaders("the width " + std::to_string(headers.width) + " is negative");
    }
    if (headers.height == std::numeric_limits<int32_t>::min()) {
        return refuseHeaders("the height " + std::to_string(headers.height) + " is out of range");
    }
    return true;
}

template <typename Source> void readSize(Source& source, int32_t& width, int32_t& height) {
    width = 0;
    height = 0;
    BmpHeaders headers;
    if (readHeaders(source, headers)) {
        width = headers.width;
        height = headers.height;
    }
}

// The pixel format: 24 bits per pixel, uncompressed. Checked before any size is formed from the
// headers, so that a bitmap of another kind is called what it is, whatever its length.
bool checkPixelFormat(const BmpHeaders& headers, std::string* reason) {
    const auto refuseHeaders = [&](std::string text) {
        return refuse(reason, headers.signed_ ? std::move(text) : std::string(NotBmpText));
    };
    if (headers.bitCount != 24) {
        return refuseHeaders(std::to_string(headers.bitCount) +
                             " bits per pixel; only 24-bit bitmaps are supported");
    }
    if (headers.compression != 0) {
        return refuseHeaders("compressed bitmaps are not supported");
    }
    return true;
}

// Validates the headers against the caller's Raster and finds where the rows lie, leaving the
// source at the first of them. Every check that can fail comes before the first pixel is written.
// Bytes after the last row (a colour profile placed there, or whatever a writer left) are
// accepted; `layout.end` says where they start. With `header`, every byte before the first row
// is kept there.
template <typename Source>
bool locatePixels(Source& source, const Raster* raster, int32_t width, int32_t height,
                  BmpRowLayout& layout, std::string* reason = nullptr,
                  std::vector<uint8_t>* header = nullptr) {
    const int64_t fileBytes = source.size();
    BmpHeaders headers;
    if (fileBytes < 0) {
        return refuseShortRead(source, reason);
    }
    if (!readHeaders(source, headers, reason) || !checkPixelFormat(headers, reason)) {
        return false;
    }
    const auto refuseHeaders = [&](std::string text) {
        return refuse(reason, headers.signed_ ? std::move(text) : std::string(NotBmpText));
    };
    const int64_t rows = std::abs(static_cast<int64_t>(headers.height));
    // A picture that could not be held in memory is refused before any size is formed from it;
    // with width × rows ≤ MaxPixels < 2^31 every 64-bit size below is exact.
    if (headers.width > 0 && rows > MaxPixels / headers.width) {
        return refuseHeaders("the picture is too large (" + std::to_string(headers.width) + " x " +
                             std::to_string(rows) + " pixels)");
    }
    uint64_t consumed = FileHeaderBytes + 4 + InfoHeaderRestBytes;
    // Headers or a gap that run past the end of the file fail here without reading them.
    if (headers.infoSize - MinInfoHeaderBytes > static_cast<uint64_t>(fileBytes) - consumed) {
        return refuseHeaders(ShortFileText);
    }
    if (consumed + (headers.infoSize - MinInfoHeaderBytes) > headers.offBits) {
        return refuseHeaders("the pixels start inside the headers");
    }
    if (headers.offBits > static_cast<uint64_t>(fileBytes)) {
        return refuseHeaders(ShortFileText);
    }
    if (header != nullptr) {
        try {
            header->assign(headers.raw.begin(), headers.raw.end());
            header->resize(headers.offBits);
        } catch (const std::bad_alloc&) {
            return refuse(reason, OutOfMemoryText);
        }
        if (!readExact(source, std::span<uint8_t>(*header).subspan(consumed))) {
            return refuseShortRead(source, reason);
        }
    } else if (!skipBytes(source, headers.offBits - consumed)) {
        return refuseShortRead(source, reason); // the gap is cut short
    }
    consumed = headers.offBits;
    const size_t rowBytes = static_cast<size_t>(headers.width) * 3;
    const size_t stride = (rowBytes + 3) & ~size_t{3};
    // The rows must all be there, the last one's pad included.
    const uint64_t end = consumed + stride * static_cast<uint64_t>(rows);
    if (static_cast<uint64_t>(fileBytes) < end) {
        return refuseHeaders(ShortFileText);
    }
    // Last, so that a file's own fault is named before the caller's: the picture must fit the
    // capacity claimed, and the Raster must really hold it.
    if (raster != nullptr &&
        (width < 0 || height < 0 || headers.width > width || rows > height ||
         raster->width < width || raster->height < height ||
         raster->bytes.size() < raster->rowBytes() * static_cast<size_t>(raster->height))) {
        return refuse(reason, "the picture is larger than the room made for it");
    }
    layout.offset = static_cast<int64_t>(consumed);
    layout.stride = stride;
    layout.rowBytes = rowBytes;
    layout.rows = static_cast<int32_t>(rows);
    layout.bottomUp = headers.height > 0;
    layout.end = end;
    layout.fileBytes = static_cast<uint64_t>(fileBytes);
    return true;
}

// Copies the stored rows first … last − 1 (in the file's order), read from the source's position
// on, into their rows of the raster; with `padding` (the pad bytes of every stored row, in the
// file's order), each row's pad bytes go there too. Only a read that fails midway (a medium
// error, a file cut while being read) leaves rows partly copied, and is reported as a failure.
template <typename Source>
bool copyRows(Source& source, const BmpRowLayout& layout, int32_t first, int32_t last,
              Raster& raster, std::string* reason = nullptr, std::span<uint8_t> padding = {}) {
    if (first < 0 || last > layout.rows || first >= last || layout.rowBytes == 0) {
        return first == last || layout.rowBytes == 0;
    }
    const size_t stride = layout.stride;
    const auto count = static_cast<size_t>(last - first);
    const size_t rowsPerBlock = std::min(count, std::max<size_t>(1, ReadBlockBytes / stride));
    // Every byte of the block is read before it is used, so it is not zeroed first.
    std::unique_ptr<uint8_t[]> block;
    try {
        block = std::make_unique_for_overwrite<uint8_t[]>(rowsPerBlock * stride);
    } catch (const std::bad_alloc&) {
        return refuse(reason, OutOfMemoryText);
    }
    const auto rows = static_cast<size_t>(layout.rows);
    for (size_t start = static_cast<size_t>(first); start < static_cast<size_t>(last);
         start += rowsPerBlock) {
        const size_t n = std::min(rowsPerBlock, static_cast<size_t>(last) - start);
        if (!readExact(source, std::span<uint8_t>(block.get(), n * stride))) {
            return refuseShortRead(source, reason);
        }
        for (size_t i = 0; i < n; ++i) {
            const size_t stored = start + i; // the file's row
            const size_t target = layout.bottomUp ? rows - 1 - stored : stored;
            std::memcpy(raster.row(static_cast<int32_t>(target)), block.get() + i * stride,
                        layout.rowBytes);
            if (!padding.empty()) {
                const size_t pad = stride - layout.rowBytes;
                std::memcpy(padding.data() + stored * pad,
                            block.get() + i * stride + layout.rowBytes, pad);
            }
        }
    }
    return true;
}

// Room for every stored row's pad bytes, when the original is kept and the rows have any.
bool preparePadding(const BmpRowLayout& layout, BmpOriginal* original, std::string* reason) {
    if (original == nullptr) {
        return true;
    }
    try {
        original->padding.assign(
            (layout.stride - layout.rowBytes) * static_cast<size_t>(layout.rows), 0);
    } catch (const std::bad_alloc&) {
        return refuse(reason, OutOfMemoryText);
    }
    return true;
}

// Pad bytes that are all zero are what every writer writes: nothing to keep.
void dropZeroPadding(BmpOriginal* original) {
    if (original != nullptr && std::all_of(original->padding.begin(), original->padding.end(),
                                           [](uint8_t b) { return b == 0; })) {
        original->padding = {};
    }
}

std::span<uint8_t> paddingOf(BmpOriginal* original) {
    return original == nullptr ? std::span<uint8_t>() : std::span<uint8_t>(original->padding);
}

// The bytes after the last row, read from where the source stands (just past the rows).
template <typename Source>
bool readTrailing(Source& source, const BmpRowLayout& layout, BmpOriginal* original,
                  std::string* reason) {
    if (original == nullptr) {
        return true;
    }
    try {
        original->trailing.resize(static_cast<size_t>(layout.fileBytes - layout.end));
    } catch (const std::bad_alloc&) {
        return refuse(reason, OutOfMemoryText);
    }
    return readExact(source, original->trailing) || refuseShortRead(source, reason);
}

template <typename Source>
bool readPixels(Source& source, Raster& raster, int32_t width, int32_t height, std::string* reason,
                BmpOriginal* original = nullptr) {
    BmpRowLayout layout;
    if (!locatePixels(source, &raster, width, height, layout, reason,
                      original == nullptr ? nullptr : &original->header) ||
        !preparePadding(layout, original, reason) ||
        !copyRows(source, layout, 0, layout.rows, raster, reason, paddingOf(original)) ||
        !readTrailing(source, layout, original, reason)) {
        return false;
    }
    dropZeroPadding(original);
    return true;
}

} // namespace

int64_t bmpSizeBound(std::span<const uint8_t> head) {
    constexpr int64_t MaxTrailingBytes = 0xFFFFFFFFll;
    if (head.size() < FileHeaderBytes + 4) {
        return std::numeric_limits<int64_t>::max();
    }
    if (loadWord(head.data() + FileHeaderBytes) < MinInfoHeaderBytes) {
        return 0;
    }
    if (head.size() < BmpHeaderBytes) {
        return std::numeric_limits<int64_t>::max();
    }
    MemorySource source(head.first(BmpHeaderBytes));
    BmpHeaders headers;
    if (!readHeaders(source, headers) || !checkPixelFormat(headers, nullptr)) {
        return 0;
    }
    const int64_t rows = std::abs(static_cast<int64_t>(headers.height));
    const int64_t stride = (int64_t{headers.width} * 3 + 3) & ~int64_t{3};
    return int64_t{headers.offBits} + stride * rows + MaxTrailingBytes;
}

bool fileCanHoldPixels(const char* path, int32_t width, int32_t rows) {
    // Division form: stride × rows can pass 2^63 for headers that claim 2^31 − 1 of both.
    const int64_t bytes = fileSize(path);
    const int64_t headerBytes = FileHeaderBytes + 4 + InfoHeaderRestBytes;
    const int64_t stride = (int64_t{width} * 3 + 3) & ~int64_t{3};
    return width >= 0 && rows >= 0 && bytes >= headerBytes &&
           (stride == 0 || rows <= (bytes - headerBytes) / stride);
}

void readBmpSize(const char* path, int32_t& width, int32_t& height) {
    width = 0;
    height = 0;
    FileSource source;
    if (source.open(path)) {
        readSize(source, width, height);
    }
}

bool readBmpPixels(const char* path, Raster& raster, int32_t width, int32_t height,
                   std::string* reason) {
    FileSource source;
    if (!source.open(path)) {
        return refuse(reason, fileErrorText(source.error()));
    }
    return readPixels(source, raster, width, height, reason);
}

void readBmpSizeFromBytes(std::span<const uint8_t> file, int32_t& width, int32_t& height) {
    MemorySource source(file);
    readSize(source, width, height);
}

bool readBmpPixelsFromBytes(std::span<const uint8_t> file, Raster& raster, int32_t width,
                            int32_t height, std::string* reason) {
    MemorySource source(file);
    return readPixels(source, raster, width, height, reason);
}

namespace {

// After the headers: the picture's size checked (it has pixels, and the file, as `holds` says,
// is long enough for its rows) and the raster allocated for it. False, with the reason, otherwise.
template <typename Holds>
bool checkPictureHeaders(const BmpHeaders& headers, const Holds& holds, int32_t& rows,
                         std::string* reason) {
    const int32_t width = headers.width;
    // height is never −2^31 here (readHeaders refuses it), so its magnitude is a valid int32.
    rows = headers.height < 0 ? -headers.height : headers.height;
    if (!checkPixelFormat(headers, reason)) {
        return false;
    }
    if (width == 0 || rows == 0) {
        return refuse(reason, "the picture has no pixels");
    }
    if (!holds(width, rows)) {
        return refuse(reason, headers.signed_ ? ShortFileText : NotBmpText);
    }
    return true;
}

template <typename Holds>
bool allocateForHeaders(const BmpHeaders& headers, const Holds& holds, Raster& raster,
                        int32_t& rows, std::string* reason) {
    if (!checkPictureHeaders(headers, holds, rows, reason)) {
        return false;
    }
    if (!allocateRaster(raster, headers.width, rows)) {
        return refuse(reason, OutOfMemoryText);
    }
    return true;
}

} // namespace

bool readBmpFromBytes(std::span<const uint8_t> file, Raster& raster, std::string* reason,
                      BmpOriginal* original) {
    raster = Raster{};
    BmpHeaders headers;
    {
        MemorySource source(file);
        if (!readHeaders(source, headers, reason)) {
            return false;
        }
    }
    // The bytes at hand must hold the rows before they are allocated for.
    const auto holds = [&file](int32_t width, int32_t rows) {
        const uint64_t stride = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3};
        return stride * static_cast<uint64_t>(rows) <= file.size();
    };
    int32_t rows = 0;
    if (!allocateForHeaders(headers, holds, raster, rows, reason)) {
        return false;
    }
    const int32_t width = headers.width;
    MemorySource source(file);
    if (!readPixels(source, raster, width, rows, reason, original)) {
        raster = Raster{};
        return false;
    }
    return true;
}

bool readBmp(const char* path, Raster& raster, std::string* reason, BmpOriginal* original) {
    return readBmp(
        path, raster, 1,
        [](std::span<const std::function<bool()>> parts) {
            return std::all_of(parts.begin(), parts.end(), [](const auto& part) { return part(); });
        },
        reason, original);
}

bool readBmp(const char* path, Raster& raster, int parts, const PartRunner& run,
             std::string* reason, BmpOriginal* original) {
    raster = Raster{};
    BmpHeaders headers;
    {
        FileSource source;
        if (!source.open(path)) {
            return refuse(reason, fileErrorText(source.error()));
        }
        if (!readHeaders(source, headers, reason)) {
            return false;
        }
    }
    const auto holds = [path](int32_t width, int32_t rows) {
        return fileCanHoldPixels(path, width, rows);
    };
    int32_t rows = 0;
    if (!allocateForHeaders(headers, holds, raster, rows, reason)) {
        return false;
    }
    const int32_t width = headers.width;
    BmpRowLayout layout;
    {
        FileSource source;
        if (!source.open(path)) {
            raster = Raster{};
            return refuse(reason, fileErrorText(source.error()));
        }
        if (!locatePixels(source, &raster, width, rows, layout, reason,
                          original == nullptr ? nullptr : &original->header) ||
            !preparePadding(layout, original, reason)) {
            raster = Raster{};
            return false;
        }
    }
    const std::span<uint8_t> padding = paddingOf(original);
    // Parts of at least MinPartBytes each, every one reading through a handle of its own.
    const int64_t bytes = static_cast<int64_t>(layout.stride) * layout.rows;
    const auto count = static_cast<int32_t>(
        std::clamp<int64_t>(bytes / MinPartBytes, 1, std::clamp(parts, 1, layout.rows)));
    std::vector<std::function<bool()>> tasks;
    // The parts' failures are alike (the file changed or failed while it was read): the first
    // part that fails says why, under the lock.
    std::mutex reasonLock;
    std::string partReason;
    for (int32_t p = 0; p < count; ++p) {
        const auto first = static_cast<int32_t>(int64_t{layout.rows} * p / count);
        const auto last = static_cast<int32_t>(int64_t{layout.rows} * (p + 1) / count);
        tasks.emplace_back([&, first, last] {
            FileSource source;
            std::string why;
            const bool ok =
                source.open(path)
                    ? source.seek(layout.offset + static_cast<int64_t>(layout.stride) * first)
                          ? copyRows(source, layout, first, last, raster, &why, padding)
                          : refuse(&why, fileErrorText(FileError::Other))
                    : refuse(&why, fileErrorText(source.error()));
            if (!ok) {
                const std::lock_guard lock(reasonLock);
                refuse(&partReason, why);
            }
            return ok;
        });
    }
    if (!run(tasks)) {
        raster = Raster{};
        return refuse(reason, partReason.empty() ? OutOfMemoryText : partReason);
    }
    if (original != nullptr) {
        FileSource source;
        if (!source.open(path)) {
            raster = Raster{};
            return refuse(reason, fileErrorText(source.error()));
        }
        if (!source.seek(static_cast<int64_t>(layout.end)) ||
            !readTrailing(source, layout, original, reason)) {
            raster = Raster{};
            return refuse(reason, ShortFileText);
        }
        dropZeroPadding(original);
    }
    return true;
}

void BmpRows::reset() {
    file_.reset();
    bytes_ = {};
    inMemory_ = false;
    width_ = 0;
    height_ = 0;
    form_ = BmpForm{};
    original_ = nullptr;
}

bool BmpRows::open(const char* path, std::string* reason, BmpOriginal* original) {
    reset();
    file_ = std::make_unique<InputFile>();
    if (!file_->open(path)) {
        return refuse(reason, fileErrorText(file_->error()));
    }
    const auto holds = [path](int32_t width, int32_t rows) {
        return fileCanHoldPixels(path, width, rows);
    };
    FileSource source;
    if (!source.open(path)) {
        return refuse(reason, fileErrorText(source.error()));
    }
    return locate(source, holds, reason, original);
}

bool BmpRows::open(std::span<const uint8_t> file, std::string* reason, BmpOriginal* original) {
    reset();
    bytes_ = file;
    inMemory_ = true;
    const auto holds = [&file](int32_t width, int32_t rows) {
        const uint64_t stride = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3};
        return stride * static_cast<uint64_t>(rows) <= file.size();
    };
    MemorySource source(file);
    return locate(source, holds, reason, original);
}

template <typename Source, typename Holds>
bool BmpRows::locate(Source& source, const Holds& holds, std::string* reason,
                     BmpOriginal* original) {
    BmpHeaders headers;
    int32_t rows = 0;
    BmpRowLayout layout;
    if (!readHeaders(source, headers, reason) ||
        !checkPictureHeaders(headers, holds, rows, reason)) {
        return false;
    }
    Source& again = source;
    if constexpr (std::is_same_v<Source, MemorySource>) {
        again = MemorySource(bytes_);
    } else if (!again.seek(0)) {
        return refuse(reason, fileErrorText(FileError::Other));
    }
    if (!locatePixels(again, nullptr, headers.width, rows, layout, reason,
                      original == nullptr ? nullptr : &original->header) ||
        !preparePadding(layout, original, reason)) {
        return false;
    }
    if (original != nullptr) {
        if constexpr (std::is_same_v<Source, MemorySource>) {
            again = MemorySource(bytes_.subspan(static_cast<size_t>(layout.end)));
        } else if (!again.seek(static_cast<int64_t>(layout.end))) {
            return refuse(reason, ShortFileText);
        }
        if (!readTrailing(again, layout, original, reason)) {
            return false;
        }
    }
    width_ = headers.width;
    height_ = rows;
    form_.headerBytes = static_cast<uint64_t>(layout.offset);
    form_.rowBytes = layout.rowBytes;
    form_.stride = layout.stride;
    form_.rows = rows;
    form_.bottomUp = layout.bottomUp;
    form_.fileBytes = layout.fileBytes;
    original_ = original;
    return true;
}

bool BmpRows::read(int32_t first, int32_t last, std::span<uint8_t> pixels, const StoredRow& stored,
                   std::string* reason, bool keepPadding) const {
    const size_t rowBytes = form_.rowBytes;
    if (first < 0 || last > height_ || first > last ||
        pixels.size() < rowBytes * static_cast<size_t>(last - first)) {
        return refuse(reason, "the rows asked for are not in the picture");
    }
    const size_t stride = form_.stride;
    const size_t pad = stride - rowBytes;
    const auto count = static_cast<size_t>(last - first);
    const size_t rowsPerBlock = std::min(count, std::max<size_t>(1, ReadBlockBytes / stride));
    std::unique_ptr<uint8_t[]> block;
    if (!inMemory_) {
        try {
            block = std::make_unique_for_overwrite<uint8_t[]>(rowsPerBlock * stride);
        } catch (const std::bad_alloc&) {
            return refuse(reason, OutOfMemoryText);
        }
    }
    // Blocks of rows in the file's order of rows, each one read; the picture's rows placed from it.
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(rowsPerBlock, count - done);
        // The stored rows of this block: for a bottom-up file those of the picture's last rows
        // first.
        const int32_t top = form_.bottomUp ? last - static_cast<int32_t>(done + n)
                                           : first + static_cast<int32_t>(done);
        const int32_t storedFirst =
            form_.bottomUp ? form_.rows - 1 - (top + static_cast<int32_t>(n) - 1) : top;
        const uint64_t offset = form_.headerBytes + static_cast<uint64_t>(storedFirst) * stride;
        const uint8_t* from = nullptr;
        if (inMemory_) {
            from = bytes_.data() + offset;
        } else {
            const std::span<uint8_t> room(block.get(), n * stride);
            if (file_->readAt(offset, room) != room.size()) {
                return refuse(reason, file_->error() == FileError::None
                                          ? ShortFileText
                                          : fileErrorText(file_->error()));
            }
            from = block.get();
        }
        for (size_t i = 0; i < n; ++i) {
            const auto storedRow = static_cast<size_t>(storedFirst) + i;
            const int32_t row = form_.bottomUp ? form_.rows - 1 - static_cast<int32_t>(storedRow)
                                               : static_cast<int32_t>(storedRow);
            const uint8_t* bytes = from + i * stride;
            std::memcpy(pixels.data() + static_cast<size_t>(row - first) * rowBytes, bytes,
                        rowBytes);
            if (keepPadding && pad > 0 && original_ != nullptr && !original_->padding.empty()) {
                std::memcpy(original_->padding.data() + storedRow * pad, bytes + rowBytes, pad);
            }
            if (stored) {
                stored(row, std::span<const uint8_t>(bytes, stride));
            }
        }
        done += n;
    }
    return true;
}

void BmpRows::storedBytes(int32_t first, int32_t last, std::span<const uint8_t> pixels,
                          const std::function<void(std::span<const uint8_t>)>& add) const {
    const size_t rowBytes = form_.rowBytes;
    const size_t pad = form_.stride - rowBytes;
    static constexpr std::array<uint8_t, 3> Zeros{};
    for (int32_t k = 0; k < last - first; ++k) {
        const int32_t row = form_.bottomUp ? last - 1 - k : first + k;
        add(pixels.subspan(static_cast<size_t>(row - first) * rowBytes, rowBytes));
        if (pad == 0) {
            continue;
        }
        const auto stored = static_cast<size_t>(form_.bottomUp ? form_.rows - 1 - row : row);
        const bool kept = original_ != nullptr && !original_->padding.empty();
        add(kept ? std::span<const uint8_t>(original_->padding).subspan(stored * pad, pad)
                 : std::span<const uint8_t>(Zeros).first(pad));
    }
}

void BmpRows::finish() {
    dropZeroPadding(original_);
}

} // namespace talvex

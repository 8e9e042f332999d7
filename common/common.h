// Shared types of Talvex: pictures and integer planes in memory, integer lists, the report text,
// and the small platform file layer that every subsystem reads and writes files through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

// ---------------------------------------------------------------------------------------------
// Pictures and planes
// ---------------------------------------------------------------------------------------------

// Largest number of pixels a picture in memory may have. Every plane holds one signed 32-bit
// count of values (the coded block's `count`), so width × height must stay below 2^31.
inline constexpr int64_t MaxPixels = 0x7FFFFFFF;

// Memory for the large arrays of one picture (its pixels, a plane's residuals). On Linux a
// block of 2 MiB or more is mapped from the system on its own and marked for transparent huge
// pages, so that first touching it faults once per 2 MiB instead of once per 4 KiB, a large
// part of a whole compress otherwise; smaller blocks and other systems use operator new.
// Every block comes zeroed. Both throw std::bad_alloc when the memory cannot be had.
void* allocateLargeBlock(size_t bytes);
void releaseLargeBlock(void* block, size_t bytes) noexcept;

template <typename T> struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <typename U> LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { releaseLargeBlock(p, n * sizeof(T)); }
    // Blocks come zeroed (see allocateLargeBlock), so growing a vector into fresh capacity leaves
    // its new elements as they are instead of storing zeros over them: the first touch of a
    // picture's pages then happens where its rows are filled, on the threads filling them.
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U> bool operator==(const LargeBlockAllocator<U>&) const noexcept {
        return true;
    }
};

// An array of `count` values of a trivial type in a large block of its own, not cleared first
// (every cell must be written before it is read) and released with the array.
template <typename T> class LargeArray {
public:
    explicit LargeArray(size_t count)
        : count_(count), cells_(static_cast<T*>(allocateLargeBlock(count * sizeof(T)))) {}
    LargeArray(const LargeArray&) = delete;
    LargeArray& operator=(const LargeArray&) = delete;
    ~LargeArray() { releaseLargeBlock(cells_, count_ * sizeof(T)); }

    std::span<T> cells() { return {cells_, count_}; }

private:
    size_t count_;
    T* cells_;
};

// The bytes of a picture, and other byte arrays of a picture's size (coded blocks).
using PixelBytes = std::vector<uint8_t, LargeBlockAllocator<uint8_t>>;
using LargeBytes = PixelBytes;

// A picture as `height` rows of `width` × 3 bytes, blue, green, red per pixel, row 0 at the top.
// The rows share one contiguous block; row(r) points at the first byte of row r.
struct Raster {
    int32_t width = 0;
    int32_t height = 0;
    PixelBytes bytes;

    size_t rowBytes() const { return static_cast<size_t>(width) * 3; }
    uint8_t* row(int32_t r) { return bytes.data() + static_cast<size_t>(r) * rowBytes(); }
    const uint8_t* row(int32_t r) const {
        return bytes.data() + static_cast<size_t>(r) * rowBytes();
    }
};

// A plane of `height` rows of `width` signed 32-bit values, row 0 at the top, rows contiguous.
struct Plane {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<int32_t> cells;

    int32_t* row(int32_t r) { return cells.data() + static_cast<size_t>(r) * width; }
    const int32_t* row(int32_t r) const { return cells.data() + static_cast<size_t>(r) * width; }
};

// An owned array of signed 32-bit integers. count() is the number of values.
struct IntList {
    std::vector<int32_t> values;

    int32_t count() const { return static_cast<int32_t>(values.size()); }
};

// Allocate a raster or plane of width × height (both ≥ 0, at most MaxPixels values). Returns false,
// leaving the object empty, when the size is negative, too large, or the memory cannot be had.
// The contents are zero.
bool allocateRaster(Raster& raster, int32_t width, int32_t height);
bool allocatePlane(Plane& plane, int32_t width, int32_t height);

// Resize a vector, reporting a failed allocation as false instead of throwing.
template <typename T, typename A> bool tryResize(std::vector<T, A>& v, size_t count) {
    try {
        v.resize(count);
        return true;
    } catch (...) {
        return false;
    }
}

#if defined(__SSE2__)
// Folds the eight 16-bit lanes of running minima `low` and maxima `high`, as the vector loops
// over 16-bit values keep them, into `lowest` and `highest`.
inline void foldLanes(__m128i low, __m128i high, int16_t& lowest, int16_t& highest) {
    alignas(16) int16_t lanes[2][8];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), low);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), high);
    for (int i = 0; i < 8; ++i) {
        lowest = lanes[0][i] < lowest ? lanes[0][i] : lowest;
        highest = lanes[1][i] > highest ? lanes[1][i] : highest;
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// Report text and program-wide settings
// ---------------------------------------------------------------------------------------------

// The main window's text: a zero-terminated buffer of 1024 bytes, replaced whole by every report.
inline constexpr size_t ReportTextSize = 1024;
using ReportText = std::array<char, ReportTextSize>;

// Copy `text` into `report`, cut to what fits before the terminating zero.
void setReportText(ReportText& report, std::string_view text);

// The number of low-order bits per channel given to the low-bit stage: 0 … 3, 1 at start.
inline constexpr int32_t MinDepth = 0;
inline constexpr int32_t MaxDepth = 3;
inline constexpr int32_t DefaultDepth = 1;

// Paths live in buffers of MAX_PATH bytes: at most 259 characters and a terminating zero.
inline constexpr size_t PathBufferSize = 260;

// ---------------------------------------------------------------------------------------------
// Files: the platform layer (Win32 file handles on Windows, POSIX descriptors elsewhere)
// ---------------------------------------------------------------------------------------------

// A file opened for reading. Closed by its destructor.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens an existing file for sequential reading (shared for reading by others).
    bool open(const char* path);
    // The file's length in bytes, or -1 when it cannot be measured.
    int64_t size() const;
    // Reads up to bytes.size() bytes; returns how many came (0 at the end or on an error).
    // Loops over short system reads, so less than asked means the file ended or failed.
    size_t read(std::span<uint8_t> bytes);
    // Moves the read position to `offset` bytes from the start; false when it cannot.
    bool seek(int64_t offset);
    void close();
    bool isOpen() const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Reads a whole file into `bytes`. False when it cannot be opened, is larger than `maxBytes`, or
// a read fails or comes back short.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, int64_t maxBytes);

// A file being written. Bytes go to a temporary file in the target's folder; commit() flushes and
// closes it and only then moves it over the target, so that a failed write never leaves a partial
// output nor touches an existing file at the target. Without commit(), the destructor removes the
// temporary file.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file beside `targetPath`. False when it cannot be created, or when
    // the target exists and is not a regular file (a folder, a device such as /dev/null).
    bool open(const char* targetPath);
    // Appends bytes; false (and every later call false) once any write failed.
    bool write(std::span<const uint8_t> bytes);
    // Flushes, closes and renames over the target. False if any step failed; the temporary file
    // is then removed and the target is left as it was.
    bool commit();
    // Drops the temporary file; the target is untouched.
    void discard();

private:
    // Writes `bytes` out whole; false when the system took fewer.
    bool writeOut(std::span<const uint8_t> bytes);
    bool flushBuffer();

    std::string target_;
    std::string temporary_;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The size of a file in bytes, or -1 when it cannot be opened for reading. 64-bit, so files of
// 2 GiB and more are measured right.
int64_t fileSize(const char* path);

// Removes a file if it exists; used by tests and tools.
bool removeFile(const char* path);

// Test seam for fault injection: when set, OutputFile::write fails once the total bytes written
// through all OutputFiles of the process exceed the limit, and InputFile::read stops once the
// total read exceeds its limit, as a full disk or a failing medium would. -1 turns a limit off.
struct FileFaults {
    int64_t writeLimit = -1;
    int64_t readLimit = -1;
};
void setFileFaultsForTesting(const FileFaults& faults);

} // namespace talvex

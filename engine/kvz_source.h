// The bytes of a .kvz file as its readers take them: a span in memory, or a file read where the
// bytes lie, a piece at a time, so that a restore to a file never holds the file whole. The layout
// walk, the trailer's reading and the records' decoders read through it alike. Internal to
// engine/.
#pragma once

#include "common/files.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvex::kvz {

class Source {
public:
    // Bytes held in memory.
    explicit Source(std::span<const uint8_t> bytes);
    // The first `size` bytes of an open file (its size as measured), read with positional reads,
    // from any number of threads at once.
    Source(const InputFile& file, size_t size);
    Source(const Source&) = delete;
    Source& operator=(const Source&) = delete;

    size_t size() const { return size_; }

    // Bytes offset … offset + count − 1: a view into memory, or read into `buffer` (resized to
    // hold them) and a view into that; valid until `buffer` is used again. False when they do
    // not all lie within size(), or when the file gives fewer (failed() then says so).
    bool view(size_t offset, size_t count, std::vector<uint8_t>& buffer,
              std::span<const uint8_t>& bytes) const;
    // The same, copied into `into`.
    bool read(size_t offset, std::span<uint8_t> into) const;

    // Whether a read of the file failed or came back short: the file could not be read, or
    // changed its size while it was read. Any verdict reached after that is void.
    bool failed() const { return failed_.load(); }
    // Why, in the file layer's words (FileError::None for bytes in memory).
    FileError error() const;

    // The bytes a piece of a long run is read in: the file's hash, the search for a tag.
    static constexpr size_t PieceBytes = size_t{1} << 20;

private:
    std::span<const uint8_t> bytes_;
    const InputFile* file_ = nullptr;
    size_t size_ = 0;
    mutable std::atomic<bool> failed_{false};
};

// Reads a record's block where it lies, for a BlockReader: the bytes in turn, a window of
// WindowBytes at a time from a file (a chunk's code bytes and more), straight from memory
// otherwise. Never reads past the block's end.
class BlockFeed {
public:
    static constexpr size_t WindowBytes = size_t{256} << 10;

    BlockFeed(const Source& source, size_t offset, size_t bytes)
        : source_(&source), at_(offset), end_(offset + bytes) {}

    // The block's next into.size() bytes, as stored; false when the block has fewer or the
    // file gives fewer.
    bool operator()(std::span<uint8_t> into);

private:
    const Source* source_;
    size_t at_;  // the first byte not yet in the window
    size_t end_; // just past the block
    std::vector<uint8_t> buffer_;
    std::span<const uint8_t> window_; // read and not yet handed out
};

} // namespace talvex::kvz

// The bytes of a .kvz file, in memory or read from the file where they lie.
#include "engine/kvz_source.h"

#include <algorithm>
#include <cstring>

namespace talvex::kvz {

Source::Source(std::span<const uint8_t> bytes) : bytes_(bytes), size_(bytes.size()) {}

Source::Source(const InputFile& file, size_t size) : file_(&file), size_(size) {}

// A range outside the source returns false without setting failed_; only a short read of the file
// sets it, so a caller can tell a malformed length from a file that changed.
bool Source::view(size_t offset, size_t count, std::vector<uint8_t>& buffer,
                  std::span<const uint8_t>& bytes) const {
    // Subtracting only once offset is known to be at most size_ avoids wrap-around: with size 100,
    // offset 90 and count 20, 20 > 10 refuses.
    if (offset > size_ || count > size_ - offset) {
        return false;
    }
    if (file_ == nullptr) {
        bytes = bytes_.subspan(offset, count);
        return true;
    }
    buffer.resize(count);
    if (file_->readAt(offset, buffer) != count) {
        // The file ended before the size it measured, or the medium failed.
        failed_.store(true);
        return false;
    }
    bytes = buffer;
    return true;
}

bool Source::read(size_t offset, std::span<uint8_t> into) const {
    if (offset > size_ || into.size() > size_ - offset) {
        return false;
    }
    if (file_ == nullptr) {
        std::memcpy(into.data(), bytes_.data() + offset, into.size());
        return true;
    }
    if (file_->readAt(offset, into) != into.size()) {
        failed_.store(true);
        return false;
    }
    return true;
}

FileError Source::error() const {
    return file_ != nullptr ? file_->error() : FileError::None;
}

bool BlockFeed::operator()(std::span<uint8_t> into) {
    // What remains is the part not yet fetched plus the window's rest; too long a request fails
    // before any byte is consumed.
    if (into.size() > end_ - at_ + window_.size()) {
        return false;
    }
    size_t done = 0;
    while (done < into.size()) {
        // Refilling waits for an empty window, because view() may overwrite the buffer it points
        // into. A 300 KiB block arrives as 256 KiB, then 44 KiB.
        if (window_.empty()) {
            const size_t count = std::min(WindowBytes, end_ - at_);
            if (!source_->view(at_, count, buffer_, window_)) {
                return false;
            }
            at_ += count;
        }
        const size_t n = std::min(into.size() - done, window_.size());
        std::memcpy(into.data() + done, window_.data(), n);
        window_ = window_.subspan(n);
        done += n;
    }
    return true;
}

} // namespace talvex::kvz

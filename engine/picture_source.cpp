// Reading the rows of the picture a compress codes.
#include "engine/picture_source.h"

#include <algorithm>
#include <cstring>
#include <new>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace talvex {

// The row number is the seed, so that two rows exchanging their contents generally change the sum,
// which plain hashes added together would not show.
uint64_t rowHash(std::span<const uint8_t> bytes, int32_t row) {
    return XXH3_64bits_withSeed(bytes.data(), bytes.size(), static_cast<uint64_t>(row));
}

bool PictureSource::read(int32_t first, int32_t last, std::span<uint8_t> into,
                         std::atomic<uint64_t>* rowHashes, bool keepPadding) const {
    const size_t rowBytes = static_cast<size_t>(width()) * 3;
    if (raster_ != nullptr) {
        // One copy covers the whole band, which relies on the raster's rows lying one after
        // another without padding. No hashes are added on this path.
        const auto bytes = static_cast<size_t>(last - first) * rowBytes;
        std::memcpy(into.data(), raster_->row(first), bytes);
        return true;
    }
    // Hashes gather in a local sum and reach the shared total only after the whole read succeeds,
    // so a failed read adds nothing.
    uint64_t sum = 0;
    BmpRows::StoredRow hashRow;
    if (rowHashes != nullptr) {
        hashRow = [&sum](int32_t row, std::span<const uint8_t> stored) {
            sum += rowHash(stored, row);
        };
    }
    std::string why;
    if (!bitmap_->read(first, last, into, hashRow, &why, keepPadding)) {
        fail(why);
        return false;
    }
    if (rowHashes != nullptr) {
        // Relaxed order is enough for the total: addition wraps modulo 2^64 and gives the same
        // result whichever thread adds first.
        rowHashes->fetch_add(sum, std::memory_order_relaxed);
    }
    return true;
}

bool PictureSource::rows(int32_t first, int32_t last, bool withAbove, Room& room, PictureRows& view,
                         std::atomic<uint64_t>* rowHashes, bool keepPadding) const {
    view = PictureRows{width(), height(), first, nullptr, nullptr};
    if (raster_ != nullptr) {
        view.bytes = raster_->row(first);
        // The raster's row above is set even without withAbove, since it costs no read; row 0 has
        // none.
        view.above = first > 0 ? raster_->row(first - 1) : nullptr;
        return true;
    }
    const size_t rowBytes = view.rowBytes();
    room.rows.resize(static_cast<size_t>(last - first) * rowBytes);
    if (!read(first, last, room.rows, rowHashes, keepPadding)) {
        return false;
    }
    view.bytes = room.rows.data();
    if (withAbove && first > 0) {
        room.above.resize(rowBytes);
        // Read without rowHashes or keepPadding: this row belongs to the band before, and counting
        // it here too would put its hash into the sum twice.
        if (!read(first - 1, first, room.above)) {
            return false;
        }
        view.above = room.above.data();
    }
    return true;
}

void PictureSource::hashStored(int32_t first, int32_t last, const PictureRows& view,
                               trailer::FileHash& fileHash) const {
    if (bitmap_ == nullptr) {
        return;
    }
    const std::span<const uint8_t> pixels(view.bytes,
                                          static_cast<size_t>(last - first) * view.rowBytes());
    bitmap_->storedBytes(first, last, pixels,
                         [&fileHash](std::span<const uint8_t> bytes) { fileHash.add(bytes); });
}

void PictureSource::finish() const {
    if (bitmap_ != nullptr) {
        bitmap_->finish();
    }
}

void PictureSource::fail(const std::string& why) const {
    const std::lock_guard lock(failureMutex_);
    // Test and write share the lock, so of several threads failing together exactly one leaves its
    // reason, and failed_ turns true only once the text is in place.
    if (!failed_.load()) {
        failure_ = why;
        failed_.store(true);
    }
}

std::string PictureSource::failure() const {
    const std::lock_guard lock(failureMutex_);
    return failure_;
}

} // namespace talvex

// The picture a compress codes, a band of rows at a time: a raster in memory, whose rows are
// taken where they are, or a bitmap's rows read where they lie in its file (or its bytes), so
// that the picture is never held whole. Internal to engine/.
#pragma once

#include "bitmap/bitmap.h"
#include "common/pictures.h"
#include "engine/trailer.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// Why a compress stopped that read a bitmap which changed while it was read: rows that differ
// from one reading to the next would give records that no restore could match with their check.
inline constexpr const char* SourceChangedReason = "the bitmap changed while it was read";

class PictureSource {
public:
    explicit PictureSource(const Raster& raster) : raster_(&raster) {}
    explicit PictureSource(BmpRows& bitmap) : bitmap_(&bitmap) {}
    PictureSource(const PictureSource&) = delete;
    PictureSource& operator=(const PictureSource&) = delete;

    int32_t width() const { return raster_ != nullptr ? raster_->width : bitmap_->width(); }
    int32_t height() const { return raster_ != nullptr ? raster_->height : bitmap_->height(); }
    // The raster, when the picture is one: its rows need no reading.
    const Raster* raster() const { return raster_; }

    // Where rows read from a bitmap go, reused from band to band.
    struct Room {
        std::vector<uint8_t> rows;
        std::vector<uint8_t> above;
    };
    // Rows first … last − 1, and row first − 1 when `withAbove` and first > 0, as the transforms
    // take them: the raster's own, or read into `room`. With `rowHashes`, the stored rows' hashes
    // (rowHash) are added to it; with `keepPadding`, their pad bytes go to the original the
    // bitmap keeps (BmpRows::read). False when the rows could not be read: failure() says why.
    bool rows(int32_t first, int32_t last, bool withAbove, Room& room, PictureRows& view,
              std::atomic<uint64_t>* rowHashes = nullptr, bool keepPadding = false) const;
    // The same into `into` (3 × width bytes a row): a copy of the raster's rows, or a read.
    bool read(int32_t first, int32_t last, std::span<uint8_t> into,
              std::atomic<uint64_t>* rowHashes = nullptr, bool keepPadding = false) const;
    // The stored bytes of rows first … last − 1, pad bytes included, added to `fileHash` in the
    // file's order, from their pixels as rows() gave them (`view`) and the pad bytes it kept.
    void hashStored(int32_t first, int32_t last, const PictureRows& view,
                    trailer::FileHash& fileHash) const;
    // Whether the bitmap stores its last row first.
    bool storedBottomUp() const { return bitmap_ != nullptr && bitmap_->form().bottomUp; }
    // Once every row has been read: what the bitmap keeps is complete (BmpRows::finish).
    void finish() const;

    // Records why the picture could not be read or coded; the first reason stays.
    void fail(const std::string& why) const;
    bool failed() const { return failed_.load(); }
    std::string failure() const;

private:
    const Raster* raster_ = nullptr;
    BmpRows* bitmap_ = nullptr;
    mutable std::atomic<bool> failed_{false};
    mutable std::mutex failureMutex_;
    mutable std::string failure_;
};

// The hash of a stored row of a bitmap (its pixels and pad bytes, `bytes`) that is picture row
// `row`. Summed over every row, it tells whether two readings of a bitmap's rows, in any order,
// saw the same bytes.
uint64_t rowHash(std::span<const uint8_t> bytes, int32_t row);

} // namespace talvex

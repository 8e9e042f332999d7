// The restore operation: a .kvz file back into the picture that was compressed. Nothing in the
// file is trusted: the layout is walked and checked before anything is allocated for it.
//
// The records are decoded concurrently, each by one task, and never into 4-byte planes: each
// high-order plane's residuals go into 16 bits per pixel and become values there band by band,
// as soon as all three planes have the band, the ranks 16 bits too. At depth 0 each band's pixels
// are made then and go straight into the bitmap being written, so a file's picture is never held
// whole; at depth 1–3 the band's high parts are parked in the picture, which the low-bit join
// finishes once every record is decoded.
//
// A file with an integrity trailer (engine/trailer.h) is checked twice: its bytes against their
// hash (taken while the records decode, its verdict told before any other), its restored pixels
// against theirs before the picture is handed on. Either mismatch refuses the file: a bitmap
// being written stays a temporary file and goes.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/band_state.h"
#include "engine/checked_restore.h"
#include "engine/engine.h"
#include "engine/failure_reason.h"
#include "engine/kvz_layout.h"
#include "engine/kvz_source.h"
#include "engine/trailer.h"
#include "parallel/parallel.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace talvex {

namespace {

using kvz::Record;

// Records that one task decodes together, on its thread, their symbols in turn (the coders'
// chains overlap there); `threads` such groups share out `records` records in file order, as
// evenly as they go. With a thread per record each record is a group of its own.
std::vector<std::vector<Record>> recordGroups(int records, int threads) {
    const int groups = std::clamp(threads, 1, records);
    std::vector<std::vector<Record>> out(static_cast<size_t>(groups));
    int r = 0;
    for (int g = 0; g < groups; ++g) {
        const int size = (records - r + (groups - g) - 1) / (groups - g);
        for (int i = 0; i < size; ++i) {
            out[static_cast<size_t>(g)].push_back(kvz::recordAt(r++));
        }
    }
    return out;
}

// Where a restore puts its pixels: a raster in memory, or the rows of a bitmap file.
struct RestoreTarget {
    // In memory: the whole picture.
    Raster* raster = nullptr;
    // To a file: the bitmap's bytes, put in place band by band. Null while the output could not
    // be opened: the file is then decoded all the same, so that its damage is told first.
    OutputFile* file = nullptr;
    bool toFile = false;
    // The bitmap's form: the original file's (its bytes besides the pixels in `original`), or the
    // standard one (`original` null).
    const BmpOriginal* original = nullptr;
    BmpForm form;
};

// The planes the band pipeline follows: the three high planes, and the ranks, whose record comes
// next in the file.
constexpr size_t RanksPlane = HighPlanes;
constexpr size_t RingPlanes = HighPlanes + 1;

// The rows of a band: enough for some 64 K pixels, 16 … 64.
int32_t bandRowsFor(int32_t width) {
    return std::clamp<int32_t>(65536 / std::max<int32_t>(width, 1), 16, 64);
}

// Everything a restore holds while its records are decoded: each record's unmasked block and
// where its values go, and the band pipeline that follows the high planes' decoders. Each plane's
// decoder marks its bands ready on a StateBoard as their residuals arrive; the consumer, in band
// order, unpredicts a band of all three planes and then, at depth 0, makes its pixels, hashes
// them and puts the bitmap's rows in place; at depth 1–3 it parks the band's high parts for the
// join, which ends once every record is decoded. The consumer is a task of its own when the pool
// has a thread to spare, and otherwise runs on whichever decoder has just finished a band.
class BandRestore {
public:
    BandRestore(const kvz::Source& file, const kvz::Layout& layout, const RestoreTarget& target,
                bool dedicated)
        : file_(file), layout_(layout), target_(target),
          depth_(static_cast<int32_t>(layout.header.depth)), width_(layout.header.width),
          height_(layout.header.height), pixels_(static_cast<size_t>(layout.pixels)),
          bandRows_(bandRowsFor(width_)),
          bands_(static_cast<size_t>((int64_t{height_} + bandRows_ - 1) / bandRows_)),
          ringBands_(target.toFile && (depth_ == 0 || target.file != nullptr)
                         ? ringBandsFor(width_, bandRows_, bands_)
                         : 0),
          board_(RingPlanes * bands_), consumed_(ringBands_ > 0 ? bands_ : 0),
          dedicated_(dedicated) {}

    // What the consumer writes into, allocated before any task runs; false when memory runs out.
    bool prepareOutput() {
        Raster* raster = target_.raster;
        if (target_.toFile) {
            if (ringBands_ > 0) {
                const auto rows = static_cast<size_t>(std::min(bandRows_, height_));
                if (!allocateRaster(bandPixels_, width_, static_cast<int32_t>(rows)) ||
                    !tryResize(bandFile_, rows * bmpStride(width_))) {
                    return false;
                }
                if (target_.file != nullptr) {
                    writeAroundRows();
                }
                return depth_ == 0 || startLowBitJoin(depth_, join_);
            }
            raster = &ownRaster_;
        }
        // A raster of the right size is reused as it is (every byte is overwritten).
        if (raster->width != width_ || raster->height != height_ ||
            raster->bytes.size() != pixels_ * 3) {
            if (!allocateRaster(*raster, width_, height_)) {
                return false;
            }
        }
        picture_ = raster;
        return depth_ == 0 || startLowBitJoin(depth_, join_);
    }

    // Decodes the records of `group` together; the bands of its planes that did not arrive are
    // marked failed, so that the consumer never waits for them.
    bool decodeGroup(std::span<const Record> group) {
        bool decoded = false;
        try {
            decoded = decodeTogether(group);
        } catch (const std::bad_alloc&) {
            decoded = outOfMemory();
        } catch (...) {
            // Anything else goes on to the pool, but not before the consumer is told.
            markUndecoded(group);
            throw;
        }
        markUndecoded(group);
        return decoded;
    }

    void markUndecoded(std::span<const Record> group) {
        bool undecoded = false;
        for (const Record record : group) {
            const size_t r = kvz::indexOf(record);
            if (r < planesOnBoard()) {
                for (size_t b = doneBands_[r]; b < bands_; ++b) {
                    board_.store(slot(r, b), Failed);
                    undecoded = true;
                }
            }
        }
        if (undecoded) {
            releaseRing(); // the other decoders may be waiting for bands that never come
        }
    }

    // The dedicated consumer: every band in order, each once its planes have it.
    bool consumeAll() {
        for (size_t b = 0; b < bands_; ++b) {
            for (size_t p = 0; p < planesOnBoard(); ++p) {
                if (board_.waitWhile(slot(p, b), Pending) == Failed) {
                    return false;
                }
            }
            if (!consumeBand(b)) {
                releaseRing();
                return false;
            }
        }
        return true;
    }

    // After every task has run: what the inline consumer left, and at depth 1–3 the join's end.
    bool finish(TaskPool& pool) {
        if (!dedicated_) {
            consumeReady();
        }
        if (consumerFailed_ || nextBand_ != bands_) {
            return false;
        }
        if (depth_ == 0) {
            return true;
        }
        if (ringBands_ > 0) {
            return colourParkedFile();
        }
        return joinLowBits(pool) && hashAndWritePicture(pool);
    }
    uint64_t pixelHash() const { return pixelHash_.value(); }

    // The hash of the bitmap's bytes as they were written, when they were written in order (at
    // depth 1 … 3); none when written band by band.
    std::optional<uint64_t> writtenHash() const {
        return writtenHashed_ ? std::optional<uint64_t>(writtenHash_.value()) : std::nullopt;
    }

    // Why the records did not restore, when they are damaged: the record that does not decode,
    // or records that do not fit together. Empty for a lack of memory.
    std::string problem() const {
        if (failedRecord_ >= 0) {
            return "record " + std::to_string(failedRecord_ + 1) + " does not decode";
        }
        return "the records do not fit together into a picture";
    }

    // Whether the output file failed the restore: the bands parked in it could not be read back.
    bool fileFailed() const { return fileFailed_; }

    // Whether a buffer of the restore itself could not be had (the decoders' own small ones fail
    // as damage does).
    bool ranOutOfMemory() const { return outOfMemory_.load(); }

private:
    size_t slot(size_t plane, size_t band) const { return plane * bands_ + band; }

    // Depth 1–3, every band's high part parked in the picture: the code list checked and turned
    // into full codes, then the colours given in shares of the picture, one per thread.
    bool joinLowBits(TaskPool& pool) {
        for (std::unique_ptr<LargeArray<int16_t>>& plane : residuals_) {
            plane.reset(); // the high parts are parked in the picture
        }
        planes_ = {};
        if (!finishLowBitJoin(join_, codeList_)) {
            return false;
        }
        const auto shares = static_cast<size_t>(pool.threads());
        std::vector<std::function<bool()>> colour;
        for (size_t t = 0; t < shares; ++t) {
            colour.emplace_back([this, t, shares] {
                const size_t first = pixels_ * t / shares;
                const size_t last = pixels_ * (t + 1) / shares;
                return joinColours(
                    join_, codeList_,
                    std::span<const uint16_t>(ranks_).subspan(first, last - first),
                    std::span<uint8_t>(picture_->bytes.data() + first * 3, (last - first) * 3));
            });
        }
        if (!pool.run(colour)) {
            return false;
        }
        ranks_ = {};
        return true;
    }

    // Depth 1–3, the picture whole: its pixels hashed and, beside them, the bitmap written in
    // order (hashed as it goes out when it is the original file). A failed write is told by the
    // commit.
    bool hashAndWritePicture(TaskPool& pool) {
        std::vector<std::function<bool()>> tasks;
        tasks.emplace_back([this] {
            pixelHash_.add(std::span<const uint8_t>(picture_->bytes.data(), pixels_ * 3));
            return true;
        });
        if (target_.file != nullptr) {
            tasks.emplace_back([this] {
                OutputFile& file = *target_.file;
                const auto sink = [&](std::span<const uint8_t> bytes) {
                    if (target_.original != nullptr) {
                        writtenHash_.add(bytes);
                    }
                    return file.write(bytes);
                };
                if (target_.original != nullptr) {
                    writtenHashed_ = true;
                    return writeBmpOriginalTo(sink, *picture_, *target_.original) || file.failed();
                }
                writeBmpTo(sink, *picture_, width_, height_);
                return true;
            });
        }
        return pool.run(tasks);
    }

    // A file restored at depth 0 holds its planes' residuals in a ring of bands, not whole: band
    // b of a plane lies in slot b mod ringBands_, after a row that the consumer fills with the
    // last row of band b − 1 before it unpredicts b (the prediction looks one row up). The ring
    // spans the bands of three chunks of values and more, so that decoders that run in lockstep
    // on one thread never wait on each other: a chunk's bands are consumed before the next
    // chunk's values arrive.
    static size_t ringBandsFor(int32_t width, int32_t bandRows, size_t bands) {
        const auto bandValues = static_cast<size_t>(width) * static_cast<size_t>(bandRows);
        const size_t wanted =
            (3 * static_cast<size_t>(ChunkSymbols) + bandValues - 1) / bandValues + 3;
        return std::min(bands, wanted);
    }
    size_t slotValues() const {
        return static_cast<size_t>(bandRows_ + 1) * static_cast<size_t>(width_);
    }
    int16_t* slotOf(size_t plane, size_t band) const {
        return planes_[plane].data() + (band % ringBands_) * slotValues();
    }

    // Residuals first … first + values.size() − 1 of plane `r`, into the ring: each band's part
    // once the band that last used its slot, and the one after it, are consumed.
    bool takeIntoRing(size_t r, size_t first, std::span<const int32_t> values) {
        const auto width = static_cast<size_t>(width_);
        const size_t bandValues = static_cast<size_t>(bandRows_) * width;
        const int32_t rankLimit = 1 << (3 * depth_);
        size_t done = 0;
        while (done < values.size()) {
            const size_t at = first + done;
            const size_t b = at / bandValues;
            const size_t within = at - b * bandValues;
            const size_t n = std::min(values.size() - done, bandValues - within);
            if (b >= ringBands_ && !waitForConsumed(b + 1 - ringBands_)) {
                return false;
            }
            const std::span<const int32_t> piece = values.subspan(done, n);
            if (r == RanksPlane) {
                // Ranks lie below 2^(3d) (at most 511), so 16 bits hold every valid one.
                bool inRange = true;
                uint16_t* out = rankRing_.data() + (b % ringBands_) * bandValues + within;
                for (const int32_t v : piece) {
                    inRange &= v >= 0 && v < rankLimit;
                    *out++ = static_cast<uint16_t>(v);
                }
                if (!inRange) {
                    return false;
                }
            } else if (!narrowResiduals(piece, slotOf(r, b) + width + within) && depth_ > 0) {
                // Past the slot's leading row. At depth 0 nothing is out of range: a damaged
                // file's values wrap.
                return false;
            }
            done += n;
            advance(r, at + n);
        }
        return true;
    }

    // The planes whose bands the board follows: the high planes, and with the ring at depth 1–3
    // the ranks too, which the consumer parks beside the high parts.
    size_t planesOnBoard() const { return ringBands_ > 0 && depth_ > 0 ? RingPlanes : HighPlanes; }

    // Depth 1–3 to a file, once every band's pixels are parked in it and the code list is
    // decoded: the list checked against the high parts that occur, then each band read back,
    // given its colours, hashed and written again, in order.
    bool colourParkedFile() {
        if (!finishLowBitJoin(join_, codeList_)) {
            return false;
        }
        const BmpForm& form = target_.form;
        const size_t rowBytes = static_cast<size_t>(width_) * 3;
        for (size_t b = 0; b < bands_; ++b) {
            const int32_t first = bandFirstRow(b);
            const int32_t end = bandEndRow(b);
            const auto rows = static_cast<size_t>(end - first);
            const uint64_t at = form.rowOffset(form.bottomUp ? end - 1 : first);
            const std::span<uint8_t> band(bandFile_.data(), rows * form.stride);
            if (!target_.file->readAt(at, band)) {
                fileFailed_ = true; // a write failed, or the file cannot be read back
                return false;
            }
            for (size_t r = 0; r < rows; ++r) {
                const size_t place = form.bottomUp ? rows - 1 - r : r;
                const std::span<uint8_t> row = band.subspan(place * form.stride, rowBytes);
                if (!joinParkedColours(join_, codeList_, row)) {
                    return false;
                }
                pixelHash_.add(row);
            }
            target_.file->writeAt(at, band);
        }
        return true;
    }

    // Waits until band `b` is consumed, consuming what is ready on this thread first; false when
    // the restore failed meanwhile.
    bool waitForConsumed(size_t b) {
        if (consumed_.load(b) == Pending && !dedicated_) {
            consumeReady();
        }
        return consumed_.waitWhile(b, Pending) == Ready;
    }

    // Lets every decoder waiting for the ring go: the restore has failed.
    void releaseRing() {
        for (size_t b = 0; b < consumed_.size(); ++b) {
            if (consumed_.load(b) == Pending) {
                consumed_.store(b, Failed);
            }
        }
    }

    // consumeBand for the ring: the band unpredicted in its slot, below the previous band's last
    // row, then made into pixels (depth 0, hashed) or parked as high parts and ranks (depth 1–3,
    // coloured once the code list is checked), and put in place.
    bool consumeRingBand(size_t b) {
        const int32_t first = bandFirstRow(b);
        const int32_t end = bandEndRow(b);
        const auto rows = static_cast<size_t>(end - first);
        const auto width = static_cast<size_t>(width_);
        std::array<std::span<int16_t>, HighPlanes> slots;
        for (size_t p = 0; p < HighPlanes; ++p) {
            int16_t* const slot = slotOf(p, b);
            if (b > 0) {
                const size_t previousRows = static_cast<size_t>(bandRows_);
                std::copy_n(slotOf(p, b - 1) + previousRows * width, width, slot);
                slots[p] = std::span<int16_t>(slot, (rows + 1) * width);
            } else {
                slots[p] = std::span<int16_t>(slot + width, rows * width);
            }
        }
        // A picture of one row or column is stored unpredicted, whatever its bands.
        if (height_ >= 2) {
            if (b > 0) {
                unpredictPlaneRows(slots, width_, static_cast<int32_t>(rows + 1), 1,
                                   static_cast<int32_t>(rows + 1));
            } else {
                unpredictPlaneRows(slots, width_, static_cast<int32_t>(rows), 0,
                                   static_cast<int32_t>(rows));
            }
        }
        const size_t skip = b > 0 ? width : 0;
        const ConstHighPlaneSpans planes{slots[0].subspan(skip, rows * width),
                                         slots[1].subspan(skip, rows * width),
                                         slots[2].subspan(skip, rows * width)};
        const size_t count = rows * width;
        if (depth_ > 0) {
            const size_t bandValues = static_cast<size_t>(bandRows_) * width;
            const std::span<const uint16_t> ranks(rankRing_.data() + (b % ringBands_) * bandValues,
                                                  count);
            if (!parkHighParts(join_, planes[0], planes[1], planes[2], ranks,
                               std::span<uint8_t>(bandPixels_.bytes.data(), count * 3))) {
                return false;
            }
        } else {
            combineDepthZeroPixels(planes, 0, count, bandPixels_);
            pixelHash_.add(std::span<const uint8_t>(bandPixels_.bytes.data(), count * 3));
        }
        if (target_.file != nullptr) {
            writeBandRows(first, end);
        }
        nextBand_ = b + 1;
        consumed_.store(b, Ready);
        return true;
    }

    int32_t bandFirstRow(size_t b) const { return static_cast<int32_t>(b) * bandRows_; }
    int32_t bandEndRow(size_t b) const {
        return static_cast<int32_t>(
            std::min<int64_t>(height_, static_cast<int64_t>(b + 1) * bandRows_));
    }

    // The bitmap's bytes around its rows, put in place before them: its header and what follows
    // its last row.
    void writeAroundRows() {
        const BmpOriginal* original = target_.original;
        if (original == nullptr) {
            target_.file->writeAt(0, bmpHeader(width_, height_));
            return;
        }
        target_.file->writeAt(0, original->header);
        if (!original->trailing.empty()) {
            target_.file->writeAt(target_.form.fileBytes - original->trailing.size(),
                                  original->trailing);
        }
    }

    // Notes that memory ran out; false, for `return outOfMemory();`.
    bool outOfMemory() {
        outOfMemory_.store(true);
        return false;
    }

    // Plane `plane` holds its first `values` residuals: the bands they complete are ready.
    void advance(size_t plane, size_t values) {
        size_t& b = doneBands_[plane];
        const size_t before = b;
        while (b < bands_ &&
               static_cast<size_t>(bandEndRow(b)) * static_cast<size_t>(width_) <= values) {
            board_.store(slot(plane, b), Ready);
            ++b;
        }
        if (!dedicated_ && b != before) {
            consumeReady();
        }
    }

    bool bandReady(size_t b) const {
        for (size_t p = 0; p < planesOnBoard(); ++p) {
            if (board_.load(slot(p, b)) != Ready) {
                return false;
            }
        }
        return true;
    }

    // The inline consumer: the bands that are ready, in order, by one thread at a time. A thread
    // that finds another consuming leaves the bands to it; that one looks again after it stops,
    // so no ready band is left behind.
    void consumeReady() {
        while (!consumerFailed_.load(std::memory_order_relaxed)) {
            if (consuming_.exchange(true)) {
                return;
            }
            while (nextBand_ < bands_ && bandReady(nextBand_)) {
                if (!consumeBand(nextBand_)) {
                    consumerFailed_.store(true);
                    releaseRing();
                    break;
                }
            }
            consuming_.store(false);
            if (nextBand_ >= bands_ || !bandReady(nextBand_)) {
                return;
            }
        }
    }

    // Band `b`, whose planes are decoded and whose predecessors are consumed.
    bool consumeBand(size_t b) {
        if (ringBands_ > 0) {
            return consumeRingBand(b);
        }
        const int32_t first = bandFirstRow(b);
        const int32_t end = bandEndRow(b);
        unpredictPlaneRows(planes_, width_, height_, first, end);
        const size_t from = static_cast<size_t>(first) * static_cast<size_t>(width_);
        const size_t count = static_cast<size_t>(end - first) * static_cast<size_t>(width_);
        nextBand_ = b + 1;
        if (depth_ > 0) {
            return joinHighParts(join_, planes_[0].subspan(from, count),
                                 planes_[1].subspan(from, count), planes_[2].subspan(from, count),
                                 std::span<uint8_t>(picture_->bytes.data() + from * 3, count * 3));
        }
        if (picture_ != nullptr) {
            const ConstHighPlaneSpans planes{planes_[0], planes_[1], planes_[2]};
            combineDepthZeroPixels(planes, from, from + count, *picture_);
            pixelHash_.add(std::span<const uint8_t>(picture_->bytes.data() + from * 3, count * 3));
            return true;
        }
        const ConstHighPlaneSpans planes{planes_[0].subspan(from, count),
                                         planes_[1].subspan(from, count),
                                         planes_[2].subspan(from, count)};
        combineDepthZeroPixels(planes, 0, count, bandPixels_);
        pixelHash_.add(std::span<const uint8_t>(bandPixels_.bytes.data(), count * 3));
        if (target_.file != nullptr) {
            writeBandRows(first, end);
        }
        return true;
    }

    // Rows first … end − 1, made in `bandPixels_`, put in place in the output file in the
    // bitmap's order, with their pad bytes: zeros (the buffer's own) unless the original file had
    // others. A failed write is told by the commit.
    void writeBandRows(int32_t first, int32_t end) {
        const BmpForm& form = target_.form;
        const size_t rowBytes = bandPixels_.rowBytes();
        const size_t stride = form.stride;
        const size_t pad = stride - rowBytes;
        const int32_t rows = end - first;
        const bool storedPadding =
            target_.original != nullptr && !target_.original->padding.empty();
        for (int32_t r = 0; r < rows; ++r) {
            const size_t place = static_cast<size_t>(form.bottomUp ? rows - 1 - r : r);
            uint8_t* const out = bandFile_.data() + place * stride;
            std::copy_n(bandPixels_.row(r), rowBytes, out);
            if (storedPadding) {
                const int32_t row = first + r;
                const auto stored = static_cast<size_t>(form.bottomUp ? height_ - 1 - row : row);
                std::copy_n(target_.original->padding.data() + stored * pad, pad, out + rowBytes);
            }
        }
        const uint64_t at = form.rowOffset(form.bottomUp ? end - 1 : first);
        target_.file->writeAt(
            at, std::span<const uint8_t>(bandFile_.data(), static_cast<size_t>(rows) * stride));
    }

    // The records of `group` decoded side by side, chunk by chunk, each read straight from where
    // it lies in the file (unmasked a chunk at a time, never copied whole; from a file, a window
    // of it at a time), its values handed to its `take` as each chunk is decoded.
    bool decodeTogether(std::span<const Record> group) {
        std::vector<BlockReader> readers;
        readers.reserve(group.size());
        for (const Record record : group) {
            if (!prepare(record)) {
                return false;
            }
            const size_t r = kvz::indexOf(record);
            const kvz::RecordSpan& span = layout_.records[r];
            // Shared, so that the reader's copies of its source read through one window.
            auto feed = std::make_shared<kvz::BlockFeed>(file_, span.offset + RecordLengthBytes,
                                                         span.blockBytes);
            readers.emplace_back([feed](std::span<uint8_t> into) { return (*feed)(into); },
                                 span.blockBytes, inputs_[r].expectedCount);
        }
        std::vector<BlockReader*> pointers;
        for (BlockReader& reader : readers) {
            pointers.push_back(&reader);
        }
        std::vector<std::span<const int32_t>> values(group.size());
        std::vector<size_t> taken(group.size(), 0);
        size_t failed = group.size();
        bool refused = false;
        while (!refused && nextChunksTogether(pointers, values, &failed)) {
            for (size_t i = 0; i < group.size() && !refused; ++i) {
                if (values[i].empty()) {
                    continue;
                }
                if (!inputs_[kvz::indexOf(group[i])].take(taken[i], values[i])) {
                    failed = i;
                    refused = true;
                }
                taken[i] += values[i].size();
            }
        }
        const bool decoded =
            !refused && std::all_of(readers.begin(), readers.end(),
                                    [](const BlockReader& reader) { return reader.done(); });
        if (!decoded && failed < group.size()) {
            int expected = -1;
            failedRecord_.compare_exchange_strong(expected,
                                                  static_cast<int>(kvz::indexOf(group[failed])));
        }
        return decoded;
    }

    // Sets up where the values of `record` go; run by the task that decodes it.
    bool prepare(Record record) {
        const size_t r = kvz::indexOf(record);
        const kvz::RecordSpan& span = layout_.records[r];
        BlockInput& input = inputs_[r];
        const auto pixels = static_cast<int32_t>(pixels_);
        switch (record) {
        case Record::Red:
        case Record::GreenLessRed:
        case Record::BlueLessRed:
            if (ringBands_ > 0) {
                residuals_[r] = std::make_unique<LargeArray<int16_t>>(ringBands_ * slotValues());
                planes_[r] = residuals_[r]->cells();
                input.expectedCount = pixels;
                input.take = [this, r](size_t first, std::span<const int32_t> values) {
                    return takeIntoRing(r, first, values);
                };
                return true;
            }
            residuals_[r] = std::make_unique<LargeArray<int16_t>>(pixels_);
            planes_[r] = residuals_[r]->cells();
            input.expectedCount = pixels;
            input.take = [this, r, out = planes_[r],
                          checked = depth_ > 0](size_t first, std::span<const int32_t> values) {
                if (!narrowResiduals(values, out.data() + first) && checked) {
                    return false;
                }
                advance(r, first + values.size());
                return true;
            };
            return true;
        case Record::Ranks:
            if (ringBands_ > 0) {
                if (!tryResize(rankRing_, ringBands_ * static_cast<size_t>(bandRows_) *
                                              static_cast<size_t>(width_))) {
                    return outOfMemory();
                }
                input.expectedCount = pixels;
                input.take = [this](size_t first, std::span<const int32_t> values) {
                    return takeIntoRing(RanksPlane, first, values);
                };
                return true;
            }
            if (!tryResize(ranks_, pixels_)) {
                return outOfMemory();
            }
            input.expectedCount = pixels;
            // Ranks lie below 2^(3d) (at most 511), so 16 bits hold every valid one.
            input.take = [this, limit = 1 << (3 * depth_)](size_t first,
                                                           std::span<const int32_t> values) {
                bool inRange = true;
                uint16_t* out = ranks_.data() + first;
                for (const int32_t v : values) {
                    inRange &= v >= 0 && v < limit;
                    *out++ = static_cast<uint16_t>(v);
                }
                return inRange;
            };
            return true;
        case Record::CodeList: {
            // The count was checked against the record's bytes by the layout walk.
            const int32_t entries = span.count;
            if (entries < 1) {
                return false;
            }
            if (!tryResize(codeList_.values, static_cast<size_t>(entries))) {
                return outOfMemory();
            }
            input.expectedCount = entries;
            input.take = [this](size_t first, std::span<const int32_t> values) {
                std::copy(values.begin(), values.end(), codeList_.values.begin() + first);
                return true;
            };
            return true;
        }
        }
        return false;
    }

    const kvz::Source& file_;
    const kvz::Layout& layout_;
    RestoreTarget target_;
    int32_t depth_;
    int32_t width_;
    int32_t height_;
    size_t pixels_;
    int32_t bandRows_;
    size_t bands_;
    size_t ringBands_; // bands the ring holds; 0 when the planes are held whole
    std::array<std::unique_ptr<LargeArray<int16_t>>, HighPlanes> residuals_;
    HighPlaneSpans planes_;
    std::vector<uint16_t> ranks_;
    std::vector<uint16_t> rankRing_; // with the ring at depth 1–3: the ranks of its bands
    bool fileFailed_ = false;
    IntList codeList_;
    std::array<BlockInput, kvz::MaxRecords> inputs_;
    std::atomic<bool> outOfMemory_{false};
    std::atomic<int> failedRecord_{-1}; // the first record found not to decode

    // The pipeline. Each plane's count of ready bands is its decoder's own.
    StateBoard board_;
    StateBoard consumed_; // with the ring: which bands the consumer is done with
    bool dedicated_;
    std::array<size_t, RingPlanes> doneBands_{};
    // The consumer's: held by one thread at a time (`consuming_`, or the dedicated task).
    std::atomic<bool> consuming_{false};
    std::atomic<bool> consumerFailed_{false};
    std::atomic<size_t> nextBand_{0};
    Raster* picture_ = nullptr;     // the whole picture, when there is one
    Raster ownRaster_;              // the picture of a file restored at depth 1–3
    Raster bandPixels_;             // a band's pixels, for a file restored at depth 0
    std::vector<uint8_t> bandFile_; // a band's rows as the bitmap holds them
    trailer::FileHash pixelHash_;
    trailer::FileHash writtenHash_;
    bool writtenHashed_ = false;
    LowBitJoin join_;
};

// What restoring the records of a file whose layout passed its checks gave.
struct DecodeResult {
    bool restored = false;
    bool outOfMemory = false;
    bool fileFailed = false;         // the output file failed the restore (see BandRestore)
    bool hashHolds = true;           // the file's deferred hash
    uint64_t pixels = 0;             // the restored pixels' hash
    std::optional<uint64_t> written; // the hash of the bitmap's bytes, when written in order
    std::string problem;             // why the records did not restore, when damaged
};

// The picture of a file whose layout passed its checks, put into `target`, its file's deferred
// hash taken meanwhile.
DecodeResult restoreChecked(const kvz::Source& kvz, const kvz::Layout& layout,
                            const trailer::DeferredHash& deferred, const RestoreTarget& target,
                            const RestoreRequest& request) {
    DecodeResult result;
    TaskPool pool(threadCount(request.threads, request.sharers, 1, layout.pixels));
    const int records = kvz::recordCount(static_cast<int32_t>(layout.header.depth));
    const std::vector<std::vector<Record>> groups = recordGroups(records, pool.threads());
    const bool dedicated = pool.threads() > static_cast<int>(groups.size());
    BandRestore restore(kvz, layout, target, dedicated);
    if (!restore.prepareOutput()) {
        result.outOfMemory = true;
        // The file's verdict comes first all the same.
        result.hashHolds = trailer::deferredHashHolds(kvz, deferred);
        return result;
    }
    std::vector<std::function<bool()>> tasks;
    for (const std::vector<Record>& group : groups) {
        tasks.emplace_back([&restore, &group] { return restore.decodeGroup(group); });
    }
    if (deferred.pending) {
        tasks.emplace_back([&] {
            result.hashHolds = trailer::deferredHashHolds(kvz, deferred);
            return true;
        });
    }
    if (dedicated) {
        // Last, so that every decoder it waits for has been handed out before it.
        tasks.emplace_back([&restore] { return restore.consumeAll(); });
    }
    const bool decoded = pool.run(tasks);
    result.restored = decoded && restore.finish(pool);
    result.outOfMemory = !result.restored && restore.ranOutOfMemory();
    result.fileFailed = !result.restored && restore.fileFailed();
    if (!result.restored && !result.outOfMemory) {
        result.problem = restore.problem();
    }
    result.pixels = restore.pixelHash();
    result.written = restore.writtenHash();
    return result;
}

// The hash of the first `bytes` bytes of the file being written, read back from it; none when
// they cannot be read.
std::optional<uint64_t> hashWritten(OutputFile& file, uint64_t bytes) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(bytes, uint64_t{1} << 20)));
    trailer::FileHash hash;
    for (uint64_t at = 0; at < bytes;) {
        const auto n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - at));
        if (!file.readAt(at, std::span(chunk).first(n))) {
            return std::nullopt;
        }
        hash.add(std::span(chunk).first(n));
        at += n;
    }
    return hash.value();
}

constexpr const char* OriginalMismatch = "the restored file does not match the original's checksum";

// The checked restore into `target`. The file's bytes are hashed while the records decode; its
// verdict comes before any other, as if they had been hashed first. With `ignoreCheck`, only the
// records are read. The original file is restored when `original` asks for it and the file keeps
// it (`outcome.original` then says so).
bool restoreTo(const kvz::Source& kvz, RestoreTarget target, const RestoreRequest& request,
               RestoreOutcome& outcome) {
    using namespace trailer;
    outcome = RestoreOutcome{};
    kvz::Layout layout;
    const bool laidOut = kvz::walkLayout(kvz, layout);
    DeferredHash deferred;
    Reading reading;
    if (!request.ignoreCheck) {
        reading =
            readTrailer(kvz, laidOut ? std::optional<size_t>(layout.end) : std::nullopt, deferred);
    }
    const auto refuse = [&](Failure failure, std::string problem) {
        // A check that is there vouches for nothing unless the whole file restores.
        outcome.check = reading.check == Check::Absent ? Check::Absent : Check::Fails;
        outcome.failure = failure;
        outcome.problem = std::move(problem);
        return false;
    };
    // A file that could not be read, or that changed its size while it was read, has no verdict:
    // whatever was judged came from bytes that are not all there.
    const auto unreadable = [&] {
        outcome = RestoreOutcome{};
        outcome.failure = Failure::UnreadableInput;
        outcome.problem = fileReason(kvz.error());
        return false;
    };
    if (kvz.failed()) {
        return unreadable();
    }
    if (reading.check == Check::Fails) {
        return refuse(Failure::ChecksumMismatch, reading.problem);
    }
    // Only the located records are read: bytes after the last one are the check's.
    if (!laidOut) {
        // A header that fails its checks says that this is no .kvz file at all.
        return refuse(layout.pixels > 0 ? Failure::DamagedFile : Failure::NotKvz, layout.problem);
    }
    outcome.keepsOriginal = reading.hasOriginal;
    const bool original = request.original && reading.hasOriginal;
    if (original) {
        target.original = &reading.original.bytes;
        bmpFormOf(reading.original.bytes, layout.header.width, layout.header.height, target.form);
    } else {
        target.form = standardBmpForm(layout.header.width, layout.header.height);
    }
    DecodeResult result;
    try {
        result = restoreChecked(kvz, layout, deferred, target, request);
    } catch (const std::bad_alloc&) {
        result = DecodeResult{};
        result.outOfMemory = true;
        result.hashHolds = deferredHashHolds(kvz, deferred);
    }
    if (kvz.failed()) {
        return unreadable();
    }
    if (!result.hashHolds) {
        reading = deferredHashFails();
        return refuse(Failure::ChecksumMismatch, reading.problem);
    }
    if (!result.restored) {
        if (result.fileFailed) {
            return refuse(Failure::WriteFailed, {});
        }
        return result.outOfMemory ? refuse(Failure::OutOfMemory, OutOfMemoryReason)
                                  : refuse(Failure::DamagedFile, result.problem);
    }
    if (reading.check == Check::Holds && result.pixels != reading.pixelHash) {
        return refuse(Failure::ChecksumMismatch, "the restored pixels do not match the checksum");
    }
    if (original && target.toFile) {
        // The bitmap's bytes as they stand in the output: hashed as they were written in order,
        // or read back when they went in band by band.
        std::optional<uint64_t> written = result.written;
        if (!written && target.file != nullptr) {
            written = hashWritten(*target.file, target.form.fileBytes);
        }
        if (target.file != nullptr && written != reading.original.fileHash) {
            return target.file->failed() ? refuse(Failure::WriteFailed, {})
                                         : refuse(Failure::ChecksumMismatch, OriginalMismatch);
        }
    }
    outcome.check = reading.check;
    outcome.original = original;
    outcome.bitmapBytes = target.form.fileBytes;
    outcome.depth = static_cast<int32_t>(layout.header.depth);
    outcome.width = layout.header.width;
    outcome.height = layout.header.height;
    if (original) {
        outcome.originalBytes = std::move(reading.original); // the restore no longer uses it
    }
    return true;
}

} // namespace

bool restoreWithCheck(std::span<const uint8_t> kvz, Raster& raster, const RestoreRequest& request,
                      RestoreOutcome& outcome) {
    RestoreTarget target;
    target.raster = &raster;
    return restoreTo(kvz::Source(kvz), target, request, outcome);
}

namespace {

// Tells the caller what a restore gave, and why it failed.
EngineResult resultOf(size_t kvzBytes, bool restored, const RestoreOutcome& outcome) {
    EngineResult result;
    result.check = outcome.check;
    result.keepsOriginal = outcome.keepsOriginal;
    result.inputBytes = kvzBytes;
    if (restored) {
        result.original = outcome.original;
        result.outputBytes = outcome.bitmapBytes;
        result.restoreRatio = kvzBytes == 0 ? 0.0
                                            : static_cast<double>(outcome.bitmapBytes) /
                                                  static_cast<double>(kvzBytes);
        result.depth = outcome.depth;
        result.width = outcome.width;
        result.height = outcome.height;
        return result;
    }
    std::string text = outcome.problem;
    if (outcome.failure == Failure::ChecksumMismatch && text.empty()) {
        text = "checksum mismatch";
    }
    fail(result, outcome.failure, std::move(text), outcome.failure == Failure::WriteFailed);
    return result;
}

RestoreRequest requestOf(const EngineOptions& options) {
    RestoreRequest request;
    request.threads = options.threads;
    request.sharers = options.sharers;
    request.original = options.originalFile;
    request.ignoreCheck = options.ignoreCheck;
    return request;
}

} // namespace

EngineResult restore(std::span<const uint8_t> kvz, Raster& picture, const EngineOptions& options) {
    RestoreOutcome outcome;
    RestoreRequest request = requestOf(options);
    request.original = false; // a raster holds the pixels alone
    bool restored = false;
    try {
        restored = restoreWithCheck(kvz, picture, request, outcome);
    } catch (const std::bad_alloc&) {
        outcome.failure = Failure::OutOfMemory;
        outcome.problem = OutOfMemoryReason;
    }
    return resultOf(kvz.size(), restored, outcome);
}

EngineResult restore(std::span<const uint8_t> kvz, const ByteSink* bitmap,
                     const EngineOptions& options) {
    Raster raster;
    RestoreOutcome outcome;
    const RestoreRequest request = requestOf(options);
    try {
        if (!restoreWithCheck(kvz, raster, request, outcome)) {
            return resultOf(kvz.size(), false, outcome);
        }
        // The original file is made twice: once to prove that it is the very file kept (before
        // a byte of it goes out), then for the sink.
        if (outcome.original) {
            uint64_t hash = 0;
            if (!trailer::originalFileHash(raster, outcome.originalBytes.bytes, hash) ||
                hash != outcome.originalBytes.fileHash) {
                outcome.check = Check::Fails;
                outcome.failure = Failure::ChecksumMismatch;
                outcome.problem = OriginalMismatch;
                return resultOf(kvz.size(), false, outcome);
            }
        }
    } catch (const std::bad_alloc&) {
        outcome.failure = Failure::OutOfMemory;
        outcome.problem = OutOfMemoryReason;
        return resultOf(kvz.size(), false, outcome);
    }
    if (bitmap != nullptr) {
        const bool written = outcome.original
                                 ? writeBmpOriginalTo(*bitmap, raster, outcome.originalBytes.bytes)
                                 : writeBmpTo(*bitmap, raster, raster.width, raster.height);
        if (!written) {
            outcome.failure = Failure::WriteFailed;
            outcome.problem.clear();
            return resultOf(kvz.size(), false, outcome);
        }
    }
    return resultOf(kvz.size(), true, outcome);
}

EngineResult restoreFile(const char* inputPath, const char* outputPath,
                         const EngineOptions& options) {
    EngineResult result;
    // Checked before anything is read or written: replacing the input would destroy it.
    if (sameFile(inputPath, outputPath)) {
        fail(result, Failure::SameFile, "the output is the input file");
        return result;
    }
    InputFile input;
    if (!input.open(inputPath)) {
        fail(result, Failure::UnreadableInput, fileReason(input.error()));
        return result;
    }
    const int64_t fileBytes = input.size();
    if (fileBytes < 0) {
        fail(result, Failure::UnreadableInput, fileReason(FileError::Other));
        return result;
    }
    // The file as long as it measured, read where its bytes lie: the header and the record
    // lengths, the check after the records, each record a window at a time as it decodes, and the
    // whole file front to back for its hash, beside the decoders. Nothing is believed beyond what
    // the file holds: every length inside is checked against its size, and a read that comes back
    // short makes the file unreadable, as it would have been had it been read whole.
    if (static_cast<uint64_t>(fileBytes) > std::numeric_limits<size_t>::max()) {
        fail(result, Failure::OutOfMemory, OutOfMemoryReason);
        return result;
    }
    const kvz::Source kvz(input, static_cast<size_t>(fileBytes));

    // The bitmap's rows go into a temporary file as they are restored; it takes the output's
    // name only once the whole file has restored and its checks hold. An output that cannot be
    // opened is told of only then, so that the damage of a file is told first, as it always is.
    OutputFile output;
    RestoreTarget target;
    target.toFile = true;
    if (output.open(outputPath, inputPath,
                    options.replace ? ExistingTarget::Replace : ExistingTarget::Keep)) {
        target.file = &output;
    }
    RestoreOutcome outcome;
    bool restored = false;
    try {
        restored = restoreTo(kvz, target, requestOf(options), outcome);
    } catch (const std::bad_alloc&) {
        outcome.failure = Failure::OutOfMemory;
        outcome.problem = OutOfMemoryReason;
    }
    // A file that is no longer as long as it measured changed while it was read: its bytes may
    // mix two files, so nothing read from it counts.
    if (kvz.failed() || input.size() != fileBytes) {
        output.discard();
        result = EngineResult{};
        fail(result, Failure::UnreadableInput, fileReason(input.error()));
        return result;
    }
    input.close();
    if (!restored) {
        output.discard();
        if (outcome.failure == Failure::WriteFailed) {
            fail(result, Failure::WriteFailed, fileReason(output.error()), true);
            return result;
        }
        return resultOf(kvz.size(), false, outcome);
    }
    result = resultOf(kvz.size(), true, outcome);
    if (target.file == nullptr || !output.commit()) {
        const Failure failure =
            output.error() == FileError::Exists ? Failure::OutputExists : Failure::WriteFailed;
        result = EngineResult{};
        fail(result, failure, fileReason(output.error()), true);
    }
    return result;
}

} // namespace talvex

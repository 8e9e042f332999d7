// The restore operation: a .kvz file back into the picture that was compressed. Nothing in the
// file is trusted: the layout is walked and checked before anything is allocated for it.
//
// The records are decoded concurrently, each by one task, and never into 4-byte planes: each
// high-order plane is unpredicted row by row as its chunks arrive and kept as one byte per pixel
// (its low 8 bits; at depth 1–3 only values in range are accepted), the ranks as 16 bits. Adding
// red back and the low-bit join then fill the picture, and the byte planes go.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "engine/task_runner.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <functional>
#include <new>

namespace talvex {

namespace {

// A record's block without its masking, in a buffer of its own that lives while it is decoded.
bool unmaskedBlock(std::span<const uint8_t> kvz, const kvz::RecordSpan& record,
                   std::vector<uint8_t>& block) {
    if (!tryResize(block, record.blockBytes)) {
        return false;
    }
    const uint8_t* in = kvz.data() + record.offset + kvz::LengthWordBytes;
    for (uint8_t& byte : block) {
        byte = maskByte(*in++);
    }
    return true;
}

// Plane k's values from its residuals, a row at a time: residuals gather in `row_` until it is
// full, then become values against the row above. Each value is kept as its low byte; at depth
// d ≥ 1 a value outside its plane's range (0 … m for red, −m … m for the differences,
// m = 255 >> d) can only come from a damaged file and stops the decoding.
class PlaneRows {
public:
    PlaneRows(int32_t width, int32_t height, int32_t depth, int k, std::span<uint8_t> out)
        : width_(static_cast<size_t>(width)), predicted_(width >= 2 && height >= 2),
          checked_(depth > 0), lowest_(k == 0 ? 0 : -(255 >> depth)), highest_(255 >> depth),
          above_(width_), row_(width_), out_(out) {}

    bool take(std::span<const int32_t> residuals) {
        while (!residuals.empty()) {
            const size_t n = std::min(residuals.size(), width_ - filled_);
            std::copy_n(residuals.data(), n, row_.data() + filled_);
            filled_ += n;
            residuals = residuals.subspan(n);
            if (filled_ == width_ && !finishRow()) {
                return false;
            }
        }
        return true;
    }

private:
    bool finishRow() {
        if (predicted_) {
            unpredictRow(y_ == 0 ? std::span<const int32_t>{} : std::span<const int32_t>(above_),
                         row_);
        }
        uint8_t* out = out_.data() + y_ * width_;
        bool inRange = true;
        for (size_t x = 0; x < width_; ++x) {
            const int32_t v = row_[x];
            inRange &= v >= lowest_ && v <= highest_;
            out[x] = static_cast<uint8_t>(v);
        }
        std::swap(above_, row_);
        filled_ = 0;
        ++y_;
        return inRange || !checked_;
    }

    size_t width_;
    bool predicted_;
    bool checked_;
    int32_t lowest_;
    int32_t highest_;
    std::vector<int32_t> above_;
    std::vector<int32_t> row_;
    std::span<uint8_t> out_;
    size_t filled_ = 0;
    size_t y_ = 0;
};

bool decodeHighPlane(std::span<const uint8_t> kvz, const kvz::Layout& layout, int k,
                     std::vector<uint8_t>& out) {
    const kvz::Header& header = layout.header;
    std::vector<uint8_t> block;
    if (!tryResize(out, static_cast<size_t>(layout.pixels)) ||
        !unmaskedBlock(kvz, layout.records[k], block)) {
        return false;
    }
    PlaneRows rows(header.width, header.height, static_cast<int32_t>(header.depth), k, out);
    return decodeBlockInto(
        block, static_cast<int32_t>(layout.pixels),
        [&rows](size_t, std::span<const int32_t> values) { return rows.take(values); });
}

// Record 4: ranks lie below 2^(3d) (at most 511), so 16 bits hold every valid one.
bool decodeRanks(std::span<const uint8_t> kvz, const kvz::Layout& layout,
                 std::vector<uint16_t>& ranks) {
    const auto groupLimit = 1 << (3 * static_cast<int32_t>(layout.header.depth));
    std::vector<uint8_t> block;
    if (!tryResize(ranks, static_cast<size_t>(layout.pixels)) ||
        !unmaskedBlock(kvz, layout.records[3], block)) {
        return false;
    }
    return decodeBlockInto(block, static_cast<int32_t>(layout.pixels),
                           [&](size_t first, std::span<const int32_t> values) {
                               bool inRange = true;
                               uint16_t* out = ranks.data() + first;
                               for (const int32_t v : values) {
                                   inRange &= v >= 0 && v < groupLimit;
                                   *out++ = static_cast<uint16_t>(v);
                               }
                               return inRange;
                           });
}

bool decodeCodeList(std::span<const uint8_t> kvz, const kvz::Layout& layout, IntList& list) {
    std::vector<uint8_t> block;
    return unmaskedBlock(kvz, layout.records[4], block) && decodeBlock(block, -1, list) &&
           list.count() >= 1;
}

bool restoreChecked(std::span<const uint8_t> kvz, const kvz::Layout& layout, Raster& raster,
                    int threads) {
    const int32_t width = layout.header.width;
    const int32_t height = layout.header.height;
    const auto depth = static_cast<int32_t>(layout.header.depth);

    // A raster of the right size is reused as it is (every byte is overwritten below).
    if (raster.width != width || raster.height != height ||
        raster.bytes.size() != static_cast<size_t>(layout.pixels) * 3) {
        if (!allocateRaster(raster, width, height)) {
            return false;
        }
    }

    std::vector<uint8_t> high[kvz::HighPlaneRecords];
    std::vector<uint16_t> ranks;
    IntList codeList;
    std::vector<std::function<bool()>> tasks;
    for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
        tasks.emplace_back([&, k] { return decodeHighPlane(kvz, layout, k, high[k]); });
    }
    if (depth > 0) {
        tasks.emplace_back([&] { return decodeRanks(kvz, layout, ranks); });
        tasks.emplace_back([&] { return decodeCodeList(kvz, layout, codeList); });
    }
    if (!runTasks(tasks, threads)) {
        return false;
    }

    // Planes 2 and 3 hold (G >> d) − (R >> d) and (B >> d) − (R >> d); adding plane 1 modulo 256
    // gives the low bytes of G >> d and B >> d, which is all that is kept.
    const size_t count = static_cast<size_t>(layout.pixels);
    const uint8_t* red = high[0].data();
    uint8_t* green = high[1].data();
    uint8_t* blue = high[2].data();
    if (depth == 0) {
        uint8_t* pixel = raster.bytes.data();
        for (size_t i = 0; i < count; ++i, pixel += 3) {
            pixel[0] = static_cast<uint8_t>(blue[i] + red[i]);
            pixel[1] = static_cast<uint8_t>(green[i] + red[i]);
            pixel[2] = red[i];
        }
        return true;
    }
    // At depth d ≥ 1 red lies in 0 … m and each difference in −m … m (m ≤ 127), so the true sum
    // lies in −127 … 254 and its low byte is at most m exactly when the sum itself is in range:
    // the join's range check on the bytes is the check on the values.
    for (size_t i = 0; i < count; ++i) {
        green[i] = static_cast<uint8_t>(green[i] + red[i]);
        blue[i] = static_cast<uint8_t>(blue[i] + red[i]);
    }
    return joinLowBitBytes(high[0], high[1], high[2], ranks, codeList, depth, raster);
}

} // namespace

bool restoreRaster(std::span<const uint8_t> kvz, Raster& raster, int threads) {
    kvz::Layout layout;
    if (!kvz::walkLayout(kvz, layout)) {
        return false;
    }
    try {
        // Only the located records are handed on: bytes after the last one are never read.
        return restoreChecked(kvz.first(layout.end), layout, raster,
                              effectiveThreads(threads, static_cast<int32_t>(layout.header.depth)));
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options) {
    InputFile input;
    if (!input.open(inputPath)) {
        return false;
    }
    const int64_t fileBytes = input.size();
    if (fileBytes < 0) {
        return false;
    }
    // Read the header and then each record by its length word, so that bytes appended after the
    // last record are never read, and no length is believed beyond what the file holds.
    std::vector<uint8_t> kvz;
    try {
        auto readMore = [&](size_t bytes) {
            if (static_cast<int64_t>(kvz.size() + bytes) > fileBytes) {
                return false;
            }
            const size_t start = kvz.size();
            kvz.resize(start + bytes);
            return input.read(std::span(kvz).subspan(start)) == bytes;
        };
        if (!readMore(kvz::HeaderBytes)) {
            return false;
        }
        kvz::Header header;
        kvz::readHeader(kvz, header);
        if (header.depth > static_cast<uint32_t>(MaxDepth)) {
            return false;
        }
        for (int r = 0; r < kvz::recordCount(static_cast<int32_t>(header.depth)); ++r) {
            if (!readMore(kvz::LengthWordBytes)) {
                return false;
            }
            const uint32_t length = maskWord(kvz::readWord(kvz, kvz.size() - kvz::LengthWordBytes));
            if (!readMore(length)) {
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    input.close();

    Raster raster;
    if (!restoreRaster(kvz, raster, options.threads)) {
        return false;
    }
    kvz = {};
    return writeBmp(outputPath, raster, raster.width, raster.height);
}

} // namespace talvex

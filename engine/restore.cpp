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
#include <optional>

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

// Records that one task decodes together, on its thread, their symbols in turn (the coders'
// chains overlap there); `threads` such groups share out `records` records in file order, as
// evenly as they go. With a thread per record each record is a group of its own.
std::vector<std::vector<int>> recordGroups(int records, int threads) {
    const int groups = std::clamp(threads, 1, records);
    std::vector<std::vector<int>> out(static_cast<size_t>(groups));
    int r = 0;
    for (int g = 0; g < groups; ++g) {
        const int size = (records - r + (groups - g) - 1) / (groups - g);
        for (int i = 0; i < size; ++i) {
            out[static_cast<size_t>(g)].push_back(r++);
        }
    }
    return out;
}

bool restoreChecked(std::span<const uint8_t> kvz, const kvz::Layout& layout, Raster& raster,
                    int threads) {
    const int32_t width = layout.header.width;
    const int32_t height = layout.header.height;
    const auto depth = static_cast<int32_t>(layout.header.depth);
    const int records = kvz::recordCount(depth);
    const auto pixels = static_cast<int32_t>(layout.pixels);
    const size_t count = static_cast<size_t>(layout.pixels);

    // A raster of the right size is reused as it is (every byte is overwritten below).
    if (raster.width != width || raster.height != height || raster.bytes.size() != count * 3) {
        if (!allocateRaster(raster, width, height)) {
            return false;
        }
    }

    std::vector<uint8_t> high[kvz::HighPlaneRecords];
    std::vector<uint16_t> ranks;
    IntList codeList;
    std::vector<uint8_t> blocks[kvz::MaxRecords];
    std::optional<PlaneRows> rows[kvz::HighPlaneRecords];
    BlockInput inputs[kvz::MaxRecords];
    // Record 4: ranks lie below 2^(3d) (at most 511), so 16 bits hold every valid one.
    const auto groupLimit = 1 << (3 * depth);

    // Unmasks record r and sets up where its values go; run by the task that decodes it.
    auto prepare = [&](int r) {
        if (!unmaskedBlock(kvz, layout.records[static_cast<size_t>(r)], blocks[r])) {
            return false;
        }
        BlockInput& input = inputs[r];
        input.bytes = blocks[r];
        if (r < kvz::HighPlaneRecords) {
            if (!tryResize(high[r], count)) {
                return false;
            }
            rows[r].emplace(width, height, depth, r, high[r]);
            input.expectedCount = pixels;
            input.take = [&row = *rows[r]](size_t, std::span<const int32_t> values) {
                return row.take(values);
            };
        } else if (r == 3) {
            if (!tryResize(ranks, count)) {
                return false;
            }
            input.expectedCount = pixels;
            input.take = [&ranks, groupLimit](size_t first, std::span<const int32_t> values) {
                bool inRange = true;
                uint16_t* out = ranks.data() + first;
                for (const int32_t v : values) {
                    inRange &= v >= 0 && v < groupLimit;
                    *out++ = static_cast<uint16_t>(v);
                }
                return inRange;
            };
        } else {
            // The count was checked against the record's bytes by the layout walk.
            const int32_t entries = layout.records[4].count;
            if (entries < 1 || !tryResize(codeList.values, static_cast<size_t>(entries))) {
                return false;
            }
            input.expectedCount = entries;
            input.take = [&codeList](size_t first, std::span<const int32_t> values) {
                std::copy(values.begin(), values.end(), codeList.values.begin() + first);
                return true;
            };
        }
        return true;
    };

    std::vector<std::function<bool()>> tasks;
    for (const std::vector<int>& group : recordGroups(records, threads)) {
        tasks.emplace_back([&, group] {
            for (const int r : group) {
                if (!prepare(r)) {
                    return false;
                }
            }
            std::vector<BlockInput> together;
            for (const int r : group) {
                together.push_back(inputs[r]);
            }
            const bool decoded = decodeBlocksInto(together);
            for (const int r : group) {
                blocks[r] = {}; // each block goes as soon as its values are out
            }
            return decoded;
        });
    }
    if (!runTasks(tasks, threads)) {
        return false;
    }

    // Planes 2 and 3 hold (G >> d) − (R >> d) and (B >> d) − (R >> d); adding plane 1 modulo 256
    // gives the low bytes of G >> d and B >> d, which is all that is kept.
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

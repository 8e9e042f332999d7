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
#include <array>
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

// The high planes that one task decodes, their values from their residuals a row at a time:
// each plane's residuals queue up until its row is full, and once every plane of the group has a
// full row, those rows become values against the rows above, all planes in one loop (their chains
// then overlap). Each value is kept as its low byte; at depth d ≥ 1 a value outside its plane's
// range (0 … m for red, −m … m for the differences, m = 255 >> d) can only come from a damaged
// file and stops the decoding.
//
// Where the bytes go: with all three planes in the group, red is added to the differences at once
// and the result is final (at depth 0 the picture's pixels, else the byte planes that the low-bit
// join reads); otherwise each plane's bytes go to its own byte plane and are combined afterwards.
class HighRows {
public:
    struct Target {
        std::span<uint8_t> bytes; // a byte plane, or the picture when `pixels` is set
        bool pixels = false;
    };

    HighRows(int32_t width, int32_t height, int32_t depth)
        : width_(static_cast<size_t>(width)), height_(static_cast<size_t>(height)),
          predicted_(width >= 2 && height >= 2), checked_(depth > 0), highest_(255 >> depth) {}

    // Adds plane k (0 red, 1 and 2 the differences); planes are added in order.
    bool addPlane(int k) {
        Lane& lane = lanes_[count_++];
        lane.k = k;
        lane.lowest = k == 0 ? 0 : -highest_;
        return tryResize(lane.above, width_) && tryResize(lane.row, width_);
    }
    bool allPlanes() const { return count_ == kvz::HighPlaneRecords; }
    int planes() const { return static_cast<int>(count_); }
    // Every row of every plane finished.
    bool complete() const { return count_ == 0 || y_ == height_; }
    void setTarget(int slot, std::span<uint8_t> bytes) { lanes_[slot].out = bytes; }
    void setPicture(std::span<uint8_t> pixels) { picture_ = pixels; }

    // Queues plane `slot`'s next residuals and finishes every row that all planes have in full.
    bool take(int slot, std::span<const int32_t> residuals) {
        Lane& lane = lanes_[slot];
        if (lane.head > 0) {
            const size_t kept = lane.queue.size() - lane.head;
            std::copy_n(lane.queue.begin() + static_cast<std::ptrdiff_t>(lane.head), kept,
                        lane.queue.begin());
            lane.queue.resize(kept);
            lane.head = 0;
        }
        lane.queue.insert(lane.queue.end(), residuals.begin(), residuals.end());
        for (;;) {
            for (size_t p = 0; p < count_; ++p) {
                if (lanes_[p].queue.size() - lanes_[p].head < width_) {
                    return true;
                }
            }
            if (!finishRow()) {
                return false;
            }
        }
    }

private:
    struct Lane {
        int k = 0;
        int32_t lowest = 0;
        std::vector<int32_t> queue;
        size_t head = 0;
        std::vector<int32_t> above;
        std::vector<int32_t> row;
        std::span<uint8_t> out;
    };

    bool finishRow() {
        std::array<UnpredictedRow, kvz::HighPlaneRecords> rows;
        for (size_t p = 0; p < count_; ++p) {
            Lane& lane = lanes_[p];
            const std::span<const int32_t> residuals(lane.queue.data() + lane.head, width_);
            if (predicted_) {
                rows[p] = {y_ == 0 ? std::span<const int32_t>{}
                                   : std::span<const int32_t>(lane.above),
                           residuals, lane.row};
            } else {
                std::copy(residuals.begin(), residuals.end(), lane.row.begin());
            }
        }
        if (predicted_) {
            unpredictRows(std::span(rows.data(), count_));
        }
        bool inRange = true;
        for (size_t p = 0; p < count_; ++p) {
            const Lane& lane = lanes_[p];
            const int32_t* v = lane.row.data();
            const int32_t lowest = lane.lowest;
            const int32_t highest = highest_;
            for (size_t x = 0; x < width_; ++x) {
                inRange &= v[x] >= lowest && v[x] <= highest;
            }
        }
        const size_t start = y_ * width_;
        if (!picture_.empty()) {
            // All three planes: the picture's final pixels, blue, green, red.
            const int32_t* red = lanes_[0].row.data();
            const int32_t* green = lanes_[1].row.data();
            const int32_t* blue = lanes_[2].row.data();
            uint8_t* pixel = picture_.data() + 3 * start;
            for (size_t x = 0; x < width_; ++x, pixel += 3) {
                pixel[0] = static_cast<uint8_t>(blue[x] + red[x]);
                pixel[1] = static_cast<uint8_t>(green[x] + red[x]);
                pixel[2] = static_cast<uint8_t>(red[x]);
            }
        } else if (allPlanes()) {
            const int32_t* red = lanes_[0].row.data();
            for (size_t p = 0; p < count_; ++p) {
                const int32_t* v = lanes_[p].row.data();
                uint8_t* out = lanes_[p].out.data() + start;
                const int32_t add = p == 0 ? 0 : 1;
                for (size_t x = 0; x < width_; ++x) {
                    out[x] = static_cast<uint8_t>(v[x] + add * red[x]);
                }
            }
        } else {
            for (size_t p = 0; p < count_; ++p) {
                const int32_t* v = lanes_[p].row.data();
                uint8_t* out = lanes_[p].out.data() + start;
                for (size_t x = 0; x < width_; ++x) {
                    out[x] = static_cast<uint8_t>(v[x]);
                }
            }
        }
        for (size_t p = 0; p < count_; ++p) {
            Lane& lane = lanes_[p];
            std::swap(lane.above, lane.row);
            lane.head += width_;
        }
        ++y_;
        return inRange || !checked_;
    }

    size_t width_;
    size_t height_;
    bool predicted_;
    bool checked_;
    int32_t highest_;
    std::array<Lane, kvz::HighPlaneRecords> lanes_;
    size_t count_ = 0;
    std::span<uint8_t> picture_;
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

    const std::vector<std::vector<int>> groups = recordGroups(records, threads);
    // The groups share out the records in file order: the first holds all three high planes or
    // none of the other groups does.
    const bool fused = groups[0].size() >= static_cast<size_t>(kvz::HighPlaneRecords);
    std::vector<uint8_t> high[kvz::HighPlaneRecords];
    std::vector<uint16_t> ranks;
    IntList codeList;
    std::vector<uint8_t> blocks[kvz::MaxRecords];
    BlockInput inputs[kvz::MaxRecords];
    // Record 4: ranks lie below 2^(3d) (at most 511), so 16 bits hold every valid one.
    const auto groupLimit = 1 << (3 * depth);

    // Unmasks record r and sets up where its values go; run by the task that decodes it. The
    // high planes go to the group's `rows`.
    auto prepare = [&](int r, HighRows& rows) {
        if (!unmaskedBlock(kvz, layout.records[static_cast<size_t>(r)], blocks[r])) {
            return false;
        }
        BlockInput& input = inputs[r];
        input.bytes = blocks[r];
        if (r < kvz::HighPlaneRecords) {
            const int slot = rows.planes();
            if (!rows.addPlane(r)) {
                return false;
            }
            // The picture takes the bytes when all three planes are fused at depth 0.
            if (!fused || depth > 0) {
                if (!tryResize(high[r], count)) {
                    return false;
                }
                rows.setTarget(slot, high[r]);
            }
            input.expectedCount = pixels;
            input.take = [&rows, slot](size_t, std::span<const int32_t> values) {
                return rows.take(slot, values);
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
    for (const std::vector<int>& group : groups) {
        tasks.emplace_back([&, group] {
            HighRows rows(width, height, depth);
            if (fused && depth == 0) {
                rows.setPicture(raster.bytes);
            }
            for (const int r : group) {
                if (!prepare(r, rows)) {
                    return false;
                }
            }
            std::vector<BlockInput> together;
            for (const int r : group) {
                together.push_back(inputs[r]);
            }
            const bool decoded = decodeBlocksInto(together) && rows.complete();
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
    // gives the low bytes of G >> d and B >> d, which is all that is kept. Fused planes have had
    // red added already; otherwise the threads add it, each to a share of the pixels.
    if (!fused) {
        const uint8_t* red = high[0].data();
        uint8_t* green = high[1].data();
        uint8_t* blue = high[2].data();
        uint8_t* picture = raster.bytes.data();
        const size_t shares = static_cast<size_t>(std::max(threads, 1));
        std::vector<std::function<bool()>> combine;
        for (size_t t = 0; t < shares; ++t) {
            const size_t begin = count * t / shares;
            const size_t end = count * (t + 1) / shares;
            combine.emplace_back([=] {
                if (depth == 0) {
                    uint8_t* pixel = picture + 3 * begin;
                    for (size_t i = begin; i < end; ++i, pixel += 3) {
                        pixel[0] = static_cast<uint8_t>(blue[i] + red[i]);
                        pixel[1] = static_cast<uint8_t>(green[i] + red[i]);
                        pixel[2] = red[i];
                    }
                    return true;
                }
                for (size_t i = begin; i < end; ++i) {
                    green[i] = static_cast<uint8_t>(green[i] + red[i]);
                    blue[i] = static_cast<uint8_t>(blue[i] + red[i]);
                }
                return true;
            });
        }
        runTasks(combine, threads);
    }
    if (depth == 0) {
        return true;
    }
    // At depth d ≥ 1 red lies in 0 … m and each difference in −m … m (m ≤ 127), so the true sum
    // lies in −127 … 254 and its low byte is at most m exactly when the sum itself is in range:
    // the join's range check on the bytes is the check on the values.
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

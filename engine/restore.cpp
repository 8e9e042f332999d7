// The restore operation: a .kvz file back into the picture that was compressed. Nothing in the
// file is trusted: the layout is walked and checked before anything is allocated for it.
//
// The records are decoded concurrently, each by one task, and never into 4-byte planes: each
// high-order plane's residuals go into 16 bits per pixel and, once decoded, become values there,
// the ranks 16 bits too. Adding red back (at depth 0) or the low-bit join (at depth 1–3) then
// fills the picture, and the planes go.
//
// A file with an integrity trailer (engine/trailer.h) is checked twice: its bytes against their
// hash before anything is decoded, its restored pixels against theirs before the picture is
// handed on. Either mismatch refuses the file, so no output is written from it.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/engine.h"
#include "engine/failure_reason.h"
#include "engine/kvz_layout.h"
#include "engine/trailer.h"
#include "parallel/parallel.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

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

// Everything a restore holds while its records are decoded: each record's unmasked block and
// where its values go.
class RecordDecoding {
public:
    explicit RecordDecoding(const kvz::Layout& layout)
        : layout_(layout), depth_(static_cast<int32_t>(layout.header.depth)),
          pixels_(static_cast<size_t>(layout.pixels)) {}

    // Decodes the records of `group` together and turns its planes' residuals into values, its
    // planes' rows in one loop.
    bool decodeGroup(std::span<const Record> group) {
        try {
            return decodeTogether(group);
        } catch (const std::bad_alloc&) {
            return outOfMemory();
        }
    }

    // Whether a buffer of the restore itself could not be had (the decoders' own small ones fail
    // as damage does).
    bool ranOutOfMemory() const { return outOfMemory_.load(); }

    // Fills every pixel of `raster` from the decoded records: the low-bit join at depth 1–3, which
    // reads the planes as they are and checks their sums itself; at depth 0 the pixels in shares
    // of the picture, one per thread.
    bool fillPicture(Raster& raster, TaskPool& pool) {
        if (depth_ > 0) {
            return joinLowBitPlanes(planes_[0], planes_[1], planes_[2], ranks_, codeList_, depth_,
                                    raster);
        }
        const ConstHighPlaneSpans planes{planes_[0], planes_[1], planes_[2]};
        const auto shares = static_cast<size_t>(pool.threads());
        std::vector<std::function<bool()>> combine;
        for (size_t t = 0; t < shares; ++t) {
            combine.emplace_back([&, t] {
                combineDepthZeroPixels(planes, pixels_ * t / shares, pixels_ * (t + 1) / shares,
                                       raster);
                return true;
            });
        }
        return pool.run(combine);
    }

private:
    // Notes that memory ran out; false, for `return outOfMemory();`.
    bool outOfMemory() {
        outOfMemory_.store(true);
        return false;
    }

    bool decodeTogether(std::span<const Record> group) {
        std::vector<BlockInput> together;
        std::vector<std::span<int16_t>> own;
        for (const Record record : group) {
            if (!prepare(record)) {
                return false;
            }
            together.push_back(inputs_[kvz::indexOf(record)]);
            if (kvz::indexOf(record) < HighPlanes) {
                own.push_back(planes_[kvz::indexOf(record)]);
            }
        }
        const bool decoded = decodeBlocksInto(together);
        for (const Record record : group) {
            blocks_[kvz::indexOf(record)] = {}; // each block goes as soon as its values are out
        }
        if (decoded) {
            unpredictPlanes(own, layout_.header.width, layout_.header.height);
        }
        return decoded;
    }

    // Unmasks `record` into a block of its own and sets up where its values go; run by the task
    // that decodes it.
    bool prepare(Record record) {
        const size_t r = kvz::indexOf(record);
        const kvz::RecordSpan& span = layout_.records[r];
        if (!unmaskBlock(span.maskedBlock, blocks_[r])) {
            return outOfMemory();
        }
        BlockInput& input = inputs_[r];
        input.bytes = blocks_[r];
        const auto pixels = static_cast<int32_t>(pixels_);
        switch (record) {
        case Record::Red:
        case Record::GreenLessRed:
        case Record::BlueLessRed:
            residuals_[r] = std::make_unique<LargeArray<int16_t>>(pixels_);
            planes_[r] = residuals_[r]->cells();
            input.expectedCount = pixels;
            input.take = [out = planes_[r], checked = depth_ > 0](size_t first,
                                                                  std::span<const int32_t> values) {
                return narrowResiduals(values, out.data() + first) || !checked;
            };
            return true;
        case Record::Ranks:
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

    const kvz::Layout& layout_;
    int32_t depth_;
    size_t pixels_;
    std::array<std::unique_ptr<LargeArray<int16_t>>, HighPlanes> residuals_;
    HighPlaneSpans planes_;
    std::vector<uint16_t> ranks_;
    IntList codeList_;
    std::array<LargeBytes, kvz::MaxRecords> blocks_;
    std::array<BlockInput, kvz::MaxRecords> inputs_;
    std::atomic<bool> outOfMemory_{false};
};

// The picture of a file whose layout passed its checks; false for a damaged file, with
// `outOfMemory` set when it failed for want of memory instead.
bool restoreChecked(const kvz::Layout& layout, Raster& raster, int requested, bool& outOfMemory) {
    const int32_t width = layout.header.width;
    const int32_t height = layout.header.height;
    // A raster of the right size is reused as it is (every byte is overwritten).
    if (raster.width != width || raster.height != height ||
        raster.bytes.size() != static_cast<size_t>(layout.pixels) * 3) {
        if (!allocateRaster(raster, width, height)) {
            outOfMemory = true;
            return false;
        }
    }
    TaskPool pool(threadCount(requested, 1, 1, layout.pixels));
    RecordDecoding decoding(layout);
    std::vector<std::function<bool()>> tasks;
    const int records = kvz::recordCount(static_cast<int32_t>(layout.header.depth));
    for (const std::vector<Record>& group : recordGroups(records, pool.threads())) {
        tasks.emplace_back([&decoding, group] { return decoding.decodeGroup(group); });
    }
    const bool restored = pool.run(tasks) && decoding.fillPicture(raster, pool);
    outOfMemory = !restored && decoding.ranOutOfMemory();
    return restored;
}

} // namespace

namespace trailer {

bool restoreWithCheck(std::span<const uint8_t> kvz, Raster& raster, int threads,
                      RestoreOutcome& outcome) {
    outcome = RestoreOutcome{};
    kvz::Layout layout;
    const bool laidOut = kvz::walkLayout(kvz, layout);
    // The file's bytes are checked against their hash before anything is decoded.
    const Reading reading =
        readTrailer(kvz, laidOut ? std::optional<size_t>(layout.end) : std::nullopt);
    const bool checked = reading.check == Check::Holds;
    const auto refuse = [&](Failure failure, std::string problem) {
        // A trailer that is there vouches for nothing unless the whole file restores.
        outcome.check = reading.check == Check::Absent ? Check::Absent : Check::Fails;
        outcome.failure = failure;
        outcome.problem = std::move(problem);
        return false;
    };
    if (reading.check == Check::Fails) {
        return refuse(Failure::ChecksumMismatch, reading.problem);
    }
    try {
        // Only the located records are read: bytes after the last one are the trailer's or
        // nobody's.
        bool outOfMemory = false;
        if (!laidOut || !restoreChecked(layout, raster, threads, outOfMemory)) {
            return refuse(outOfMemory ? Failure::OutOfMemory : Failure::DamagedFile, {});
        }
    } catch (const std::bad_alloc&) {
        return refuse(Failure::OutOfMemory, {});
    }
    if (checked && pixelHash(raster) != reading.pixelHash) {
        return refuse(Failure::ChecksumMismatch, "the restored pixels do not match the checksum");
    }
    outcome.check = reading.check;
    return true;
}

} // namespace trailer

bool restoreRaster(std::span<const uint8_t> kvz, Raster& raster, int threads, Check* check) {
    trailer::RestoreOutcome outcome;
    const bool restored = trailer::restoreWithCheck(kvz, raster, threads, outcome);
    if (check != nullptr) {
        *check = outcome.check;
    }
    return restored;
}

namespace {

// Which part of a compressed file that did not restore is damaged: the check's verdict, the
// layout's fault, or the record that does not decode. A file with none of these restores when
// memory allows: it failed for want of memory.
FailureReason damageReason(std::span<const uint8_t> kvz, const trailer::RestoreOutcome& outcome,
                           Failure& failure) {
    if (outcome.failure == Failure::ChecksumMismatch) {
        return {"checksum mismatch", false};
    }
    if (outcome.failure == Failure::OutOfMemory) {
        return {OutOfMemoryReason, false};
    }
    KvzInfo info;
    try {
        inspectKvz(kvz, info);
    } catch (const std::bad_alloc&) {
        info.problem.clear();
    }
    if (info.problem.empty()) {
        failure = Failure::OutOfMemory;
        return {OutOfMemoryReason, false};
    }
    return {info.problem, false};
}

} // namespace

bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options) {
    const auto fail = [&](Failure failure, std::string text = {}, bool aboutOutput = false) {
        return reportFailure(options, failure, std::move(text), aboutOutput);
    };
    fail(Failure::None);
    // Checked before anything is read or written: replacing the input would destroy it.
    if (sameFile(inputPath, outputPath)) {
        return fail(Failure::SameFile, "the output is the input file");
    }
    InputFile input;
    if (!input.open(inputPath)) {
        return fail(Failure::UnreadableInput, fileReason(input.error()));
    }
    const int64_t fileBytes = input.size();
    if (fileBytes < 0) {
        return fail(Failure::UnreadableInput, fileReason(FileError::Other));
    }
    // The whole file, as long as it measured: the trailer follows the records, and a tag found
    // anywhere else tells of damage. Nothing is believed beyond what the file holds: every length
    // inside is checked against these bytes.
    LargeBytes kvz;
    try {
        kvz.resize(static_cast<size_t>(fileBytes));
    } catch (const std::bad_alloc&) {
        return fail(Failure::OutOfMemory, OutOfMemoryReason);
    } catch (const std::length_error&) {
        return fail(Failure::OutOfMemory, OutOfMemoryReason);
    }
    if (input.read(kvz) != kvz.size()) {
        return fail(Failure::UnreadableInput, fileReason(input.error()));
    }
    input.close();

    Raster raster;
    trailer::RestoreOutcome outcome;
    if (!trailer::restoreWithCheck(kvz, raster, options.threads, outcome)) {
        raster = {};
        Failure failure = outcome.failure;
        FailureReason reason = damageReason(kvz, outcome, failure);
        return fail(failure, std::move(reason.text));
    }
    kvz = {};
    FileError written = FileError::None;
    if (!writeBmp(outputPath, raster, raster.width, raster.height, inputPath, &written)) {
        return fail(Failure::WriteFailed, fileReason(written), true);
    }
    return true;
}

} // namespace talvex

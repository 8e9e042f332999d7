// Coding a picture's records: the residual supply shared by the three plane coders, the coding
// of each record, and the hand-over of finished records in file order.
//
// Memory is staged: no plane is held at 4 bytes per value. The three planes' residuals are
// derived from the picture in bands of rows, at 2 bytes per pixel each, and each is released
// once coded; the ranks come straight from the picture's code marks (2.5 MiB). Besides the
// picture only those residuals, the coded blocks and the code list are held.
#include "engine/record_coding.h"

#include "engine/band_state.h"

#include "engine/engine.h"

#include <algorithm>
#include <new>
#include <utility>

namespace talvex {

namespace {

// The test seam of setRecordFaultForTesting; set while no operation runs.
RecordFault& recordFault() {
    static RecordFault fault;
    return fault;
}

// Bands of at least this many rows are what the residuals are shared out in among tasks;
// several bands per thread, so that a thread that gets on late takes fewer of them.
constexpr int32_t MinBandRows = 64;
constexpr int32_t BandsPerThread = 4;

} // namespace

// The three planes' residuals, derived in bands of rows. A band is derived once, by whichever
// task takes it first: a task of its own, or a coder that needs it and finds it not yet taken. A
// coder that finds it taken waits for it.
class ResidualSupply {
public:
    ResidualSupply(const Raster& raster, int32_t depth, int threads, bool ahead)
        : raster_(raster), depth_(depth), ahead_(ahead),
          bandCount_(std::clamp(raster.height / MinBandRows, 1, BandsPerThread * threads)),
          bands_(static_cast<size_t>(bandCount_)), bandRanges_(static_cast<size_t>(bandCount_)) {
        const size_t count = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
        for (int k = 0; k < HighPlanes; ++k) {
            residuals_[k] = std::make_unique<LargeArray<int16_t>>(count);
            planes_[k] = residuals_[k]->cells();
        }
    }

    // First pass: each band's ranges; without helpers, also its residuals.
    void addRangeTasks(Tasks& tasks) {
        for (int32_t b = 0; b < bandCount_; ++b) {
            tasks.emplace_back([this, b] {
                const HighPlaneSpans rangesOnly{};
                deriveResidualRows(raster_, depth_, firstRow(b), firstRow(b + 1),
                                   ahead_ ? rangesOnly : planes_,
                                   bandRanges_[static_cast<size_t>(b)]);
                if (!ahead_) {
                    bands_.store(static_cast<size_t>(b), Ready);
                }
                return true;
            });
        }
    }

    // Second pass, with helpers: a task per band that derives it unless a coder got there first.
    void addDeriveTasks(Tasks& tasks) {
        for (int32_t b = 0; ahead_ && b < bandCount_; ++b) {
            tasks.emplace_back([this, b] {
                take(b);
                return true;
            });
        }
    }

    // The range of plane `k`'s residuals, once the first pass is over.
    ValueRange range(int k) const {
        ValueRange range;
        for (const auto& ranges : bandRanges_) {
            range.include(ranges[static_cast<size_t>(k)]);
        }
        return range;
    }

    std::span<const int16_t> plane(int k) const { return planes_[k]; }

    // Returns once residuals first … first + count − 1 of every plane are derived, deriving the
    // bands that hold them here when no task has taken them. `band` is the caller's cursor, the
    // first band it has not yet waited for. Throws std::bad_alloc when a band's derivation failed,
    // which stops the coder waiting for it.
    void await(size_t first, size_t count, int32_t& band) {
        if (count == 0) {
            return;
        }
        const auto lastRow =
            static_cast<int32_t>((first + count - 1) / static_cast<size_t>(raster_.width));
        for (; band < bandCount_ && firstRow(band) <= lastRow; ++band) {
            take(band);
            if (bands_.waitWhile(static_cast<size_t>(band), Taken) == Failed) {
                throw std::bad_alloc();
            }
        }
    }

    // Plane `k`'s residuals are coded: by then every band has been derived.
    void release(int k) {
        residuals_[k].reset();
        planes_[k] = {};
    }

private:
    int32_t firstRow(int32_t band) const {
        return static_cast<int32_t>(int64_t{raster_.height} * band / bandCount_);
    }

    // Derives `band` unless another task has taken it.
    void take(int32_t band) {
        const auto slot = static_cast<size_t>(band);
        if (!bands_.claim(slot, Pending, Taken)) {
            return;
        }
        bool derived = false;
        try {
            std::array<ValueRange, HighPlanes> unused;
            deriveResidualRows(raster_, depth_, firstRow(band), firstRow(band + 1), planes_,
                               unused);
            derived = true;
        } catch (const std::bad_alloc&) {
            derived = false;
        } catch (...) {
            // Whatever else ends the derivation, nobody may wait for the band for ever; the
            // exception goes on to the pool, which hands it to the caller once every task is out.
            bands_.store(slot, Failed);
            throw;
        }
        bands_.store(slot, derived ? Ready : Failed);
    }

    const Raster& raster_;
    int32_t depth_;
    bool ahead_;
    int32_t bandCount_;
    StateBoard bands_;
    std::vector<std::array<ValueRange, HighPlanes>> bandRanges_;
    std::array<std::unique_ptr<LargeArray<int16_t>>, HighPlanes> residuals_;
    HighPlaneSpans planes_;
};

RecordCoding::RecordCoding(const Raster& raster, int32_t depth, int threads, bool ahead,
                           RecordBlocks& blocks, RecordSink sink)
    : raster_(raster), depth_(depth), sink_(std::move(sink)),
      residuals_(std::make_unique<ResidualSupply>(raster, depth, threads, ahead)), blocks_(blocks) {
}

RecordCoding::~RecordCoding() = default;

void RecordCoding::addFirstPass(Tasks& tasks) {
    if (depth_ > 0) {
        tasks.emplace_back([this] { return markPictureCodes(raster_, depth_, marks_); });
    }
    residuals_->addRangeTasks(tasks);
}

void RecordCoding::addSecondPass(Tasks& coders, Tasks& derivers) {
    // The ranks are the longest record to code at depth 1–3, so they are handed out first.
    if (depth_ > 0) {
        coders.emplace_back([this] { return codeRanks() && finished(kvz::Record::Ranks); });
    }
    for (int k = 0; k < HighPlanes; ++k) {
        coders.emplace_back([this, k] { return codePlane(k) && finished(kvz::planeRecord(k)); });
    }
    if (depth_ > 0) {
        coders.emplace_back([this] { return codeCodeList() && finished(kvz::Record::CodeList); });
    }
    residuals_->addDeriveTasks(derivers);
}

bool RecordCoding::codePlane(int k) {
    const ValueRange range = residuals_->range(k);
    int32_t band = 0;
    const auto ready = [&](size_t first, size_t count) { residuals_->await(first, count, band); };
    CodedBlock& block = blocks_[kvz::indexOf(kvz::planeRecord(k))];
    block = encodeBlock(residuals_->plane(k), range.lowest, range.highest, ready);
    if (block.data.empty()) {
        // Bands may still be being derived into every plane: the residuals stay until the
        // pass is over.
        return false;
    }
    residuals_->release(k);
    maskBlockBytes(block.data);
    return true;
}

// The ranks, from 0 (every group's lowest code) to the largest group's size − 1.
bool RecordCoding::codeRanks() {
    CodedBlock& block = blocks_[kvz::indexOf(kvz::Record::Ranks)];
    block = encodeBlockFrom(raster_.width * raster_.height, 0, marks_.largestRank,
                            [&](size_t first, std::span<int32_t> chunk) {
                                pictureRanks(marks_, raster_, first, chunk);
                            });
    maskBlockBytes(block.data);
    return !block.data.empty();
}

bool RecordCoding::codeCodeList() {
    IntList list;
    if (!storedCodeList(marks_, list)) {
        return false;
    }
    CodedBlock& block = blocks_[kvz::indexOf(kvz::Record::CodeList)];
    block = encodeBlock(list.values);
    maskBlockBytes(block.data);
    return !block.data.empty();
}

// Hands each finished record to the sink in file order, as soon as it and every record before it
// are done, on the thread that finished the last of them; the other records are coded on
// meanwhile. False when the sink refused it or a record before it.
bool RecordCoding::finished(kvz::Record record) {
    if (recordFault()) {
        recordFault()(static_cast<int>(kvz::indexOf(record)), blocks_[kvz::indexOf(record)].data);
    }
    if (!sink_) {
        return true;
    }
    const std::lock_guard lock(orderMutex_);
    done_[kvz::indexOf(record)] = true;
    const int records = kvz::recordCount(depth_);
    while (kept_ && nextToHand_ < records && done_[static_cast<size_t>(nextToHand_)]) {
        const kvz::Record next = kvz::recordAt(nextToHand_);
        kept_ = sink_(next, blocks_[kvz::indexOf(next)]);
        ++nextToHand_;
    }
    return kept_;
}

bool codeRecords(const Raster& raster, std::span<const int32_t> depths, TaskPool& pool,
                 std::span<RecordBlocks> blocks, const RecordSink& sink,
                 const std::function<bool()>& alongside) {
    std::vector<std::unique_ptr<RecordCoding>> codings;
    Tasks first;
    for (size_t k = 0; k < depths.size(); ++k) {
        codings.push_back(std::make_unique<RecordCoding>(raster, depths[k], pool.threads(),
                                                         pool.threads() > 1, blocks[k], sink));
        codings.back()->addFirstPass(first);
    }
    if (!pool.run(first)) {
        return false;
    }
    // Every depth's coders before the tasks that derive residuals ahead of them.
    Tasks second;
    Tasks derivers;
    for (const auto& coding : codings) {
        coding->addSecondPass(second, derivers);
    }
    std::move(derivers.begin(), derivers.end(), std::back_inserter(second));
    if (alongside) {
        second.push_back(alongside);
    }
    return pool.run(second);
}

void setRecordFaultForTesting(RecordFault fault) {
    recordFault() = std::move(fault);
}

} // namespace talvex

// Coding a picture's records: the residual supply shared by the three plane coders, the coding
// of each record, and the hand-over of finished records in file order.
//
// Memory: besides the picture, only two bands of each plane's residuals (one being coded, one
// being derived), a band of ranks, the picture's code marks (2.5 MiB), the code list and the
// coded blocks are held.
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

// Bands of at least this many rows are what the first pass shares the ranges out in among tasks;
// several bands per thread, so that a thread that gets on late takes fewer of them.
constexpr int32_t MinBandRows = 64;
constexpr int32_t BandsPerThread = 4;
// The values of a band of rows that the coders take in one pass: enough that a pass's start and
// end cost little beside its coding, few enough that two bands of three planes stay small.
constexpr size_t CodingBandValues = size_t{1} << 18;
// The bands of residuals a free-running coding holds: the coders run that far apart at most.
constexpr size_t FreeRingBands = 4;

} // namespace

// The three planes' ranges, found in the first pass in bands of rows shared out among the
// threads.
class ResidualSupply {
public:
    ResidualSupply(const Raster& raster, int32_t depth, int threads)
        : raster_(raster), depth_(depth),
          bandCount_(std::clamp(raster.height / MinBandRows, 1, BandsPerThread * threads)),
          bandRanges_(static_cast<size_t>(bandCount_)) {}

    void addRangeTasks(Tasks& tasks) {
        for (int32_t b = 0; b < bandCount_; ++b) {
            tasks.emplace_back([this, b] {
                const HighPlaneSpans rangesOnly{};
                deriveResidualRows(raster_, depth_, firstRow(b), firstRow(b + 1), rangesOnly,
                                   bandRanges_[static_cast<size_t>(b)]);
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

private:
    int32_t firstRow(int32_t band) const {
        return static_cast<int32_t>(int64_t{raster_.height} * band / bandCount_);
    }

    const Raster& raster_;
    int32_t depth_;
    int32_t bandCount_;
    std::vector<std::array<ValueRange, HighPlanes>> bandRanges_;
};

RecordCoding::RecordCoding(const Raster& raster, int32_t depth, int threads, RecordBlocks& blocks,
                           RecordSink sink)
    : raster_(raster), depth_(depth), sink_(std::move(sink)),
      residuals_(std::make_unique<ResidualSupply>(raster, depth, threads)), blocks_(blocks),
      bandRows_(std::max<int32_t>(
          1, static_cast<int32_t>(CodingBandValues / static_cast<size_t>(raster.width)))),
      bands_((raster.height + bandRows_ - 1) / bandRows_) {}

RecordCoding::~RecordCoding() = default;

void RecordCoding::addFirstPass(Tasks& tasks) {
    if (depth_ > 0) {
        tasks.emplace_back([this] { return markPictureCodes(raster_, depth_, marks_); });
    }
    residuals_->addRangeTasks(tasks);
}

int32_t RecordCoding::bandCount() const {
    return bands_;
}

void RecordCoding::startBands(int deriveParts, size_t slots) {
    deriveParts_ = deriveParts;
    const size_t bandValues = static_cast<size_t>(bandRows_) * static_cast<size_t>(raster_.width);
    const auto count = static_cast<int32_t>(static_cast<int64_t>(raster_.width) * raster_.height);
    slots_.resize(std::min(slots, static_cast<size_t>(bands_)));
    for (int k = 0; k < HighPlanes; ++k) {
        const ValueRange range = residuals_->range(k);
        planeEncoders_[k].emplace(count, range.lowest, range.highest);
        for (auto& slot : slots_) {
            slot[k].resize(bandValues);
        }
    }
    if (depth_ > 0) {
        ranksEncoder_.emplace(count, 0, marks_.largestRank);
        rankValues_.resize(std::min<size_t>(bandValues, ChunkSymbols));
        rankShorts_.resize(rankValues_.size());
        // Entries are low parts with at most the flag 2^(3d): below 1,024, so 16 bits hold them.
        IntList list;
        if (!storedCodeList(marks_, list)) {
            throw std::bad_alloc();
        }
        listValues_.assign(list.values.begin(), list.values.end());
        const auto [lowest, highest] = std::minmax_element(listValues_.begin(), listValues_.end());
        listEncoder_.emplace(static_cast<int32_t>(listValues_.size()),
                             listValues_.empty() ? 0 : *lowest, listValues_.empty() ? 0 : *highest);
    }
}

void RecordCoding::addBandTasks(int32_t band, Tasks& coders, Tasks& derivers) {
    // Band 0 is derived before its pass; each pass derives the next band beside coding this one,
    // into the other of the two slots.
    if (band == 0) {
        deriveBand(0, 0, std::min(raster_.height, bandRows_));
    }
    const bool last = band + 1 == bands_;
    // The ranks take longest at depth 1–3, so they are handed out first.
    if (depth_ > 0) {
        coders.emplace_back(
            [this, band, last] { return codeRanksBand(band) && (!last || finishRanks()); });
    }
    for (int k = 0; k < HighPlanes; ++k) {
        coders.emplace_back([this, band, k, last] {
            planeEncoders_[k]->add(bandOf(band, k));
            return !last || finishPlane(k);
        });
    }
    if (depth_ > 0) {
        // The code list in as many pieces as there are bands, so that no pass waits for all of it.
        coders.emplace_back([this, band, last] {
            const size_t entries = listValues_.size();
            const size_t from = entries * static_cast<size_t>(band) / static_cast<size_t>(bands_);
            const size_t to = entries * static_cast<size_t>(band + 1) / static_cast<size_t>(bands_);
            listEncoder_->add(std::span<const int16_t>(listValues_).subspan(from, to - from));
            return !last || finishCodeList();
        });
    }
    if (band + 1 < bands_) {
        // In parts, one for each thread the coders leave free, so that the next band is ready
        // when they are.
        const int32_t rows = std::min(raster_.height - (band + 1) * bandRows_, bandRows_);
        const int32_t parts = std::clamp(deriveParts_, 1, rows);
        for (int32_t p = 0; p < parts; ++p) {
            derivers.emplace_back([this, band, p, parts, rows] {
                deriveBand(band + 1, rows * p / parts, rows * (p + 1) / parts);
                return true;
            });
        }
    }
}

int RecordCoding::coderCount() const {
    return depth_ > 0 ? HighPlanes + 2 : HighPlanes;
}

void RecordCoding::addFreeTasks(Tasks& coders, Tasks& derivers, int deriverCount) {
    derived_.emplace(static_cast<size_t>(bands_));
    consumed_.emplace(static_cast<size_t>(HighPlanes) * static_cast<size_t>(bands_));
    const auto guardedTask = [this](std::function<bool()> body) {
        return [this, body = std::move(body)] {
            try {
                if (body()) {
                    return true;
                }
            } catch (...) {
                release();
                throw;
            }
            release();
            return false;
        };
    };
    if (depth_ > 0) {
        coders.emplace_back(guardedTask([this] {
            for (int32_t band = 0; band < bands_; ++band) {
                codeRanksBand(band);
            }
            return finishRanks();
        }));
    }
    for (int k = 0; k < HighPlanes; ++k) {
        coders.emplace_back(guardedTask([this, k] {
            for (int32_t band = 0; band < bands_; ++band) {
                if (derived_->waitWhile(static_cast<size_t>(band), Pending) != Ready) {
                    return false;
                }
                planeEncoders_[k]->add(bandOf(band, k));
                consumed_->store(consumedSlot(k, band), Ready);
            }
            return finishPlane(k);
        }));
    }
    if (depth_ > 0) {
        coders.emplace_back(guardedTask([this] {
            listEncoder_->add(listValues_);
            return finishCodeList();
        }));
    }
    for (int d = 0; d < std::max(deriverCount, 1); ++d) {
        derivers.emplace_back(guardedTask([this] {
            const auto ring = static_cast<int32_t>(slots_.size());
            for (int32_t band = nextToDerive_.fetch_add(1); band < bands_;
                 band = nextToDerive_.fetch_add(1)) {
                // The slot is free once every plane's coder has taken the band that had it.
                for (int k = 0; band >= ring && k < HighPlanes; ++k) {
                    if (consumed_->waitWhile(consumedSlot(k, band - ring), Pending) != Ready) {
                        return false;
                    }
                }
                const int32_t rows = std::min(raster_.height - band * bandRows_, bandRows_);
                deriveBand(band, 0, rows);
                derived_->store(static_cast<size_t>(band), Ready);
            }
            return true;
        }));
    }
}

size_t RecordCoding::consumedSlot(int k, int32_t band) const {
    return static_cast<size_t>(k) * static_cast<size_t>(bands_) + static_cast<size_t>(band);
}

// Lets every task waiting on another go: a task has failed.
void RecordCoding::release() {
    for (size_t b = 0; derived_ && b < derived_->size(); ++b) {
        if (derived_->load(b) == Pending) {
            derived_->store(b, Failed);
        }
    }
    for (size_t s = 0; consumed_ && s < consumed_->size(); ++s) {
        if (consumed_->load(s) == Pending) {
            consumed_->store(s, Failed);
        }
    }
}

// Rows from … to − 1 of band `band` (counted from the band's first row), into its slot.
void RecordCoding::deriveBand(int32_t band, int32_t from, int32_t to) {
    const int32_t first = band * bandRows_;
    const auto width = static_cast<size_t>(raster_.width);
    const size_t offset = static_cast<size_t>(from) * width;
    const size_t values = static_cast<size_t>(to - from) * width;
    auto& slot = slots_[static_cast<size_t>(band) % slots_.size()];
    const HighPlaneSpans spans{std::span(slot[0]).subspan(offset, values),
                               std::span(slot[1]).subspan(offset, values),
                               std::span(slot[2]).subspan(offset, values)};
    std::array<ValueRange, HighPlanes> unused;
    deriveResidualBand(raster_, depth_, first + from, first + to, spans, unused);
}

std::span<const int16_t> RecordCoding::bandOf(int32_t band, int k) const {
    const int32_t first = band * bandRows_;
    const int32_t last = std::min(raster_.height, first + bandRows_);
    const size_t values = static_cast<size_t>(last - first) * static_cast<size_t>(raster_.width);
    return std::span<const int16_t>(slots_[static_cast<size_t>(band) % slots_.size()][k])
        .first(values);
}

bool RecordCoding::finishPlane(int k) {
    CodedBlock& block = blocks_[kvz::indexOf(kvz::planeRecord(k))];
    block = planeEncoders_[k]->finish();
    planeEncoders_[k].reset();
    if (block.data.empty()) {
        return false;
    }
    maskBlockBytes(block.data);
    return finished(kvz::planeRecord(k));
}

// The ranks of a band, from 0 (every group's lowest code) to the largest group's size − 1.
bool RecordCoding::codeRanksBand(int32_t band) {
    const auto width = static_cast<size_t>(raster_.width);
    const int32_t first = band * bandRows_;
    const int32_t last = std::min(raster_.height, first + bandRows_);
    const size_t start = static_cast<size_t>(first) * width;
    const size_t end = static_cast<size_t>(last) * width;
    // A chunk's worth at a time, while its ranks are in the caches.
    for (size_t at = start; at < end; at += rankValues_.size()) {
        const size_t n = std::min(rankValues_.size(), end - at);
        const std::span<int32_t> ranks = std::span(rankValues_).first(n);
        pictureRanks(marks_, raster_, at, ranks);
        std::transform(ranks.begin(), ranks.end(), rankShorts_.begin(),
                       [](int32_t rank) { return static_cast<int16_t>(rank); });
        ranksEncoder_->add(std::span<const int16_t>(rankShorts_).first(n));
    }
    return true;
}

bool RecordCoding::finishRanks() {
    CodedBlock& block = blocks_[kvz::indexOf(kvz::Record::Ranks)];
    block = ranksEncoder_->finish();
    ranksEncoder_.reset();
    if (block.data.empty()) {
        return false;
    }
    maskBlockBytes(block.data);
    return finished(kvz::Record::Ranks);
}

bool RecordCoding::finishCodeList() {
    CodedBlock& block = blocks_[kvz::indexOf(kvz::Record::CodeList)];
    block = listEncoder_->finish();
    listEncoder_.reset();
    listValues_ = {};
    if (block.data.empty()) {
        return false;
    }
    maskBlockBytes(block.data);
    return finished(kvz::Record::CodeList);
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
        codings.push_back(
            std::make_unique<RecordCoding>(raster, depths[k], pool.threads(), blocks[k], sink));
        codings.back()->addFirstPass(first);
    }
    if (!pool.run(first)) {
        return false;
    }
    // Then band by band, every depth's coders side by side: each pass codes one band of rows
    // into every record while the next band is derived. Only two bands of residuals are held.
    // Where every coder can have a thread and some are left to derive, the coders run free
    // through the bands; otherwise band by band, every depth's coders side by side in each pass.
    int coders = 0;
    for (const auto& coding : codings) {
        coders += coding->coderCount();
    }
    // The task alongside takes a thread of its own too: the derivers run to the end.
    const int busy = coders + (alongside ? 1 : 0);
    if (pool.threads() > busy) {
        const int spare = (pool.threads() - busy) / static_cast<int>(codings.size());
        Tasks tasks;
        Tasks derivers;
        for (const auto& coding : codings) {
            coding->startBands(1, FreeRingBands);
            coding->addFreeTasks(tasks, derivers, spare);
        }
        if (alongside) {
            tasks.push_back(alongside);
        }
        std::move(derivers.begin(), derivers.end(), std::back_inserter(tasks));
        return pool.run(tasks);
    }
    for (const auto& coding : codings) {
        coding->startBands(std::max(1, pool.threads() - coders), 2);
    }
    const int32_t bands = codings.front()->bandCount();
    for (int32_t band = 0; band < bands; ++band) {
        Tasks tasks;
        Tasks derivers;
        for (const auto& coding : codings) {
            coding->addBandTasks(band, tasks, derivers);
        }
        std::move(derivers.begin(), derivers.end(), std::back_inserter(tasks));
        if (band == 0 && alongside) {
            tasks.push_back(alongside);
        }
        if (!pool.run(tasks)) {
            return false;
        }
    }
    return true;
}

void setRecordFaultForTesting(RecordFault fault) {
    recordFault() = std::move(fault);
}

} // namespace talvex

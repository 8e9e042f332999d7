// Coding a picture's records: the first pass over the picture's bands, the bands of residuals
// shared by the three plane coders, the coding of each record, and the hand-over of finished
// records in file order.
//
// Memory: only a few bands of each plane's residuals and of the picture's rows (when they are
// read from a bitmap), the picture's code marks (2.5 MiB), the code list and the coded blocks
// are held.
#include "engine/record_coding.h"

#include "engine/band_state.h"
#include "engine/picture_source.h"

#include "engine/engine.h"

#include <algorithm>
#include <condition_variable>
#include <new>
#include <utility>

namespace talvex {

namespace {

// The test seam of setRecordFaultForTesting; set while no operation runs.
RecordFault& recordFault() {
    static RecordFault fault;
    return fault;
}

// The values of a band of rows that the coders take in one pass: enough that a pass's start and
// end cost little beside its coding, few enough that two bands of three planes stay small.
constexpr size_t CodingBandValues = size_t{1} << 18;
// `body`'s verdict, with `letGo` run first when it fails or throws: the tasks that wait on its
// work must not wait for ever.
template <typename Body, typename LetGo>
bool lettingGoOnFailure(const Body& body, const LetGo& letGo) {
    try {
        if (body()) {
            return true;
        }
    } catch (...) {
        letGo();
        throw;
    }
    letGo();
    return false;
}

// The bands of residuals a free-running coding holds: the coders run that far apart at most.
constexpr size_t FreeRingBands = 4;

} // namespace

// A band's slot: each plane's residuals and, for a bitmap read band by band, the band's rows.
struct RecordCoding::Slot {
    std::array<std::vector<int16_t>, HighPlanes> residuals;
    std::vector<uint8_t> rows;
};

RecordCoding::RecordCoding(const PictureSource& source, int32_t depth, RecordBlocks& blocks,
                           RecordSpill& spill, RecordSink sink, bool hashPixels, bool hashRows)
    : source_(source), depth_(depth), sink_(std::move(sink)), hashPixels_(hashPixels),
      hashRows_(hashRows), blocks_(blocks), spill_(spill),
      bandRows_(std::max<int32_t>(
          1, static_cast<int32_t>(CodingBandValues / static_cast<size_t>(source.width())))),
      bands_((source.height() + bandRows_ - 1) / bandRows_),
      bandRanges_(static_cast<size_t>(bands_)) {}

RecordCoding::~RecordCoding() = default;

void RecordCoding::measureBand(int32_t band, const PictureRows& rows) {
    const HighPlaneSpans rangesOnly{};
    const int32_t first = band * bandRows_;
    deriveResidualBand(rows, depth_, first, first + rowsOfBand(band), rangesOnly,
                       bandRanges_[static_cast<size_t>(band)]);
}

int32_t RecordCoding::rowsOfBand(int32_t band) const {
    return std::min(source_.height() - band * bandRows_, bandRows_);
}

void RecordCoding::startBands(int deriveParts, size_t slots, const CodeMarks* marks) {
    deriveParts_ = deriveParts;
    const auto width = static_cast<size_t>(source_.width());
    const size_t bandValues = static_cast<size_t>(bandRows_) * width;
    const auto count =
        static_cast<int32_t>(static_cast<int64_t>(source_.width()) * source_.height());
    slots_.resize(std::min(slots, static_cast<size_t>(bands_)));
    for (auto& slot : slots_) {
        slot = std::make_unique<Slot>();
        if (source_.raster() == nullptr) {
            slot->rows.resize(bandValues * 3);
        }
    }
    for (const auto& ranges : bandRanges_) {
        for (int k = 0; k < HighPlanes; ++k) {
            ranges_[k].include(ranges[k]);
        }
    }
    bandRanges_ = {};
    for (int k = 0; k < HighPlanes; ++k) {
        planeEncoders_[k].emplace(
            encoderFor(kvz::planeRecord(k), count, ranges_[k].lowest, ranges_[k].highest));
        for (auto& slot : slots_) {
            slot->residuals[k].resize(bandValues);
        }
    }
    consumers_ = HighPlanes;
    if (depth_ > 0) {
        ++consumers_;
        marks_ = *marks;
        if (!finishCodeMarks(depth_, marks_)) {
            throw std::bad_alloc();
        }
        ranksEncoder_.emplace(encoderFor(kvz::Record::Ranks, count, 0, marks_.largestRank));
        rankValues_.resize(std::min<size_t>(bandValues, ChunkSymbols));
        rankShorts_.resize(rankValues_.size());
        // Entries are low parts with at most the flag 2^(3d): below 1,024, so 16 bits hold them.
        IntList list;
        if (!storedCodeList(marks_, list)) {
            throw std::bad_alloc();
        }
        listValues_.assign(list.values.begin(), list.values.end());
        const auto [lowest, highest] = std::minmax_element(listValues_.begin(), listValues_.end());
        listEncoder_.emplace(
            encoderFor(kvz::Record::CodeList, static_cast<int32_t>(listValues_.size()),
                       listValues_.empty() ? 0 : *lowest, listValues_.empty() ? 0 : *highest));
    }
    if (hashPixels_) {
        ++consumers_;
        pixelHash_ = std::make_unique<trailer::FileHash>();
    }
}

void RecordCoding::addDeriveParts(int32_t band, Tasks& derivers) {
    // In parts, one for each thread the coders leave free, so that the band is ready when they
    // are.
    const int32_t rows = rowsOfBand(band);
    const int32_t parts = std::clamp(deriveParts_, 1, rows);
    for (int32_t p = 0; p < parts; ++p) {
        derivers.emplace_back([this, band, p, parts, rows] {
            return deriveBand(band, rows * p / parts, rows * (p + 1) / parts);
        });
    }
}

void RecordCoding::addFirstBandTasks(Tasks& derivers) {
    addDeriveParts(0, derivers);
}

void RecordCoding::addBandTasks(int32_t band, Tasks& coders, Tasks& derivers) {
    // Each pass derives the next band beside coding this one, into the other of the two slots.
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
    if (hashPixels_) {
        coders.emplace_back([this, band] { return hashBand(band); });
    }
    if (band + 1 < bands_) {
        addDeriveParts(band + 1, derivers);
    }
}

int RecordCoding::coderCount() const {
    return (depth_ > 0 ? HighPlanes + 2 : HighPlanes) + (hashPixels_ ? 1 : 0);
}

// A free-running consumer's wait for band `band`: false when it will never come.
bool RecordCoding::waitForBand(int32_t band) {
    return derived_->waitWhile(static_cast<size_t>(band), Pending) == Ready;
}

void RecordCoding::addFreeTasks(Tasks& coders, Tasks& derivers, int deriverCount) {
    derived_.emplace(static_cast<size_t>(bands_));
    consumed_.emplace(static_cast<size_t>(consumers_) * static_cast<size_t>(bands_));
    const auto guardedTask = [this](std::function<bool()> body) {
        return [this, body = std::move(body)] {
            return lettingGoOnFailure(body, [this] { release(); });
        };
    };
    // Consumer `c` takes every band in turn with `take`, then ends with `end`.
    const auto consumer = [&](int c, std::function<bool(int32_t)> take, std::function<bool()> end) {
        coders.emplace_back(guardedTask([this, c, take = std::move(take), end = std::move(end)] {
            for (int32_t band = 0; band < bands_; ++band) {
                if (!waitForBand(band) || !take(band)) {
                    return false;
                }
                consumed_->store(consumedSlot(c, band), Ready);
            }
            return end();
        }));
    };
    int c = 0;
    if (depth_ > 0) {
        consumer(
            c++, [this](int32_t band) { return codeRanksBand(band); },
            [this] { return finishRanks(); });
    }
    for (int k = 0; k < HighPlanes; ++k) {
        consumer(
            c++,
            [this, k](int32_t band) {
                planeEncoders_[k]->add(bandOf(band, k));
                return true;
            },
            [this, k] { return finishPlane(k); });
    }
    if (hashPixels_) {
        consumer(
            c++, [this](int32_t band) { return hashBand(band); }, [] { return true; });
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
                // The slot is free once every consumer has taken the band that had it.
                for (int k = 0; band >= ring && k < consumers_; ++k) {
                    if (consumed_->waitWhile(consumedSlot(k, band - ring), Pending) != Ready) {
                        return false;
                    }
                }
                if (!deriveBand(band, 0, rowsOfBand(band))) {
                    return false;
                }
                derived_->store(static_cast<size_t>(band), Ready);
            }
            return true;
        }));
    }
}

size_t RecordCoding::consumedSlot(int consumer, int32_t band) const {
    return static_cast<size_t>(consumer) * static_cast<size_t>(bands_) + static_cast<size_t>(band);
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

// Rows from … to − 1 of band `band` (counted from the band's first row), read or taken from the
// raster, and their residuals into the band's slot.
bool RecordCoding::deriveBand(int32_t band, int32_t from, int32_t to) {
    const int32_t first = band * bandRows_;
    const auto width = static_cast<size_t>(source_.width());
    const size_t offset = static_cast<size_t>(from) * width;
    const size_t values = static_cast<size_t>(to - from) * width;
    Slot& slot = *slots_[static_cast<size_t>(band) % slots_.size()];
    PictureRows rows;
    std::vector<uint8_t> above;
    if (source_.raster() != nullptr) {
        rows = rowsOf(*source_.raster());
    } else {
        const std::span<uint8_t> into = std::span(slot.rows).subspan(offset * 3, values * 3);
        if (!source_.read(first + from, first + to, into, hashRows_ ? &rowHashes_ : nullptr)) {
            return false;
        }
        rows = PictureRows{source_.width(), source_.height(), first + from, into.data(), nullptr};
        if (first + from > 0) {
            above.resize(width * 3);
            if (!source_.read(first + from - 1, first + from, above)) {
                return false;
            }
            rows.above = above.data();
        }
    }
    const HighPlaneSpans spans{std::span(slot.residuals[0]).subspan(offset, values),
                               std::span(slot.residuals[1]).subspan(offset, values),
                               std::span(slot.residuals[2]).subspan(offset, values)};
    std::array<ValueRange, HighPlanes> ranges;
    deriveResidualBand(rows, depth_, first + from, first + to, spans, ranges);
    // The first pass measured every residual: one outside its range comes from rows that were
    // not what that pass read.
    for (int k = 0; k < HighPlanes; ++k) {
        if (ranges[k].lowest < ranges_[k].lowest || ranges[k].highest > ranges_[k].highest) {
            source_.fail(SourceChangedReason);
            return false;
        }
    }
    return true;
}

std::span<const uint8_t> RecordCoding::bandPixels(int32_t band) const {
    const size_t bytes =
        static_cast<size_t>(rowsOfBand(band)) * static_cast<size_t>(source_.width()) * 3;
    if (source_.raster() != nullptr) {
        return {source_.raster()->row(band * bandRows_), bytes};
    }
    return std::span<const uint8_t>(slots_[static_cast<size_t>(band) % slots_.size()]->rows)
        .first(bytes);
}

std::span<const int16_t> RecordCoding::bandOf(int32_t band, int k) const {
    const size_t values =
        static_cast<size_t>(rowsOfBand(band)) * static_cast<size_t>(source_.width());
    return std::span<const int16_t>(slots_[static_cast<size_t>(band) % slots_.size()]->residuals[k])
        .first(values);
}

// An encoder whose pieces go, masked, to the record's place in the spill as they are made.
BlockEncoder RecordCoding::encoderFor(kvz::Record record, int32_t count, int32_t lowest,
                                      int32_t highest) {
    CodedRecord& block = blocks_[kvz::indexOf(record)];
    return BlockEncoder(count, lowest, highest, [this, &block](std::span<uint8_t> bytes) {
        maskBlockBytes(bytes);
        return spill_.add(block, bytes);
    });
}

bool RecordCoding::finishRecord(kvz::Record record, std::optional<BlockEncoder>& encoder) {
    encoder->finish();
    const bool refused = encoder->refused();
    encoder.reset();
    return !refused && finished(record);
}

bool RecordCoding::finishPlane(int k) {
    return finishRecord(kvz::planeRecord(k), planeEncoders_[k]);
}

// The ranks of a band, from 0 (every group's lowest code) to the largest group's size − 1.
bool RecordCoding::codeRanksBand(int32_t band) {
    const std::span<const uint8_t> pixels = bandPixels(band);
    const size_t count = pixels.size() / 3;
    // A chunk's worth at a time, while its ranks are in the caches.
    for (size_t at = 0; at < count; at += rankValues_.size()) {
        const size_t n = std::min(rankValues_.size(), count - at);
        const std::span<int32_t> ranks = std::span(rankValues_).first(n);
        if (!pixelRanks(marks_, pixels.subspan(at * 3, n * 3), ranks)) {
            source_.fail(SourceChangedReason); // a colour the first pass did not see
            return false;
        }
        std::transform(ranks.begin(), ranks.end(), rankShorts_.begin(),
                       [](int32_t rank) { return static_cast<int16_t>(rank); });
        ranksEncoder_->add(std::span<const int16_t>(rankShorts_).first(n));
    }
    return true;
}

// The pixels' hash goes on with a band's rows, in order.
bool RecordCoding::hashBand(int32_t band) {
    pixelHash_->add(bandPixels(band));
    return true;
}

uint64_t RecordCoding::pixelHash() const {
    return pixelHash_ ? pixelHash_->value() : 0;
}

bool RecordCoding::finishRanks() {
    return finishRecord(kvz::Record::Ranks, ranksEncoder_);
}

bool RecordCoding::finishCodeList() {
    listValues_ = {};
    return finishRecord(kvz::Record::CodeList, listEncoder_);
}

bool RecordSpill::add(CodedRecord& record, std::span<const uint8_t> bytes) {
    const auto size = static_cast<int64_t>(bytes.size());
    if (!record.spill && (!openSpill_ || held_.fetch_add(size) + size <= budget_)) {
        record.pieces.emplace_back(bytes.begin(), bytes.end());
        record.held += bytes.size();
        return true;
    }
    if (!record.spill) {
        held_.fetch_sub(size);
        record.spill = openSpill_();
        if (!record.spill) {
            error_ = FileError::Other;
            return false;
        }
    }
    if (!record.spill->write(bytes)) {
        error_ =
            record.spill->error() == FileError::None ? FileError::Other : record.spill->error();
        return false;
    }
    record.spilled += bytes.size();
    return true;
}

bool RecordSpill::writeOut(CodedRecord& record,
                           const std::function<bool(std::span<const uint8_t>)>& out) {
    for (const std::vector<uint8_t>& piece : record.pieces) {
        if (!out(piece)) {
            return false;
        }
    }
    if (openSpill_) {
        held_.fetch_sub(static_cast<int64_t>(record.held));
    }
    record.pieces = {};
    record.held = 0;
    if (record.spill) {
        // Read back a piece at a time: the spill file is what keeps the rest out of memory.
        std::vector<uint8_t> piece(std::min<uint64_t>(record.spilled, uint64_t{1} << 20));
        for (uint64_t at = 0; at < record.spilled; at += piece.size()) {
            const std::span<uint8_t> part =
                std::span(piece).first(std::min<uint64_t>(piece.size(), record.spilled - at));
            if (!record.spill->readAt(at, part)) {
                error_ = FileError::Other;
                return false;
            }
            if (!out(part)) {
                return false;
            }
        }
        record.spill->discard();
        record.spill.reset();
        record.spilled = 0;
    }
    return true;
}

// Hands each finished record to the sink in file order, as soon as it and every record before it
// are done, on the thread that finished the last of them; the other records are coded on
// meanwhile. False when the sink refused it or a record before it.
bool RecordCoding::finished(kvz::Record record) {
    if (recordFault()) {
        // The fault sees the block whole, as it would change the bytes of a block in one piece.
        CodedRecord& block = blocks_[kvz::indexOf(record)];
        std::vector<uint8_t> whole;
        for (const std::vector<uint8_t>& piece : block.pieces) {
            whole.insert(whole.end(), piece.begin(), piece.end());
        }
        recordFault()(static_cast<int>(kvz::indexOf(record)), whole);
        block.pieces.assign(1, std::move(whole));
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

namespace {

// The first pass, once for every depth: each band of rows read once (or taken from the raster),
// its ranges measured at every depth and its colours marked, the bands shared out among the
// threads as they come free.
bool measurePicture(const PictureSource& source,
                    std::span<const std::unique_ptr<RecordCoding>> codings, TaskPool& pool,
                    CodeMarks* marks, std::atomic<uint64_t>* rowHashes,
                    trailer::FileHash* fileHash) {
    const RecordCoding& any = *codings.front();
    const int32_t bands = any.bandCount();
    std::atomic<int32_t> next{0};
    // With the file's hash, the bands are taken in the file's order, read and measured side by
    // side, and each hashed in turn once those before it are.
    const bool backwards = fileHash != nullptr && source.storedBottomUp();
    std::mutex turnMutex;
    std::condition_variable turnTaken;
    int32_t turn = 0;
    // A band that fails lets the bands after it go: none waits for its turn then.
    const auto giveUp = [&] {
        const std::lock_guard lock(turnMutex);
        turn = bands;
        turnTaken.notify_all();
    };
    const auto measureBands = [&] {
        PictureSource::Room room;
        PictureRows rows;
        for (int32_t k = next.fetch_add(1); k < bands; k = next.fetch_add(1)) {
            const int32_t band = backwards ? bands - 1 - k : k;
            const int32_t first = band * any.bandRows();
            const int32_t last = std::min(source.height(), first + any.bandRows());
            if (!source.rows(first, last, true, room, rows, rowHashes, true)) {
                return false;
            }
            for (const auto& coding : codings) {
                coding->measureBand(band, rows);
            }
            if (marks != nullptr) {
                markCodes({rows.bytes, static_cast<size_t>(last - first) * rows.rowBytes()},
                          *marks);
            }
            if (fileHash != nullptr) {
                std::unique_lock lock(turnMutex);
                turnTaken.wait(lock, [&] { return turn >= k; });
                if (turn > k) {
                    return false; // a band before this one failed
                }
                source.hashStored(first, last, rows, *fileHash);
                ++turn;
                turnTaken.notify_all();
            }
        }
        return true;
    };
    const auto measure = [&] { return lettingGoOnFailure(measureBands, giveUp); };
    const Tasks tasks(static_cast<size_t>(std::clamp(pool.threads(), 1, bands)), measure);
    return pool.run(tasks);
}

} // namespace

bool codeRecords(const PictureSource& source, std::span<const int32_t> depths, TaskPool& pool,
                 std::span<RecordBlocks> blocks, RecordSpill& spill, const RecordSink& sink,
                 CodedRows* coded) {
    const bool marked = std::any_of(depths.begin(), depths.end(), [](int32_t d) { return d > 0; });
    // Rows that read differently in the second pass matter to the check, and at depth 1–3 to the
    // code list, which the first pass's colours make: only then are the rows hashed.
    const bool hashRows = coded != nullptr && (coded->hashPixels || marked);
    std::vector<std::unique_ptr<RecordCoding>> codings;
    for (size_t k = 0; k < depths.size(); ++k) {
        codings.push_back(std::make_unique<RecordCoding>(
            source, depths[k], blocks[k], spill, sink,
            k == 0 && coded != nullptr && coded->hashPixels, hashRows));
    }
    // The colours are marked once: the marks serve every depth.
    CodeMarks marks;
    if (marked && !startCodeMarks(marks)) {
        return false;
    }
    std::atomic<uint64_t> measured{0};
    if (!measurePicture(source, codings, pool, marked ? &marks : nullptr,
                        hashRows ? &measured : nullptr,
                        coded != nullptr ? coded->fileHash : nullptr)) {
        return false;
    }
    const auto done = [&] {
        if (coded != nullptr) {
            coded->pixelHash = codings.front()->pixelHash();
            coded->measuredRowHashes = measured.load();
            coded->rowHashes.clear();
            for (const auto& coding : codings) {
                coded->rowHashes.push_back(coding->rowHashes());
            }
        }
        return true;
    };
    // Where every coder can have a thread and some are left to derive, the coders run free
    // through the bands; otherwise band by band, every depth's coders side by side in each pass.
    int coders = 0;
    for (const auto& coding : codings) {
        coders += coding->coderCount();
    }
    if (pool.threads() > coders) {
        const int spare = (pool.threads() - coders) / static_cast<int>(codings.size());
        Tasks tasks;
        Tasks derivers;
        for (const auto& coding : codings) {
            coding->startBands(1, FreeRingBands, &marks);
            coding->addFreeTasks(tasks, derivers, spare);
        }
        std::move(derivers.begin(), derivers.end(), std::back_inserter(tasks));
        return pool.run(tasks) && done();
    }
    Tasks firstBand;
    for (const auto& coding : codings) {
        coding->startBands(std::max(1, pool.threads() - coders), 2, &marks);
        coding->addFirstBandTasks(firstBand);
    }
    marks = CodeMarks{};
    if (!pool.run(firstBand)) {
        return false;
    }
    const int32_t bands = codings.front()->bandCount();
    for (int32_t band = 0; band < bands; ++band) {
        Tasks tasks;
        Tasks derivers;
        for (const auto& coding : codings) {
            coding->addBandTasks(band, tasks, derivers);
        }
        std::move(derivers.begin(), derivers.end(), std::back_inserter(tasks));
        if (!pool.run(tasks)) {
            return false;
        }
    }
    return done();
}

void setRecordFaultForTesting(RecordFault fault) {
    recordFault() = std::move(fault);
}

} // namespace talvex

// Coding a picture's records on a task pool: which tasks run in which pass, how the three planes'
// residuals are supplied to their coders, and the order in which finished records are handed on.
// Internal to engine/.
#pragma once

#include "common/files.h"
#include "common/pictures.h"
#include "engine/kvz_layout.h"
#include "engine/trailer.h"
#include "parallel/parallel.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace talvex {

// A record's masked block as its encoder makes it, held until it goes out in file order: in
// memory, and once the records of the compress hold as much as they may, the rest in a spill
// file after the bytes held.
struct CodedRecord {
    // The block's first bytes (all of them, unless some spilled), in the pieces the encoder made:
    // no copy ever grows to twice their size.
    std::vector<std::vector<uint8_t>> pieces;
    uint64_t held = 0;
    std::unique_ptr<OutputFile> spill; // the bytes after them, when there are any
    uint64_t spilled = 0;

    uint64_t size() const { return held + spilled; }
};

// Every record's block, by kvz::Record. Records the depth does not have stay empty.
using RecordBlocks = std::array<CodedRecord, kvz::MaxRecords>;

// A record's bytes in the file: its length word and its block; none for a record not there.
inline int64_t recordBytes(const CodedRecord& block) {
    return block.size() == 0 ? 0 : static_cast<int64_t>(RecordLengthBytes + block.size());
}

inline int64_t recordBytes(const CodedBlock& block) {
    return block.data.empty() ? 0 : static_cast<int64_t>(RecordLengthBytes + block.data.size());
}

// Where the records of a compress wait for their turn to go out: in memory up to `budget` bytes
// for all of them together, and past it in spill files that `openSpill` makes (a temporary file
// beside the output, removed when the record is out), so that a compress of any picture holds
// little more than the budget. Without `openSpill` every byte is held. Records add their bytes
// from their own threads at once.
class RecordSpill {
public:
    RecordSpill() = default;
    RecordSpill(int64_t budget, std::function<std::unique_ptr<OutputFile>()> openSpill)
        : budget_(budget), openSpill_(std::move(openSpill)) {}

    // The next bytes of `record`'s block; false when a spill file could not be made or written.
    bool add(CodedRecord& record, std::span<const uint8_t> bytes);
    // The record's block handed to `out` in order, then released; false when `out` refused a
    // piece or the spill file could not be read back.
    bool writeOut(CodedRecord& record, const std::function<bool(std::span<const uint8_t>)>& out);
    // Why a spill file failed (None when none has).
    FileError error() const { return error_.load(); }

private:
    int64_t budget_ = -1; // none
    std::function<std::unique_ptr<OutputFile>()> openSpill_;
    std::atomic<int64_t> held_{0};
    std::atomic<FileError> error_{FileError::None};
};

// Whether `raster` is a picture a compress can take: at least one pixel, no more than a file
// can hold, and bytes for every pixel.
inline bool validPicture(const Raster& raster) {
    if (raster.width <= 0 || raster.height <= 0 || raster.height > MaxPixels / raster.width) {
        return false;
    }
    return raster.bytes.size() == static_cast<size_t>(raster.width) * raster.height * 3;
}

// Takes a finished record's masked block, in file order; false when it could not be kept
// (written). The block may be emptied by it.
using RecordSink = std::function<bool(kvz::Record record, CodedRecord& block)>;

using Tasks = std::vector<std::function<bool()>>;

class PictureSource;

// The coding of one picture's records at one depth, in passes of tasks that the records of
// several depths can share. The bytes never depend on the pool: every record is coded in order,
// from the picture alone.
//
// A plane's block starts with its residuals' range, so the ranges come first: a first pass over
// the picture's bands of rows finds them (and marks the picture's codes at depth 1–3; codeRecords
// runs it once for every depth). Then the records are coded band by band: each band's rows are
// read (or taken from the raster), their residuals derived into a slot, and every record's coder
// takes the band from there, the ranks made from the band's rows; the code list goes in a piece
// at a time. A few bands are held, never a plane nor the picture read from a bitmap.
//
// A band whose rows give residuals outside the ranges, or a colour that was not marked, was read
// differently the second time: the coding stops, the source saying SourceChangedReason.
class RecordCoding {
public:
    RecordCoding(const PictureSource& source, int32_t depth, RecordBlocks& blocks,
                 RecordSpill& spill, RecordSink sink = {}, bool hashPixels = false,
                 bool hashRows = false);
    RecordCoding(const RecordCoding&) = delete;
    RecordCoding& operator=(const RecordCoding&) = delete;
    ~RecordCoding();

    // The bands of rows the records are coded in, and their rows (the last may have fewer).
    int32_t bandCount() const { return bands_; }
    int32_t bandRows() const { return bandRows_; }
    // The first pass: the ranges of band `band`, whose rows (and the row above them) `rows` holds.
    void measureBand(int32_t band, const PictureRows& rows);
    // After the first pass: the encoders, with the picture's code marks at depth 1–3, and room
    // for `slots` bands; in band passes each band is derived in `deriveParts` tasks.
    void startBands(int deriveParts, size_t slots, const CodeMarks* marks);
    // The tasks that code the records, each on a thread of its own.
    int coderCount() const;
    // Instead of band passes, where the pool has a thread for every coder and more: one pass in
    // which each coder runs through every band, taking each as soon as it is derived, while
    // `derivers` tasks derive the bands into a ring of slots, each slot once every coder has
    // taken the band it held.
    void addFreeTasks(Tasks& coders, Tasks& derivers, int deriverCount);
    // Band passes: the tasks that derive band 0, run before the first pass; then the tasks of
    // band `band`'s pass (bands in order, each pass run before the next): its coders, and the
    // tasks that derive the next band (which go after every depth's coders).
    void addFirstBandTasks(Tasks& derivers);
    void addBandTasks(int32_t band, Tasks& coders, Tasks& derivers);

    // Once coded: the hash of the picture's pixels (with `hashPixels`), and the sum of the row
    // hashes of every row read from a bitmap for the records.
    uint64_t pixelHash() const;
    uint64_t rowHashes() const { return rowHashes_.load(); }

private:
    struct Slot;

    bool finished(kvz::Record record);
    void addDeriveParts(int32_t band, Tasks& derivers);
    bool deriveBand(int32_t band, int32_t from, int32_t to);
    int32_t rowsOfBand(int32_t band) const;
    std::span<const uint8_t> bandPixels(int32_t band) const;
    size_t consumedSlot(int consumer, int32_t band) const;
    bool waitForBand(int32_t band);
    void release();
    std::span<const int16_t> bandOf(int32_t band, int k) const;
    BlockEncoder encoderFor(kvz::Record record, int32_t count, int32_t lowest, int32_t highest);
    bool finishRecord(kvz::Record record, std::optional<BlockEncoder>& encoder);
    bool finishPlane(int k);
    bool codeRanksBand(int32_t band);
    bool hashBand(int32_t band);
    bool finishRanks();
    bool finishCodeList();

    const PictureSource& source_;
    int32_t depth_;
    RecordSink sink_;
    bool hashPixels_;
    bool hashRows_; // the rows read for the records are summed in rowHashes_
    CodeMarks marks_;
    RecordBlocks& blocks_;
    RecordSpill& spill_;
    int32_t bandRows_;
    int32_t bands_;
    int deriveParts_ = 1;
    std::vector<std::array<ValueRange, HighPlanes>> bandRanges_;
    std::array<ValueRange, HighPlanes> ranges_;
    std::array<std::optional<BlockEncoder>, HighPlanes> planeEncoders_;
    std::optional<BlockEncoder> ranksEncoder_;
    std::optional<BlockEncoder> listEncoder_;
    std::vector<int16_t> listValues_;
    // A ring of bands: in band passes two, the one being coded and the one being derived.
    std::vector<std::unique_ptr<Slot>> slots_;
    std::optional<StateBoard> derived_;  // free-running: the bands derived
    std::optional<StateBoard> consumed_; // and each consumer's bands taken
    int consumers_ = HighPlanes;         // of a band: the planes' coders, the ranks', the hash
    std::atomic<int32_t> nextToDerive_{0};
    std::vector<int32_t> rankValues_;
    std::vector<int16_t> rankShorts_;
    std::unique_ptr<trailer::FileHash> pixelHash_; // the pixels in order, with `hashPixels`
    std::atomic<uint64_t> rowHashes_{0};
    // Finished records wait here until every record before them is handed on.
    std::mutex orderMutex_;
    std::array<bool, kvz::MaxRecords> done_{};
    int nextToHand_ = 0;
    bool kept_ = true;
};

// What codeRecords tells of the rows it coded: the pixels' hash (when asked for) and, for each
// depth, the sum of the row hashes of the rows its records were made from.
// With `fileHash`, the first pass reads a bitmap's rows in the file's order and adds each stored
// row to it, pad bytes included: the caller adds the bytes before and after the rows. The rows'
// hashes are summed with `hashPixels` or at depth 1–3 (else they are 0), for sameRowsThroughout.
struct CodedRows {
    bool hashPixels = false;
    trailer::FileHash* fileHash = nullptr;
    uint64_t pixelHash = 0;
    std::vector<uint64_t> rowHashes;
    uint64_t measuredRowHashes = 0; // the first pass's, which kept the rows' pad bytes
};

// Codes every record of the picture `source` gives at each depth of `depths` on `pool`, in the
// same two passes, into `blocks` (masked; one set for each depth), handing each record to `sink`
// (when given) in file order as soon as it and those before it of its depth are done. The
// records wait in `spill` until they go out. False when memory ran out, the sink refused a
// record, a spill file failed, or the source failed (it then says why).
bool codeRecords(const PictureSource& source, std::span<const int32_t> depths, TaskPool& pool,
                 std::span<RecordBlocks> blocks, RecordSpill& spill, const RecordSink& sink = {},
                 CodedRows* coded = nullptr);

// Test seam: what the records of a compress to a file may hold in memory before they spill;
// negative for the usual budget.
void setRecordBudgetForTesting(int64_t bytes);

// Test seam for fault injection: when set, every record's masked block passes through `fault` as
// soon as it is coded, before it is written or kept, as a fault of the coder would change it;
// `record` is its place in the file, 0 for the first. An empty function turns it off.
using RecordFault = std::function<void(int record, std::span<uint8_t> maskedBlock)>;
void setRecordFaultForTesting(RecordFault fault);

} // namespace talvex

// Coding a picture's records on a task pool: which tasks run in which pass, how the three planes'
// residuals are supplied to their coders, and the order in which finished records are handed on.
// Internal to engine/.
#pragma once

#include "common/pictures.h"
#include "engine/kvz_layout.h"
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

// Every record's block, by kvz::Record. Records the depth does not have stay empty.
using RecordBlocks = std::array<CodedBlock, kvz::MaxRecords>;

// A record's bytes in the file: its length word and its block; none for a record not there.
inline int64_t recordBytes(const CodedBlock& block) {
    return block.data.empty() ? 0 : static_cast<int64_t>(RecordLengthBytes + block.data.size());
}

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
using RecordSink = std::function<bool(kvz::Record record, CodedBlock& block)>;

using Tasks = std::vector<std::function<bool()>>;

class ResidualSupply;

// The coding of one picture's records at one depth, in passes of tasks that the records of
// several depths can share. The bytes never depend on the pool: every record is coded in order,
// from the picture alone.
//
// A plane's block starts with its residuals' range, so the ranges come first: the first pass
// finds them, in bands of rows shared out among the threads (and marks the picture's codes at
// depth 1–3). Then the records are coded band by band: each pass adds one band of rows to every
// record's encoder (the three planes' and the ranks', each a task) while a task derives the next
// band's residuals, and the code list goes in a piece at a time. Two bands of residuals are held,
// never a plane.
class RecordCoding {
public:
    // `threads` is the pool's size, which sets how many bands the first pass shares out.
    RecordCoding(const Raster& raster, int32_t depth, int threads, RecordBlocks& blocks,
                 RecordSink sink = {});
    RecordCoding(const RecordCoding&) = delete;
    RecordCoding& operator=(const RecordCoding&) = delete;
    ~RecordCoding();

    // Appends the first pass's tasks.
    void addFirstPass(Tasks& tasks);
    // After the first pass: the encoders and room for `slots` bands of residuals; in band
    // passes each band is derived in `deriveParts` tasks.
    void startBands(int deriveParts, size_t slots);
    // The tasks that code the records, each on a thread of its own.
    int coderCount() const;
    // Instead of band passes, where the pool has a thread for every coder and more: one pass in
    // which each coder runs through every band, taking each as soon as it is derived, while
    // `derivers` tasks derive the bands into a ring of slots, each slot once every coder has
    // taken the band it held.
    void addFreeTasks(Tasks& coders, Tasks& derivers, int deriverCount);
    // How many bands of rows the records are coded in.
    int32_t bandCount() const;
    // Appends the tasks of band `band`'s pass (bands in order, each pass run before the next):
    // its coders, and the tasks that derive the next band (which go after every depth's coders).
    void addBandTasks(int32_t band, Tasks& coders, Tasks& derivers);

private:
    bool finished(kvz::Record record);
    void deriveBand(int32_t band, int32_t from, int32_t to);
    size_t consumedSlot(int k, int32_t band) const;
    void release();
    std::span<const int16_t> bandOf(int32_t band, int k) const;
    bool finishPlane(int k);
    bool codeRanksBand(int32_t band);
    bool finishRanks();
    bool finishCodeList();

    const Raster& raster_;
    int32_t depth_;
    RecordSink sink_;
    std::unique_ptr<ResidualSupply> residuals_;
    CodeMarks marks_;
    RecordBlocks& blocks_;
    int32_t bandRows_;
    int32_t bands_;
    int deriveParts_ = 1;
    std::array<std::optional<BlockEncoder>, HighPlanes> planeEncoders_;
    std::optional<BlockEncoder> ranksEncoder_;
    std::optional<BlockEncoder> listEncoder_;
    std::vector<int16_t> listValues_;
    // A ring of bands of each plane's residuals: in band passes two, the one being coded and the
    // one being derived.
    std::vector<std::array<std::vector<int16_t>, HighPlanes>> slots_;
    std::optional<StateBoard> derived_;  // free-running: the bands derived
    std::optional<StateBoard> consumed_; // and each plane's coder's bands taken
    std::atomic<int32_t> nextToDerive_{0};
    std::vector<int32_t> rankValues_;
    std::vector<int16_t> rankShorts_;
    // Finished records wait here until every record before them is handed on.
    std::mutex orderMutex_;
    std::array<bool, kvz::MaxRecords> done_{};
    int nextToHand_ = 0;
    bool kept_ = true;
};

// Codes every record of `raster` at each depth of `depths` on `pool`, in the same two passes,
// into `blocks` (masked; one set for each depth), handing each record to `sink` (when given) in
// file order as soon as it and those before it of its depth are done. `alongside`, when given,
// runs as one more task of the first band's pass, after the others: work on the picture that
// needs no record (its hash), done by a thread that would otherwise wait.
bool codeRecords(const Raster& raster, std::span<const int32_t> depths, TaskPool& pool,
                 std::span<RecordBlocks> blocks, const RecordSink& sink = {},
                 const std::function<bool()>& alongside = {});

// Test seam for fault injection: when set, every record's masked block passes through `fault` as
// soon as it is coded, before it is written or kept, as a fault of the coder would change it;
// `record` is its place in the file, 0 for the first. An empty function turns it off.
using RecordFault = std::function<void(int record, std::span<uint8_t> maskedBlock)>;
void setRecordFaultForTesting(RecordFault fault);

} // namespace talvex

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
#include <functional>
#include <memory>
#include <mutex>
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

// The coding of one picture's records at one depth, split into two passes of tasks so that the
// records of several depths can share one pool's passes. The bytes never depend on the pool: every
// record is coded whole, by one task, from the picture alone.
//
// A plane's block starts with its residuals' range, so the ranges come first. Without helper
// threads (`ahead` false) the first pass derives the residuals and their ranges at once, and the
// second codes the records. With them, the first pass only finds the ranges, in bands of rows
// shared out among the threads (and marks the picture's codes at depth 1–3); in the second the
// coders start at once while the other threads derive the residuals band by band ahead of them,
// so that neither the deriving nor the first touch of the residuals' memory holds the coders back.
// A coder that reaches a band no task has taken derives it itself.
class RecordCoding {
public:
    // `threads` is the pool's size, which sets how many bands the rows are shared out in.
    RecordCoding(const Raster& raster, int32_t depth, int threads, bool ahead, RecordBlocks& blocks,
                 RecordSink sink = {});
    RecordCoding(const RecordCoding&) = delete;
    RecordCoding& operator=(const RecordCoding&) = delete;
    ~RecordCoding();

    // Appends the first pass's tasks.
    void addFirstPass(Tasks& tasks);
    // Appends the second pass's tasks: coders first, the longest first, then the tasks that
    // derive residuals ahead of the coders (which go after every job's coders).
    void addSecondPass(Tasks& coders, Tasks& derivers);

private:
    bool finished(kvz::Record record);
    bool codePlane(int plane);
    bool codeRanks();
    bool codeCodeList();

    const Raster& raster_;
    int32_t depth_;
    RecordSink sink_;
    std::unique_ptr<ResidualSupply> residuals_;
    CodeMarks marks_;
    RecordBlocks& blocks_;
    // Finished records wait here until every record before them is handed on.
    std::mutex orderMutex_;
    std::array<bool, kvz::MaxRecords> done_{};
    int nextToHand_ = 0;
    bool kept_ = true;
};

// Codes every record of `raster` at each depth of `depths` on `pool`, in the same two passes,
// into `blocks` (masked; one set for each depth), handing each record to `sink` (when given) in
// file order as soon as it and those before it of its depth are done. `alongside`, when given,
// runs as one more task of the second pass, after the others: work on the picture that needs no
// record (its hash), done by a thread that would otherwise wait.
bool codeRecords(const Raster& raster, std::span<const int32_t> depths, TaskPool& pool,
                 std::span<RecordBlocks> blocks, const RecordSink& sink = {},
                 const std::function<bool()>& alongside = {});

// Test seam for fault injection: when set, every record's masked block passes through `fault` as
// soon as it is coded, before it is written or kept, as a fault of the coder would change it;
// `record` is its place in the file, 0 for the first. An empty function turns it off.
using RecordFault = std::function<void(int record, std::span<uint8_t> maskedBlock)>;
void setRecordFaultForTesting(RecordFault fault);

} // namespace talvex

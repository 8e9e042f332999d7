// A look inside a .kvz file without writing anything: its header, where each record lies, what
// each block's header says, whether each block decodes, whether the whole file restores, and
// what its integrity trailer says.
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "engine/trailer.h"
#include "streams/streams.h"

#include <new>
#include <optional>
#include <string>

namespace talvex {

namespace {

// Unmasks a record's block and decodes it on its own, with the count its position calls for
// (-1 for the code list, whose length is its own).
bool blockDecodes(const kvz::RecordSpan& span, int32_t expected) {
    try {
        LargeBytes block;
        if (!unmaskBlock(span.maskedBlock, block)) {
            return false;
        }
        IntList values;
        return decodeBlock(block, expected, values) && values.count() > 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

bool inspectKvz(std::span<const uint8_t> kvz, KvzInfo& info) {
    info = KvzInfo{};
    kvz::Layout layout;
    const bool laidOut = kvz::walkLayout(kvz, layout);
    // Only a header that passed its checks gives the layout a pixel count.
    info.headerValid = layout.pixels > 0;
    info.depth = static_cast<int32_t>(layout.header.depth);
    info.width = layout.header.width;
    info.height = layout.header.height;
    for (size_t r = 0; r < layout.records.size(); ++r) {
        const kvz::RecordSpan& span = layout.records[r];
        KvzRecordInfo record;
        record.offset = static_cast<int64_t>(span.offset);
        record.storedBytes = static_cast<int64_t>(span.blockBytes + RecordLengthBytes);
        record.count = span.count;
        record.minValue = span.minValue;
        record.alphabetSize = span.alphabetSize;
        // Blocks are decoded only once the whole layout has passed its checks, so no count read
        // from a damaged file is ever allocated for.
        if (laidOut) {
            const bool isList = r == kvz::indexOf(kvz::Record::CodeList);
            record.decodes = blockDecodes(span, isList ? -1 : static_cast<int32_t>(layout.pixels));
        }
        info.records.push_back(record);
    }
    // A check that fails is named first: it says the file is not as it was written, whatever
    // else is wrong with it.
    const trailer::Reading reading =
        trailer::readTrailer(kvz, laidOut ? std::optional<size_t>(layout.end) : std::nullopt);
    if (reading.check == Check::Fails) {
        info.check = Check::Fails;
        info.problem = reading.problem;
        return false;
    }
    // Until the whole file has restored, a trailer that is there vouches for nothing.
    info.check = reading.check == Check::Absent ? Check::Absent : Check::Fails;
    if (!laidOut) {
        info.problem = layout.problem;
        return false;
    }
    for (size_t r = 0; r < info.records.size(); ++r) {
        if (!info.records[r].decodes) {
            info.problem = "record " + std::to_string(r + 1) + " does not decode";
            return false;
        }
    }
    Raster raster;
    trailer::RestoreOutcome outcome;
    const bool restored = trailer::restoreWithCheck(kvz, raster, 1, outcome);
    info.check = outcome.check;
    if (!restored) {
        info.problem = outcome.problem.empty() ? "the records do not fit together into a picture"
                                               : outcome.problem;
        return false;
    }
    info.consistent = true;
    return true;
}

} // namespace talvex

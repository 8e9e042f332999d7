// A look inside a .kvz file without writing anything: its header, where each record lies, what
// each block's header says, whether each block decodes, whether the whole file restores, and
// what its integrity trailer says.
#include "bitmap/bitmap.h"
#include "common/little_endian.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "engine/trailer.h"
#include "streams/streams.h"

#include <limits>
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

// What the original file's section keeps, for the reader.
void describeOriginal(const trailer::Original& original, KvzInfo& info) {
    const std::vector<uint8_t>& header = original.bytes.header;
    info.keepsOriginal = true;
    info.originalBytes = original.fileBytes;
    info.headerBytes = header.size();
    info.infoHeaderBytes = loadWord(&header[14]);
    info.pixelsPerMetreX = static_cast<int32_t>(loadWord(&header[38]));
    info.pixelsPerMetreY = static_cast<int32_t>(loadWord(&header[42]));
    info.topDown = static_cast<int32_t>(loadWord(&header[22])) < 0;
    // A version 5 info header names a profile it embeds ("MBED") by its offset from the info
    // header and its size.
    constexpr uint32_t Embedded = 0x4D424544;
    if (info.infoHeaderBytes >= 124 && loadWord(&header[14 + 56]) == Embedded) {
        info.profileBytes = loadWord(&header[14 + 116]);
    }
    info.paddingBytes = original.bytes.padding.size();
    info.trailingBytes = original.bytes.trailing.size();
}

struct KvzRestoreCheck {
    bool restored = false;
    Check check = Check::Absent;
    std::string problem;
};

KvzRestoreCheck checkRestore(std::span<const uint8_t> kvz) {
    EngineOptions options;
    options.threads = 1;
    const EngineResult result = restore(kvz, nullptr, options);
    KvzRestoreCheck verdict;
    verdict.restored = result.ok();
    verdict.check = verdict.restored ? result.check : Check::Fails;
    if (!verdict.restored && result.failure != Failure::ChecksumMismatch) {
        verdict.check = result.check == Check::Absent ? Check::Absent : Check::Fails;
    }
    verdict.problem = result.reason.text;
    return verdict;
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
    if (reading.hasOriginal) {
        describeOriginal(reading.original, info);
    }
    // The whole restore, the original file's hash included, without writing anything.
    KvzRestoreCheck verdict = checkRestore(kvz);
    info.check = verdict.check;
    if (!verdict.restored) {
        info.problem = verdict.problem.empty() ? "the records do not fit together into a picture"
                                               : verdict.problem;
        return false;
    }
    info.consistent = true;
    return true;
}

int64_t kvzSizeBound(std::span<const uint8_t> head) {
    // A record's block has fewer than 2^32 bytes; the check after the records keeps at most three
    // runs of bytes whose lengths are 64-bit numbers, but a bitmap's own fields bound them well
    // below: its header, padding and trailing bytes each below 2^32.
    constexpr int64_t MaxRecordBytes = int64_t{RecordLengthBytes} + 0xFFFFFFFFll;
    constexpr int64_t MaxCheckBytes = 3 * 0xFFFFFFFFll + 128;
    kvz::Header header;
    if (!kvz::readHeader(head, header)) {
        return std::numeric_limits<int64_t>::max();
    }
    if (header.depth > static_cast<uint32_t>(MaxDepth) || header.width <= 0 || header.height <= 0 ||
        header.height > MaxPixels / header.width) {
        return 0; // no .kvz file starts so: nothing more is needed to tell
    }
    const int records = kvz::recordCount(static_cast<int32_t>(header.depth));
    size_t at = kvz::HeaderBytes;
    for (int r = 0; r < records; ++r) {
        size_t length = 0;
        if (!readRecordLength(head, at, length)) {
            return static_cast<int64_t>(at) + (records - r) * MaxRecordBytes + MaxCheckBytes;
        }
        at += RecordLengthBytes + length;
    }
    return static_cast<int64_t>(at) + MaxCheckBytes;
}

EngineResult describe(std::span<const uint8_t> kvz) {
    EngineResult result;
    result.inputBytes = kvz.size();
    kvz::Layout layout;
    if (!kvz::walkLayout(kvz, layout)) {
        result.failure = layout.pixels > 0 ? Failure::DamagedFile : Failure::NotKvz;
        result.reason.text = layout.problem;
        return result;
    }
    trailer::DeferredHash deferred;
    const trailer::Reading reading = trailer::readTrailer(kvz, layout.end, deferred);
    if (reading.check == Check::Fails) {
        result.failure = Failure::ChecksumMismatch;
        result.reason.text = reading.problem;
        result.check = Check::Fails;
        return result;
    }
    result.depth = static_cast<int32_t>(layout.header.depth);
    result.width = layout.header.width;
    result.height = layout.header.height;
    result.check = reading.check;
    result.keepsOriginal = reading.hasOriginal;
    result.outputBytes = reading.hasOriginal
                             ? reading.original.fileBytes
                             : standardBmpForm(layout.header.width, layout.header.height).fileBytes;
    return result;
}

} // namespace talvex

// Reading and writing the .kvz header, and the length checks a reader makes before it trusts
// the header's dimensions.
#include "engine/kvz_layout.h"

#include "common/little_endian.h"
#include "streams/streams.h"

#include <algorithm>

namespace talvex::kvz {

namespace {

std::string text(long long value) {
    return std::to_string(value);
}

} // namespace

// Leaves `header` untouched when the file is too short. Otherwise the fields are taken as they
// come, in range or not; walkLayout does the judging.
bool readHeader(std::span<const uint8_t> file, Header& header) {
    if (file.size() < HeaderBytes) {
        return false;
    }
    header.depth = maskByte(file[0]);
    // A stored word of 2^31 or more turns negative in this cast, and walkLayout then refuses it as
    // a size that is not positive.
    header.height = static_cast<int32_t>(maskWord(readWord(file, 1)));
    header.width = static_cast<int32_t>(maskWord(readWord(file, 5)));
    return true;
}

// Must mirror readHeader: same order, height before width, and the same masking, which has to undo
// itself. Only the low byte of `depth` is kept, and nothing is range-checked here.
void appendHeader(std::vector<uint8_t>& file, int32_t depth, int32_t height, int32_t width) {
    file.push_back(maskByte(static_cast<uint8_t>(depth & 0xFF)));
    appendWord(file, maskWord(static_cast<uint32_t>(height)));
    appendWord(file, maskWord(static_cast<uint32_t>(width)));
}

// Fills `layout` as it goes, so after a failure it still holds what was found up to that point,
// which inspectKvz reports.
bool walkLayout(std::span<const uint8_t> file, Layout& layout) {
    layout = Layout{};
    if (!readHeader(file, layout.header)) {
        layout.problem = "the file ends inside the header";
        return false;
    }
    const Header& h = layout.header;
    // Has to come before recordCount, which would take any depth but 0 to mean five records.
    if (h.depth > static_cast<uint32_t>(MaxDepth)) {
        layout.problem = "depth " + text(h.depth) + " is outside 0 ... 3";
        return false;
    }
    // Also keeps a zero width out of the division below.
    if (h.width <= 0 || h.height <= 0) {
        layout.problem = "the size " + text(h.width) + " x " + text(h.height) + " is not positive";
        return false;
    }
    // Every record holds one signed 32-bit count, so the picture must stay below 2^31 pixels.
    if (h.height > MaxPixels / h.width) {
        layout.problem = text(h.width) + " x " + text(h.height) + " pixels are too many";
        return false;
    }
    // Widened before multiplying. It stays 0 if any check above failed.
    layout.pixels = int64_t{h.width} * h.height;

    const int records = recordCount(static_cast<int32_t>(h.depth));
    size_t position = HeaderBytes;
    for (int r = 0; r < records; ++r) {
        const std::string record = "record " + text(r + 1);
        RecordSpan span;
        span.offset = position;
        if (!readRecordLength(file, position, span.blockBytes)) {
            layout.problem = "the file ends before " + record;
            return false;
        }
        std::span<const uint8_t> block;
        if (!locateRecord(file, position, block)) {
            const size_t left = file.size() - position - RecordLengthBytes;
            layout.problem = record + " runs " +
                             text(static_cast<long long>(span.blockBytes - left)) +
                             " bytes past the end of the file";
            return false;
        }
        span.maskedBlock = block;
        BlockHeader header;
        // If the block header can't be read, the count stays 0 and the range check below refuses
        // the record, as `fewest` is at least 1.
        if (readStoredBlockHeader(block, header)) {
            span.minValue = header.minValue;
            span.count = header.count;
            span.alphabetSize = header.alphabetSize;
        }
        // Added before its own checks, so the last record of a refused layout may be the faulty
        // one.
        layout.records.push_back(span);
        position += RecordLengthBytes + span.blockBytes;
        layout.end = position;

        // Records 1–4 are planes of the picture's size; record 5 lists between one and
        // min(pixels, 2^24) distinct colour codes. A block shorter than minimumBlockBytes of
        // its count cannot hold that many values.
        const bool isList = recordAt(r) == Record::CodeList;
        // For a 10 x 10 picture at depth 1, records 1–4 must each hold exactly 100 values and the
        // code list 1 to 100.
        const int64_t fewest = isList ? 1 : layout.pixels;
        const int64_t most = isList ? std::min(layout.pixels, MaxCodeListEntries) : layout.pixels;
        const int64_t stored = static_cast<int64_t>(span.blockBytes);
        // The length is tested against the fewest values allowed, then against the count the block
        // claims: a list claiming 50 codes must be long enough for 50, not just 1. Zero or
        // negative counts skip the second test and fail the range check next.
        if (stored < minimumBlockBytes(fewest) ||
            (span.count > 0 && stored < minimumBlockBytes(span.count))) {
            layout.problem =
                record + " is too short (" + text(stored) + " bytes) for the values it must hold";
            return false;
        }
        if (span.count < fewest || span.count > most) {
            layout.problem =
                record + " holds " + text(span.count) +
                (isList ? " codes, not 1 up to the pixel count" : " values, not one per pixel");
            return false;
        }
        if (span.alphabetSize < MinBlockAlphabet || span.alphabetSize > MaxBlockAlphabet) {
            layout.problem = record + " has an alphabet of " + text(span.alphabetSize) + " symbols";
            return false;
        }
    }
    // Bytes beyond `layout.end` are not judged here; callers pass that position to readTrailer.
    return true;
}

} // namespace talvex::kvz

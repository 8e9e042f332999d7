// Reading and writing the .kvz header, and the length checks a reader makes before it trusts
// the header's dimensions.
#include "engine/kvz_layout.h"

#include "common/little_endian.h"
#include "streams/streams.h"

#include <algorithm>
#include <array>

namespace talvex::kvz {

namespace {

std::string text(long long value) {
    return std::to_string(value);
}

} // namespace

// Unmasks the fields without judging them: false means only that there are too few bytes. A size
// word of 2^31 or more turns negative in the cast, which walkLayout then refuses as not positive.
bool readHeader(std::span<const uint8_t> file, Header& header) {
    if (file.size() < HeaderBytes) {
        return false;
    }
    header.depth = maskByte(file[0]);
    header.height = static_cast<int32_t>(maskWord(readWord(file, 1)));
    header.width = static_cast<int32_t>(maskWord(readWord(file, 5)));
    return true;
}

// The order must match readHeader: depth in byte 0, height from byte 1, width from byte 5. The
// same masking functions serve both directions.
void appendHeader(std::vector<uint8_t>& file, int32_t depth, int32_t height, int32_t width) {
    file.push_back(maskByte(static_cast<uint8_t>(depth & 0xFF)));
    appendWord(file, maskWord(static_cast<uint32_t>(height)));
    appendWord(file, maskWord(static_cast<uint32_t>(width)));
}

bool walkLayout(std::span<const uint8_t> file, Layout& layout) {
    const Source source(file);
    const bool laidOut = walkLayout(source, layout);
    // This also runs after a failed walk, for the records found until then. Each listed span has
    // passed the length check, so it lies inside `file`. The blocks are views, not copies, so the
    // file's bytes must outlive the layout.
    for (RecordSpan& span : layout.records) {
        span.maskedBlock = file.subspan(span.offset + RecordLengthBytes, span.blockBytes);
    }
    return laidOut;
}

// Stops at the first problem and leaves in `layout` what was found before it, which inspectKvz
// still shows. A positive pixel count tells callers that the header passed, even when a record did
// not.
bool walkLayout(const Source& file, Layout& layout) {
    layout = Layout{};
    std::array<uint8_t, HeaderBytes> head{};
    if (!file.read(0, head)) {
        layout.problem = "the file ends inside the header";
        return false;
    }
    readHeader(head, layout.header);
    const Header& h = layout.header;
    if (h.depth > static_cast<uint32_t>(MaxDepth)) {
        layout.problem = "depth " + text(h.depth) + " is outside 0 ... 3";
        return false;
    }
    // Must come before the pixel limit, which divides by the width.
    if (h.width <= 0 || h.height <= 0) {
        layout.problem = "the size " + text(h.width) + " x " + text(h.height) + " is not positive";
        return false;
    }
    // Every record holds one signed 32-bit count, so the picture must stay below 2^31 pixels.
    if (h.height > MaxPixels / h.width) {
        layout.problem = text(h.width) + " x " + text(h.height) + " pixels are too many";
        return false;
    }
    layout.pixels = int64_t{h.width} * h.height;

    const int records = recordCount(static_cast<int32_t>(h.depth));
    size_t position = HeaderBytes;
    for (int r = 0; r < records; ++r) {
        const std::string record = "record " + text(r + 1);
        RecordSpan span;
        span.offset = position;
        std::array<uint8_t, RecordLengthBytes + BlockHeaderBytes> words{};
        // Each step forward is checked against the bytes left, so `position` cannot exceed the
        // file's size and this unsigned subtraction cannot wrap.
        const size_t left = file.size() - position; // the walk never passes the file's end
        if (left < RecordLengthBytes ||
            !file.read(position, std::span(words).first(RecordLengthBytes))) {
            layout.problem = "the file ends before " + record;
            return false;
        }
        readRecordLength(words, 0, span.blockBytes);
        // Comparing with what is left avoids a sum that could overflow. With 100 bytes left, 4 of
        // them the length word, a block of 120 runs 24 past the end.
        if (span.blockBytes > left - RecordLengthBytes) {
            layout.problem =
                record + " runs " +
                text(static_cast<long long>(span.blockBytes - (left - RecordLengthBytes))) +
                " bytes past the end of the file";
            return false;
        }
        BlockHeader header;
        const std::span<uint8_t> blockHead = std::span(words).subspan(RecordLengthBytes);
        // A block too short to hold its header is still listed, with the span's initial values.
        if (span.blockBytes >= blockHead.size()) {
            if (!file.read(position + RecordLengthBytes, blockHead)) {
                layout.problem = "the file could not be read";
                return false;
            }
            readStoredBlockHeader(blockHead, header);
            span.minValue = header.minValue;
            span.count = header.count;
            span.alphabetSize = header.alphabetSize;
        }
        // Listed before its counts are judged, so a record that fails below still appears in the
        // layout.
        layout.records.push_back(span);
        position += RecordLengthBytes + span.blockBytes;
        layout.end = position;

        // Records 1–4 are planes of the picture's size; record 5 lists between one and
        // min(pixels, 2^24) distinct colour codes. A block shorter than minimumBlockBytes of
        // its count cannot hold that many values.
        const bool isList = recordAt(r) == Record::CodeList;
        // For a plane both limits are the pixel count, so the range test asks for equality: 640 x
        // 480 needs exactly 307200 values. A code list for 20,000,000 pixels may hold at most 2^24
        // = 16,777,216.
        const int64_t fewest = isList ? 1 : layout.pixels;
        const int64_t most = isList ? std::min(layout.pixels, MaxCodeListEntries) : layout.pixels;
        const int64_t stored = static_cast<int64_t>(span.blockBytes);
        // Tested against the least its position calls for, then against the count its own header
        // claims, which for a code list can be far more than 1. Zero and negative counts skip the
        // second test and fail the range test that follows.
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
    // Bytes may remain after `layout.end`; they are no error here, and readTrailer starts from
    // that position.
    return true;
}

} // namespace talvex::kvz

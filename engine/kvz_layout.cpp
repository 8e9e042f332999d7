// Reading and writing the .kvz header, and the length checks a reader makes before it trusts
// the header's dimensions.
#include "engine/kvz_layout.h"

#include "common/little_endian.h"
#include "streams/streams.h"

#include <algorithm>

namespace talvex::kvz {

namespace {

// The block codec's models take 2 … 2,048 symbols; any other alphabet size is damage.
constexpr int32_t MinAlphabet = 2;
constexpr int32_t MaxAlphabet = 2048;

// Block header words are masked byte by byte (maskByte), not as words.
int32_t readBlockWord(std::span<const uint8_t> file, size_t offset) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) {
        word |= static_cast<uint32_t>(maskByte(file[offset + i])) << (8 * i);
    }
    return static_cast<int32_t>(word);
}

std::string text(long long value) {
    return std::to_string(value);
}

} // namespace

bool readHeader(std::span<const uint8_t> file, Header& header) {
    if (file.size() < HeaderBytes) {
        return false;
    }
    header.depth = maskByte(file[0]);
    header.height = static_cast<int32_t>(maskWord(readWord(file, 1)));
    header.width = static_cast<int32_t>(maskWord(readWord(file, 5)));
    return true;
}

void appendHeader(std::vector<uint8_t>& file, int32_t depth, int32_t height, int32_t width) {
    file.push_back(maskByte(static_cast<uint8_t>(depth & 0xFF)));
    appendWord(file, maskWord(static_cast<uint32_t>(height)));
    appendWord(file, maskWord(static_cast<uint32_t>(width)));
}

bool walkLayout(std::span<const uint8_t> file, Layout& layout) {
    layout = Layout{};
    if (!readHeader(file, layout.header)) {
        layout.problem = "the file ends inside the header";
        return false;
    }
    const Header& h = layout.header;
    if (h.depth > static_cast<uint32_t>(MaxDepth)) {
        layout.problem = "depth " + text(h.depth) + " is outside 0 ... 3";
        return false;
    }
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
        if (file.size() - position < LengthWordBytes) {
            layout.problem = "the file ends before " + record;
            return false;
        }
        RecordSpan span;
        span.offset = position;
        span.blockBytes = maskWord(readWord(file, position));
        const size_t left = file.size() - position - LengthWordBytes;
        if (span.blockBytes > left) {
            layout.problem = record + " runs " +
                             text(static_cast<long long>(span.blockBytes - left)) +
                             " bytes past the end of the file";
            return false;
        }
        const size_t block = position + LengthWordBytes;
        if (span.blockBytes >= static_cast<size_t>(BlockHeaderBytes)) {
            span.minValue = readBlockWord(file, block);
            span.count = readBlockWord(file, block + 4);
            span.alphabetSize = readBlockWord(file, block + 8);
        }
        layout.records.push_back(span);
        position = block + span.blockBytes;
        layout.end = position;

        // Records 1–4 are planes of the picture's size; record 5 lists between one and
        // min(pixels, 2^24) distinct colour codes. A block shorter than minimumBlockBytes of
        // its count cannot hold that many values.
        const bool isList = recordAt(r) == Record::CodeList;
        const int64_t fewest = isList ? 1 : layout.pixels;
        const int64_t most = isList ? std::min(layout.pixels, MaxCodeListEntries) : layout.pixels;
        const int64_t stored = static_cast<int64_t>(span.blockBytes);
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
        if (span.alphabetSize < MinAlphabet || span.alphabetSize > MaxAlphabet) {
            layout.problem = record + " has an alphabet of " + text(span.alphabetSize) + " symbols";
            return false;
        }
    }
    return true;
}

} // namespace talvex::kvz

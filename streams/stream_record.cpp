// Stream records: a coded block stored in a file behind its length, the length masked with
// maskWord and every byte of the block with maskByte. Planes go in row order; lists as they are.
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <limits>

namespace talvex {

namespace {

constexpr size_t LengthWordBytes = 4;

int32_t appendRecord(const CodedBlock& block, std::vector<uint8_t>& file) {
    if (block.data.empty()) {
        return 0; // the block could not be allocated
    }
    const uint32_t length = static_cast<uint32_t>(block.data.size());
    // One record must stay measurable as a signed 32-bit size.
    if (block.data.size() > size_t{std::numeric_limits<int32_t>::max()} - LengthWordBytes) {
        return 0;
    }
    const size_t start = file.size();
    if (!tryResize(file, start + LengthWordBytes + block.data.size())) {
        file.resize(start);
        return 0;
    }
    const uint32_t word = maskWord(length);
    for (size_t i = 0; i < LengthWordBytes; ++i) {
        file[start + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    uint8_t* out = file.data() + start + LengthWordBytes;
    for (uint8_t byte : block.data) {
        *out++ = maskByte(byte);
    }
    return static_cast<int32_t>(LengthWordBytes + block.data.size());
}

// Unmasks the record at `position` and decodes its block. `position` moves past the record only
// on success.
bool readRecord(std::span<const uint8_t> file, size_t& position, int32_t expectedCount,
                IntList& list) {
    if (position > file.size() || file.size() - position < LengthWordBytes) {
        return false;
    }
    const uint8_t* at = file.data() + position;
    const uint32_t length = maskWord(uint32_t{at[0]} | (uint32_t{at[1]} << 8) |
                                     (uint32_t{at[2]} << 16) | (uint32_t{at[3]} << 24));
    if (length > file.size() - position - LengthWordBytes) {
        return false;
    }
    std::vector<uint8_t> block;
    if (!tryResize(block, length)) {
        return false;
    }
    for (uint32_t i = 0; i < length; ++i) {
        block[i] = maskByte(at[LengthWordBytes + i]);
    }
    if (!decodeBlock(block, expectedCount, list)) {
        return false;
    }
    position += LengthWordBytes + length;
    return true;
}

} // namespace

int32_t writePlaneRecord(const Plane& plane, std::vector<uint8_t>& file) {
    // The plane's rows are contiguous, so its cells are already in row order.
    if (plane.width < 0 || plane.height < 0 ||
        plane.cells.size() !=
            static_cast<size_t>(plane.width) * static_cast<size_t>(plane.height)) {
        return 0;
    }
    return appendRecord(encodeBlock(plane.cells), file);
}

int32_t writeListRecord(std::span<const int32_t> values, std::vector<uint8_t>& file) {
    return appendRecord(encodeBlock(values), file);
}

bool readPlaneRecord(Plane& plane, std::span<const uint8_t> file, size_t& position,
                     bool skipPrediction) {
    if (plane.width < 0 || plane.height < 0) {
        return false;
    }
    const int64_t cells = int64_t{plane.width} * plane.height;
    if (cells > std::numeric_limits<int32_t>::max() ||
        plane.cells.size() != static_cast<size_t>(cells)) {
        return false;
    }
    IntList list;
    if (!readRecord(file, position, static_cast<int32_t>(cells), list)) {
        return false;
    }
    plane.cells = std::move(list.values);
    if (!skipPrediction) {
        unpredictPlane(plane);
    }
    return true;
}

bool readListRecord(IntList& list, std::span<const uint8_t> file, size_t& position) {
    return readRecord(file, position, -1, list);
}

} // namespace talvex

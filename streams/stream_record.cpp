// Stream records: a coded block stored in a file behind its length, the length masked with
// maskWord and every byte of the block with maskByte.
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <algorithm>
#include <limits>
#include <new>

namespace talvex {

void maskBlockBytes(std::span<uint8_t> bytes) {
    for (uint8_t& byte : bytes) {
        byte = maskByte(byte);
    }
}

std::array<uint8_t, RecordLengthBytes> recordLengthWord(size_t blockBytes) {
    std::array<uint8_t, RecordLengthBytes> word;
    storeWord(word.data(), maskWord(static_cast<uint32_t>(blockBytes)));
    return word;
}

void appendRecord(std::vector<uint8_t>& file, std::span<const uint8_t> maskedBlock) {
    const std::array<uint8_t, RecordLengthBytes> length = recordLengthWord(maskedBlock.size());
    file.reserve(file.size() + length.size() + maskedBlock.size());
    file.insert(file.end(), length.begin(), length.end());
    file.insert(file.end(), maskedBlock.begin(), maskedBlock.end());
}

bool readRecordLength(std::span<const uint8_t> file, size_t position, size_t& blockBytes) {
    if (position > file.size() || file.size() - position < RecordLengthBytes) {
        return false;
    }
    blockBytes = maskWord(readWord(file, position));
    return true;
}

bool locateRecord(std::span<const uint8_t> file, size_t position,
                  std::span<const uint8_t>& maskedBlock) {
    size_t length = 0;
    if (!readRecordLength(file, position, length)) {
        return false;
    }
    if (length > file.size() - position - RecordLengthBytes) {
        return false;
    }
    maskedBlock = file.subspan(position + RecordLengthBytes, length);
    return true;
}

bool unmaskBlock(std::span<const uint8_t> maskedBlock, LargeBytes& block) {
    if (!tryResize(block, maskedBlock.size())) {
        return false;
    }
    std::transform(maskedBlock.begin(), maskedBlock.end(), block.begin(), maskByte);
    return true;
}

bool readStoredBlockHeader(std::span<const uint8_t> maskedBlock, BlockHeader& header) {
    if (maskedBlock.size() < static_cast<size_t>(BlockHeaderBytes)) {
        return false;
    }
    std::array<uint8_t, BlockHeaderBytes> words;
    std::copy_n(maskedBlock.begin(), words.size(), words.begin());
    maskBlockBytes(words);
    header.minValue = static_cast<int32_t>(loadWord(words.data()));
    header.count = static_cast<int32_t>(loadWord(words.data() + WordBytes));
    header.alphabetSize = static_cast<int32_t>(loadWord(words.data() + 2 * WordBytes));
    return true;
}

namespace {

int32_t appendBlockRecord(CodedBlock& block, std::vector<uint8_t>& file) {
    if (block.data.empty()) {
        return 0; // the block could not be allocated
    }
    // One record must stay measurable as a signed 32-bit size.
    if (block.data.size() > size_t{std::numeric_limits<int32_t>::max()} - RecordLengthBytes) {
        return 0;
    }
    const size_t start = file.size();
    maskBlockBytes(block.data);
    try {
        appendRecord(file, block.data);
    } catch (const std::bad_alloc&) {
        file.resize(start);
        return 0;
    }
    return static_cast<int32_t>(RecordLengthBytes + block.data.size());
}

// Unmasks the record at `position` and decodes its block. `position` moves past the record only
// on success.
bool readRecord(std::span<const uint8_t> file, size_t& position, int32_t expectedCount,
                IntList& list) {
    std::span<const uint8_t> masked;
    LargeBytes block;
    if (!locateRecord(file, position, masked) || !unmaskBlock(masked, block) ||
        !decodeBlock(block, expectedCount, list)) {
        return false;
    }
    position += RecordLengthBytes + masked.size();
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
    CodedBlock block = encodeBlock(plane.cells);
    return appendBlockRecord(block, file);
}

int32_t writeListRecord(std::span<const int32_t> values, std::vector<uint8_t>& file) {
    CodedBlock block = encodeBlock(values);
    return appendBlockRecord(block, file);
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

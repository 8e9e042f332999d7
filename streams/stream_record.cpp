// Stream records: a coded block stored in a file behind its length, the length masked with
// maskWord and every byte of the block with maskByte.
#include "streams/streams.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

namespace {

// maskByte on n bytes from `from` to `to` (the same place, or apart), 16 at a time: a byte loop
// the compiler leaves as it is costs a cycle a byte, noticeable beside a block's decoding.
void maskBytes(const uint8_t* from, uint8_t* to, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i mask = _mm_set1_epi8(static_cast<char>(ByteMask));
    for (; i + 16 <= n; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_xor_si128(bytes, mask));
    }
#endif
    for (; i < n; ++i) {
        to[i] = maskByte(from[i]);
    }
}

} // namespace

void maskBlockBytes(std::span<uint8_t> bytes) {
    maskBytes(bytes.data(), bytes.data(), bytes.size());
}

// A block of 14 bytes gives 0x0000000E ^ 0x5A3C96E1 = 0x5A3C96EF, stored as EF 96 3C 5A. The cast
// keeps the low 32 bits, hence the limit on the length.
std::array<uint8_t, RecordLengthBytes> recordLengthWord(size_t blockBytes) {
    std::array<uint8_t, RecordLengthBytes> word;
    storeWord(word.data(), maskWord(static_cast<uint32_t>(blockBytes)));
    return word;
}

void appendRecord(std::vector<uint8_t>& file, std::span<const uint8_t> maskedBlock) {
    const std::array<uint8_t, RecordLengthBytes> length = recordLengthWord(maskedBlock.size());
    // The one step that can run out of memory comes first, so a throw leaves the file without half
    // a record. It may also move the file's bytes, so the masked block must not be a view into
    // them.
    file.reserve(file.size() + length.size() + maskedBlock.size());
    file.insert(file.end(), length.begin(), length.end());
    file.insert(file.end(), maskedBlock.begin(), maskedBlock.end());
}

bool readRecordLength(std::span<const uint8_t> file, size_t position, size_t& blockBytes) {
    // Testing the position first keeps the unsigned subtraction from wrapping.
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
    // The length word was read, so at least four bytes follow the position and this difference
    // cannot wrap. In a 20-byte file at position 0, a length of 16 passes and 17 fails.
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
    maskBytes(maskedBlock.data(), block.data(), maskedBlock.size());
    return true;
}

bool readStoredBlockHeader(std::span<const uint8_t> maskedBlock, BlockHeader& header) {
    if (maskedBlock.size() < static_cast<size_t>(BlockHeaderBytes)) {
        return false;
    }
    // The view is read-only, so the twelve header bytes are unmasked in a local copy.
    std::array<uint8_t, BlockHeaderBytes> words;
    std::copy_n(maskedBlock.begin(), words.size(), words.begin());
    maskBlockBytes(words);
    header.minValue = static_cast<int32_t>(loadWord(words.data()));
    header.count = static_cast<int32_t>(loadWord(words.data() + WordBytes));
    header.alphabetSize = static_cast<int32_t>(loadWord(words.data() + 2 * WordBytes));
    return true;
}

} // namespace talvex

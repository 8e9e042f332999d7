// The integer block codec: an array of signed 32-bit values as a self-describing block
// (minValue, count, alphabetSize, then one chunk per 65,536 values) coded with 32 context models
// that run on across chunks.
#include "coding/coding.h"
#include "streams/streams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>

namespace talvex {

namespace {

// One code buffer holds one chunk: 65,536 symbols never need more than 15.003 bits each, 94 % of
// it. The decoder's cursor stays within 4 + 2 × 65,536 bytes even on garbage, inside the spare.
constexpr uint32_t BlockCodeBufferSize = 131072;
constexpr int32_t MinChunkBytes = 2; // a one-byte prefix and at least one code byte

static_assert(ContextModels == static_cast<int>(RunContexts));
static_assert(4 + 2 * size_t{ChunkSymbols} < size_t{BlockCodeBufferSize} + CodeBufferSpare);

using ContextModelSet = std::array<FrequencyModel, ContextModels>;

void putWord(uint8_t* at, uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

uint32_t getWord(const uint8_t* at) {
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
           (uint32_t{at[3]} << 24);
}

void setAlphabets(ContextModelSet& models, uint32_t alphabetSize) {
    for (FrequencyModel& model : models) {
        model.setAlphabetSize(alphabetSize);
    }
}

} // namespace

int64_t minimumBlockBytes(int64_t count) {
    const int64_t chunks = count <= 0 ? 1 : (count + ChunkSymbols - 1) / ChunkSymbols;
    return BlockHeaderBytes + MinChunkBytes * chunks;
}

CodedBlock encodeBlock(std::span<const int32_t> values) {
    if (values.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        reportCodingError("invalid number of data values");
    }
    int32_t minValue = 0;
    int32_t maxValue = 0;
    if (!values.empty()) {
        // Plain selects rather than minmax_element's branches: the compiler vectorises them.
        minValue = maxValue = values[0];
        for (const int32_t v : values) {
            minValue = std::min(minValue, v);
            maxValue = std::max(maxValue, v);
        }
    }
    return encodeBlockFrom(static_cast<int32_t>(values.size()), minValue, maxValue,
                           [values](size_t first, std::span<int32_t> chunk) {
                               std::memcpy(chunk.data(), values.data() + first,
                                           chunk.size() * sizeof(int32_t));
                           });
}

CodedBlock encodeBlockFrom(int32_t count, int32_t minValue, int32_t maxValue,
                           const BlockFill& fill) {
    if (count < 0) {
        reportCodingError("invalid number of data values");
    }
    // In 64 bits: the span of two 32-bit values can pass 2^31.
    const int64_t span = int64_t{maxValue} - minValue + 1;
    if (span > MaxAlphabetSize || span < 1) {
        reportCodingError("invalid number of data symbols");
    }
    const uint32_t alphabetSize = span == 1 ? 2 : static_cast<uint32_t>(span);
    const size_t total = static_cast<size_t>(count);

    CodedBlock block;
    ContextModelSet models;
    std::vector<uint32_t> scratch;
    try {
        // One byte per value to start with, never less than the header and an empty chunk.
        block.data.reserve(std::max<size_t>(total, BlockHeaderBytes + MinChunkBytes));
        scratch.resize(std::min<size_t>(total, ChunkSymbols));
        block.data.resize(BlockHeaderBytes);
        putWord(block.data.data(), static_cast<uint32_t>(minValue));
        putWord(block.data.data() + 4, static_cast<uint32_t>(count));
        putWord(block.data.data() + 8, alphabetSize);
        setAlphabets(models, alphabetSize);
        SymbolCoder coder(BlockCodeBufferSize);
        uint32_t context = 0;
        size_t next = 0;
        do {
            const size_t n = std::min<size_t>(total - next, ChunkSymbols);
            // The values arrive in the scratch array itself (int32_t may alias uint32_t) and
            // become symbols in place, modulo 2^32 as the decoder adds minValue back.
            if (n > 0) {
                fill(next, std::span(reinterpret_cast<int32_t*>(scratch.data()), n));
            }
            uint32_t highest = 0;
            for (size_t i = 0; i < n; ++i) {
                scratch[i] -= static_cast<uint32_t>(minValue);
                highest = std::max(highest, scratch[i]);
            }
            // A value outside minValue … maxValue would index past the models' arrays: the
            // caller's misuse ends the process like any span the models cannot take.
            if (highest >= alphabetSize) {
                reportCodingError("invalid number of data symbols");
            }
            coder.startEncoder();
            coder.encodeRun(std::span(scratch).first(n), models, context);
            // Grow in steps of a code buffer and its prefix, at most once per chunk.
            const size_t maxChunk = size_t{BlockCodeBufferSize} + MaxChunkPrefixBytes;
            if (block.data.capacity() - block.data.size() < maxChunk) {
                block.data.reserve(block.data.capacity() + maxChunk);
            }
            coder.writeChunk(block.data, block.data.size());
            next += n;
        } while (next < total);
    } catch (const std::bad_alloc&) {
        return CodedBlock{};
    }
    return block;
}

bool decodeBlock(std::span<const uint8_t> bytes, int32_t expectedCount, IntList& list) {
    list.values.clear();
    // The result is allocated once, for the count the header gives, after the same checks that
    // decodeBlockInto makes before it allocates anything.
    if (bytes.size() < static_cast<size_t>(BlockHeaderBytes)) {
        return false;
    }
    const int32_t count = static_cast<int32_t>(getWord(bytes.data() + 4));
    if (count < 0 || (expectedCount >= 0 && count != expectedCount) ||
        minimumBlockBytes(count) > static_cast<int64_t>(bytes.size()) ||
        !tryResize(list.values, static_cast<size_t>(count))) {
        list.values.clear();
        return false;
    }
    const bool decoded =
        decodeBlockInto(bytes, count, [&list](size_t first, std::span<const int32_t> chunk) {
            std::memcpy(list.values.data() + first, chunk.data(), chunk.size() * sizeof(int32_t));
            return true;
        });
    if (!decoded) {
        list.values.clear();
    }
    return decoded;
}

bool decodeBlockInto(std::span<const uint8_t> bytes, int32_t expectedCount, const BlockTake& take) {
    if (bytes.size() < static_cast<size_t>(BlockHeaderBytes)) {
        return false;
    }
    const uint32_t minValue = getWord(bytes.data());
    const int32_t count = static_cast<int32_t>(getWord(bytes.data() + 4));
    const uint32_t alphabetSize = getWord(bytes.data() + 8);
    if (count < 0 || (expectedCount >= 0 && count != expectedCount)) {
        return false;
    }
    // Damage, not misuse: the models would end the process for such a size.
    if (alphabetSize < MinAlphabetSize || alphabetSize > MaxAlphabetSize) {
        return false;
    }
    // Before allocating: a count that these bytes cannot hold is refused, so that a short file
    // cannot demand gigabytes.
    if (minimumBlockBytes(count) > static_cast<int64_t>(bytes.size())) {
        return false;
    }
    std::vector<uint32_t> scratch;
    if (!tryResize(scratch, std::min<size_t>(static_cast<size_t>(count), ChunkSymbols))) {
        return false;
    }
    ContextModelSet models;
    setAlphabets(models, alphabetSize);
    SymbolCoder coder(BlockCodeBufferSize);
    uint32_t context = 0;
    size_t position = BlockHeaderBytes;
    size_t next = 0;
    const size_t total = static_cast<size_t>(count);
    do {
        if (!coder.readChunk(bytes, position)) {
            return false;
        }
        const size_t n = std::min<size_t>(total - next, ChunkSymbols);
        const std::span<uint32_t> symbols = std::span(scratch).first(n);
        coder.decodeRun(symbols, models, context);
        coder.stopDecoder();
        // Modulo 2^32, as the encoder subtracted: no signed overflow for any header. The values
        // replace their symbols in place (int32_t may alias uint32_t).
        for (uint32_t& s : symbols) {
            s += minValue;
        }
        if (n > 0 && !take(next, std::span<const int32_t>(
                                     reinterpret_cast<const int32_t*>(symbols.data()), n))) {
            return false;
        }
        next += n;
    } while (next < total);
    return true;
}

} // namespace talvex

// The integer block codec: an array of signed 32-bit values as a self-describing block
// (minValue, count, alphabetSize, then one chunk per 65,536 values) coded with 32 context models
// that run on across chunks.
#include "coding/coding.h"
#include "common/lanes.h"
#include "common/little_endian.h"
#include "streams/streams.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

namespace {

// One code buffer holds one chunk: 65,536 symbols never need more than 15.003 bits each, 94 % of
// it. The decoder's cursor stays within 4 + 2 × 65,536 bytes even on garbage, inside the spare.
constexpr uint32_t BlockCodeBufferSize = 2 * ChunkSymbols;
constexpr int32_t MinChunkBytes = 2; // a one-byte prefix and at least one code byte

static_assert(BlockHeaderBytes == 3 * WordBytes); // minValue, count, alphabetSize
static_assert(4 + 2 * size_t{ChunkSymbols} < size_t{BlockCodeBufferSize} + CodeBufferSpare);

using ContextModelSet = std::array<FrequencyModel, ContextModels>;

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

namespace {

// One block being coded, chunk by chunk: its models, coder and context run on across chunks.
class BlockWriter {
public:
    // Misuse (a negative count, values spanning more than 2,048 symbols) ends the process;
    // running out of memory throws std::bad_alloc.
    // The values come from `fill`, or, without one, are `shortValues` themselves.
    BlockWriter(int32_t count, int32_t minValue, int32_t maxValue, const BlockFill* fill,
                std::span<const int16_t> shortValues = {})
        : fill_(fill), shortValues_(shortValues), total_(static_cast<size_t>(count)),
          minValue_(minValue), maxValue_(maxValue), coder_(BlockCodeBufferSize) {
        if (count < 0) {
            reportCodingError("invalid number of data values");
        }
        // In 64 bits: the span of two 32-bit values can pass 2^31.
        const int64_t span = int64_t{maxValue} - minValue + 1;
        if (span > MaxAlphabetSize || span < 1) {
            reportCodingError("invalid number of data symbols");
        }
        alphabetSize_ = span == 1 ? 2 : static_cast<uint32_t>(span);
        // One byte per value to start with, never less than the header and an empty chunk.
        block_.data.reserve(std::max<size_t>(total_, BlockHeaderBytes + MinChunkBytes));
        scratch_.resize(std::min<size_t>(total_, ChunkSymbols));
        block_.data.resize(BlockHeaderBytes);
        storeWord(block_.data.data(), static_cast<uint32_t>(minValue));
        storeWord(block_.data.data() + WordBytes, static_cast<uint32_t>(count));
        storeWord(block_.data.data() + 2 * WordBytes, alphabetSize_);
        setAlphabets(models_, alphabetSize_);
    }

    // Every block has at least one chunk, an empty block one with no symbols.
    bool pending() const { return !started_ || next_ < total_; }

    // The first value of the next chunk, and how many it takes.
    size_t nextValue() const { return next_; }
    size_t nextChunkValues() const { return std::min<size_t>(total_ - next_, ChunkSymbols); }

    // Takes the next chunk's values, codes them and appends the chunk to the block.
    void codeChunk() {
        started_ = true;
        const size_t n = nextChunkValues();
        if (fill_ == nullptr) {
            shortSymbols(shortValues_.subspan(next_, n));
        } else {
            // The values arrive in the scratch array itself (int32_t may alias uint32_t) and
            // become symbols in place, modulo 2^32 as the decoder adds minValue back.
            if (n > 0) {
                (*fill_)(next_, std::span(reinterpret_cast<int32_t*>(scratch_.data()), n));
            }
            uint32_t highest = 0;
            for (size_t i = 0; i < n; ++i) {
                scratch_[i] -= static_cast<uint32_t>(minValue_);
                highest = std::max(highest, scratch_[i]);
            }
            // A value outside minValue … maxValue would index past the models' arrays: the
            // caller's misuse ends the process like any span the models cannot take.
            if (highest >= alphabetSize_) {
                reportCodingError("invalid number of data symbols");
            }
        }
        coder_.startEncoder();
        coder_.encodeRun(std::span<const uint32_t>(scratch_).first(n), models_, context_);
        // Grow in steps of a code buffer and its prefix, at most once per chunk.
        const size_t maxChunk = size_t{BlockCodeBufferSize} + MaxChunkPrefixBytes;
        if (block_.data.capacity() - block_.data.size() < maxChunk) {
            block_.data.reserve(block_.data.capacity() + maxChunk);
        }
        coder_.writeChunk(block_.data, block_.data.size());
        next_ += n;
    }

    CodedBlock take() { return std::move(block_); }

private:
    // The symbols of 16-bit values, value − minValue, into the scratch array; a value outside
    // minValue … maxValue is the caller's misuse, as above. The values span at most 2,048, so
    // the difference is formed in 16 bits.
    void shortSymbols(std::span<const int16_t> values) {
        const int16_t* in = values.data();
        uint32_t* out = scratch_.data();
        const size_t n = values.size();
        const auto base = static_cast<int16_t>(minValue_);
        int16_t lowest = base;
        int16_t highest = base;
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i base8 = _mm_set1_epi16(base);
        const __m128i zero = _mm_setzero_si128();
        __m128i low8 = base8;
        __m128i high8 = base8;
        for (; i + 8 <= n; i += 8) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
            low8 = _mm_min_epi16(low8, v);
            high8 = _mm_max_epi16(high8, v);
            const __m128i symbols = _mm_sub_epi16(v, base8);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                             _mm_unpacklo_epi16(symbols, zero));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4),
                             _mm_unpackhi_epi16(symbols, zero));
        }
        foldLanes(low8, high8, lowest, highest);
#endif
        for (; i < n; ++i) {
            lowest = std::min(lowest, in[i]);
            highest = std::max(highest, in[i]);
            out[i] = static_cast<uint16_t>(in[i] - base);
        }
        if (lowest < minValue_ || highest > maxValue_) {
            reportCodingError("invalid number of data symbols");
        }
    }

    const BlockFill* fill_;
    std::span<const int16_t> shortValues_;
    size_t total_;
    int32_t minValue_;
    int32_t maxValue_;
    uint32_t alphabetSize_ = 2;
    CodedBlock block_;
    ContextModelSet models_;
    SymbolCoder coder_;
    std::vector<uint32_t> scratch_;
    uint32_t context_ = 0;
    size_t next_ = 0;
    bool started_ = false;
};

} // namespace

CodedBlock encodeBlockFrom(int32_t count, int32_t minValue, int32_t maxValue,
                           const BlockFill& fill) {
    try {
        BlockWriter writer(count, minValue, maxValue, &fill);
        while (writer.pending()) {
            writer.codeChunk();
        }
        return writer.take();
    } catch (const std::bad_alloc&) {
        return {};
    }
}

CodedBlock encodeBlock(std::span<const int16_t> values, int32_t minValue, int32_t maxValue,
                       const BlockReady& ready) {
    if (values.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        reportCodingError("invalid number of data values");
    }
    // 16-bit values never span more than 2,048 symbols if they lie in minValue … maxValue; a
    // wider range is refused by the writer like any other.
    try {
        BlockWriter writer(static_cast<int32_t>(values.size()), minValue, maxValue, nullptr,
                           values);
        while (writer.pending()) {
            if (ready) {
                ready(writer.nextValue(), writer.nextChunkValues());
            }
            writer.codeChunk();
        }
        return writer.take();
    } catch (const std::bad_alloc&) {
        return {};
    }
}

bool decodeBlock(std::span<const uint8_t> bytes, int32_t expectedCount, IntList& list) {
    list.values.clear();
    // The result is allocated once, for the count the header gives, after the same checks that
    // decodeBlockInto makes before it allocates anything.
    if (bytes.size() < static_cast<size_t>(BlockHeaderBytes)) {
        return false;
    }
    const int32_t count = static_cast<int32_t>(loadWord(bytes.data() + WordBytes));
    if (count < 0 || (expectedCount >= 0 && count != expectedCount) ||
        minimumBlockBytes(count) > static_cast<int64_t>(bytes.size()) ||
        !tryResize(list.values, static_cast<size_t>(count))) {
        list.values.clear();
        return false;
    }
    bool decoded = false;
    try {
        decoded =
            decodeBlockInto(bytes, count, [&list](size_t first, std::span<const int32_t> chunk) {
                std::memcpy(list.values.data() + first, chunk.data(),
                            chunk.size() * sizeof(int32_t));
                return true;
            });
    } catch (const std::bad_alloc&) {
        decoded = false;
    }
    if (!decoded) {
        list.values.clear();
    }
    return decoded;
}

namespace {

// The symbols that one decoding step of decodeBlocksInto takes from each block before handing
// them on: a piece of a chunk small enough that the scratch array, the values' consumer and the
// coders' models share the caches, where whole chunks of three blocks (768 KiB) would not fit.
constexpr size_t PieceSymbols = 4096;

// One block being decoded, chunk by chunk and each chunk piece by piece, the counterpart of
// BlockWriter.
class BlockReader {
public:
    explicit BlockReader(const BlockInput& input) : input_(input), coder_(BlockCodeBufferSize) {}

    const BlockInput& input() const { return input_; }

    // Reads and checks the header and allocates the scratch array; false for damage.
    bool start() {
        const std::span<const uint8_t> bytes = input_.bytes;
        if (bytes.size() < static_cast<size_t>(BlockHeaderBytes)) {
            return false;
        }
        minValue_ = loadWord(bytes.data());
        const int32_t count = static_cast<int32_t>(loadWord(bytes.data() + WordBytes));
        const uint32_t alphabetSize = loadWord(bytes.data() + 2 * WordBytes);
        if (count < 0 || (input_.expectedCount >= 0 && count != input_.expectedCount)) {
            return false;
        }
        // Damage, not misuse: the models would end the process for such a size.
        if (alphabetSize < MinAlphabetSize || alphabetSize > MaxAlphabetSize) {
            return false;
        }
        // Before allocating: a count that these bytes cannot hold is refused, so that a short
        // file cannot demand gigabytes.
        if (minimumBlockBytes(count) > static_cast<int64_t>(bytes.size())) {
            return false;
        }
        total_ = static_cast<size_t>(count);
        // A lack of memory is not damage: std::bad_alloc goes to the caller.
        scratch_.resize(std::min(total_, PieceSymbols));
        setAlphabets(models_, alphabetSize);
        return true;
    }

    bool pending() const { return !started_ || next_ < total_; }

    // Takes in the next chunk; false when it is damaged.
    bool startChunk() {
        started_ = true;
        if (!coder_.readChunk(input_.bytes, position_)) {
            return false;
        }
        chunkLeft_ = std::min<size_t>(total_ - next_, ChunkSymbols);
        return true;
    }
    // Symbols of the current chunk still to decode.
    bool chunkLeft() const { return chunkLeft_ != 0; }
    // What decodes the chunk's next piece.
    DecodeLane lane() {
        piece_ = std::min(chunkLeft_, PieceSymbols);
        return {&coder_, std::span(scratch_).first(piece_), models_, &context_};
    }

    // Hands the decoded piece to `take`; false when it refuses.
    bool finishPiece() {
        const std::span<uint32_t> symbols = std::span(scratch_).first(piece_);
        // Modulo 2^32, as the encoder subtracted: no signed overflow for any header. The values
        // replace their symbols in place (int32_t may alias uint32_t).
        uint32_t* value = symbols.data();
        size_t i = 0;
#if defined(__SSE2__)
        const __m128i base = _mm_set1_epi32(static_cast<int32_t>(minValue_));
        for (; i + 4 <= symbols.size(); i += 4) {
            auto* at = reinterpret_cast<__m128i*>(value + i);
            _mm_storeu_si128(at, _mm_add_epi32(_mm_loadu_si128(at), base));
        }
#endif
        for (; i < symbols.size(); ++i) {
            value[i] += minValue_;
        }
        const size_t first = next_;
        next_ += piece_;
        chunkLeft_ -= piece_;
        return input_.take(first, std::span<const int32_t>(
                                      reinterpret_cast<const int32_t*>(symbols.data()), piece_));
    }
    void finishChunk() {
        coder_.stopDecoder();
    }

private:
    const BlockInput& input_;
    ContextModelSet models_;
    SymbolCoder coder_;
    std::vector<uint32_t> scratch_;
    uint32_t minValue_ = 0;
    uint32_t context_ = 0;
    size_t position_ = BlockHeaderBytes;
    size_t total_ = 0;
    size_t next_ = 0;
    size_t chunkLeft_ = 0;
    size_t piece_ = 0;
    bool started_ = false;
};

} // namespace

bool decodeBlockInto(std::span<const uint8_t> bytes, int32_t expectedCount, const BlockTake& take) {
    const BlockInput input{bytes, expectedCount, take};
    return decodeBlocksInto(std::span(&input, 1));
}

bool decodeBlocksInto(std::span<const BlockInput> inputs, size_t* failed) {
    std::deque<BlockReader> readers; // neither models nor coders move
    const auto failAt = [&](const BlockReader& reader) {
        if (failed != nullptr) {
            *failed = static_cast<size_t>(&reader.input() - inputs.data());
        }
        return false;
    };
    for (const BlockInput& input : inputs) {
        if (!readers.emplace_back(input).start()) {
            return failAt(readers.back());
        }
    }
    std::vector<DecodeLane> lanes;
    std::vector<BlockReader*> decoding;
    for (;;) {
        lanes.clear();
        decoding.clear();
        for (BlockReader& reader : readers) {
            if (!reader.pending()) {
                continue;
            }
            if (!reader.startChunk()) {
                return failAt(reader);
            }
            decoding.push_back(&reader);
        }
        if (decoding.empty()) {
            return true;
        }
        // The chunks piece by piece; blocks of different counts may run out of a chunk early.
        for (;;) {
            lanes.clear();
            for (BlockReader* reader : decoding) {
                if (reader->chunkLeft()) {
                    lanes.push_back(reader->lane());
                }
            }
            if (lanes.empty()) {
                break;
            }
            SymbolCoder::decodeRuns(lanes);
            for (BlockReader* reader : decoding) {
                if (reader->chunkLeft() && !reader->finishPiece()) {
                    return failAt(*reader);
                }
            }
        }
        for (BlockReader* reader : decoding) {
            reader->finishChunk();
        }
    }
}

} // namespace talvex

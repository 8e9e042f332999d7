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
// The most a chunk can take: the prefix and a code buffer, which the encoder's 65,536 symbols
// never fill.
constexpr size_t MaxChunkBytes = size_t{BlockCodeBufferSize} + MaxChunkPrefixBytes;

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
    // How much of the block the writer keeps: all of it, or the bytes not yet taken out by
    // dropBytes (the header and one chunk at most, when they are taken after every chunk).
    enum class Holding { WholeBlock, OneChunk };

    // Misuse (a negative count, values spanning more than 2,048 symbols) ends the process;
    // running out of memory throws std::bad_alloc.
    // The values come from `fill`, or, without one, are `shortValues` themselves, or, without
    // either, are given chunk by chunk to codeChunk.
    BlockWriter(int32_t count, int32_t minValue, int32_t maxValue, const BlockFill* fill,
                std::span<const int16_t> shortValues = {}, Holding holding = Holding::WholeBlock)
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
        // One byte per value to start with, never less than the header and an empty chunk; or
        // room for the header and the largest chunk, never to grow.
        block_.data.reserve(holding == Holding::OneChunk
                                ? BlockHeaderBytes + MaxChunkBytes
                                : std::max<size_t>(total_, BlockHeaderBytes + MinChunkBytes));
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
        codeSymbols(n);
    }
    // Codes the next chunk from `values`, its nextChunkValues() values, as they are given.
    void codeChunk(std::span<const int16_t> values) {
        shortSymbols(values);
        codeSymbols(values.size());
    }

    // The bytes held: the block, or what is left of it since the last dropBytes.
    std::span<uint8_t> bytes() { return block_.data; }
    size_t heldBytes() const { return block_.data.size(); }
    void dropBytes() { block_.data.clear(); }

    CodedBlock take() { return std::move(block_); }

private:
    // Codes the first n symbols of the scratch array as the next chunk and appends it.
    void codeSymbols(size_t n) {
        started_ = true;
        coder_.startEncoder();
        coder_.encodeRun(std::span<const uint32_t>(scratch_).first(n), models_, context_);
        // Grow at most once per chunk, by a quarter of what is held and at least a chunk's
        // room: growing by a chunk alone copied the whole block each time, so that a block past
        // its first guess (more than a byte per value) took time in the square of its size.
        if (block_.data.capacity() - block_.data.size() < MaxChunkBytes) {
            const size_t capacity = block_.data.capacity();
            block_.data.reserve(capacity + std::max<size_t>(MaxChunkBytes, capacity / 4));
        }
        coder_.writeChunk(block_.data, block_.data.size());
        next_ += n;
    }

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

struct BlockEncoder::State {
    State(int32_t values, int32_t minValue, int32_t maxValue, BlockSink blockSink)
        : writer(values, minValue, maxValue, nullptr, {},
                 blockSink ? BlockWriter::Holding::OneChunk : BlockWriter::Holding::WholeBlock),
          sink(std::move(blockSink)), count(static_cast<size_t>(values)) {
        filling.reserve(std::min<size_t>(count, ChunkSymbols));
    }

    // Hands the chunk just coded (with the header, the first time) to the sink.
    void handOut() {
        if (!sink) {
            return;
        }
        const std::span<uint8_t> bytes = writer.bytes();
        handedOut += bytes.size();
        refused = !sink(bytes);
        writer.dropBytes();
    }

    BlockWriter writer;
    BlockSink sink;
    // The values of the chunk being filled, when they came in smaller pieces than a chunk.
    std::vector<int16_t> filling;
    size_t count;
    size_t added = 0;
    size_t handedOut = 0;
    bool refused = false;
    bool finished = false;
};

BlockEncoder::BlockEncoder(int32_t count, int32_t minValue, int32_t maxValue)
    : BlockEncoder(count, minValue, maxValue, BlockSink{}) {}

BlockEncoder::BlockEncoder(int32_t count, int32_t minValue, int32_t maxValue, BlockSink sink)
    : state_(std::make_unique<State>(count, minValue, maxValue, std::move(sink))) {}

BlockEncoder::BlockEncoder(BlockEncoder&&) noexcept = default;
BlockEncoder& BlockEncoder::operator=(BlockEncoder&&) noexcept = default;
BlockEncoder::~BlockEncoder() = default;

void BlockEncoder::add(std::span<const int16_t> values) {
    State& s = *state_;
    if (s.finished || values.size() > s.count - s.added) {
        reportCodingError("invalid number of data values");
    }
    s.added += values.size();
    if (s.refused) {
        return;
    }
    BlockWriter& writer = s.writer;
    while (!values.empty()) {
        const size_t need = writer.nextChunkValues() - s.filling.size();
        const size_t n = std::min(need, values.size());
        if (s.filling.empty() && n == need) {
            // A whole chunk in the caller's values: coded from there, not copied.
            writer.codeChunk(values.first(n));
        } else {
            s.filling.insert(s.filling.end(), values.begin(),
                             values.begin() + static_cast<ptrdiff_t>(n));
            if (n < need) {
                return; // every value taken, the chunk not full yet
            }
            writer.codeChunk(s.filling);
            s.filling.clear();
        }
        values = values.subspan(n);
        s.handOut();
        if (s.refused) {
            return;
        }
    }
}

CodedBlock BlockEncoder::finish() {
    State& s = *state_;
    if (s.finished || s.added != s.count) {
        reportCodingError("invalid number of data values");
    }
    s.finished = true;
    // Every chunk with values was coded as its last value came: what can be left is the empty
    // chunk of an empty block.
    if (!s.refused && s.writer.pending()) {
        s.writer.codeChunk({});
        s.handOut();
    }
    if (s.sink) {
        return {};
    }
    CodedBlock block = s.writer.take();
    s.handedOut = block.data.size();
    return block;
}

size_t BlockEncoder::length() const {
    const State& s = *state_;
    return s.handedOut + (s.finished ? 0 : s.writer.heldBytes());
}

bool BlockEncoder::refused() const {
    return state_->refused;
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

// One block being decoded, chunk by chunk, the counterpart of BlockWriter. Its bytes are in
// memory, and each chunk's values go to the input's `take` piece by piece; or they come from a
// source, and each chunk's values are kept whole until the next chunk.
class ChunkDecoder {
public:
    explicit ChunkDecoder(const BlockInput& input)
        : input_(&input), bytes_(input.bytes), blockBytes_(input.bytes.size()),
          expectedCount_(input.expectedCount), coder_(BlockCodeBufferSize) {}
    ChunkDecoder(const BlockSource& source, size_t blockBytes, int32_t expectedCount)
        : source_(&source), blockBytes_(blockBytes), expectedCount_(expectedCount),
          coder_(BlockCodeBufferSize) {}

    // The input of a decoder over bytes in memory.
    const BlockInput* input() const { return input_; }

    // Reads and checks the header and allocates the scratch array; false for damage.
    bool start() {
        started_ = true;
        if (blockBytes_ < static_cast<size_t>(BlockHeaderBytes)) {
            return false;
        }
        std::array<uint8_t, BlockHeaderBytes> header;
        if (!takeBytes(header)) {
            return false;
        }
        minValue_ = loadWord(header.data());
        const int32_t count = static_cast<int32_t>(loadWord(header.data() + WordBytes));
        const uint32_t alphabetSize = loadWord(header.data() + 2 * WordBytes);
        if (count < 0 || (expectedCount_ >= 0 && count != expectedCount_)) {
            return false;
        }
        // Damage, not misuse: the models would end the process for such a size.
        if (alphabetSize < MinAlphabetSize || alphabetSize > MaxAlphabetSize) {
            return false;
        }
        // Before allocating: a count that these bytes cannot hold is refused, so that a short
        // file cannot demand gigabytes.
        if (minimumBlockBytes(count) > static_cast<int64_t>(blockBytes_)) {
            return false;
        }
        total_ = static_cast<size_t>(count);
        // A lack of memory is not damage: std::bad_alloc goes to the caller.
        scratch_.resize(std::min<size_t>(total_, source_ != nullptr ? ChunkSymbols : PieceSymbols));
        setAlphabets(models_, alphabetSize);
        return true;
    }

    bool started() const { return started_; }
    bool pending() const { return !chunkStarted_ || next_ < total_; }

    // Takes in the next chunk; false when it is damaged.
    bool startChunk() {
        chunkStarted_ = true;
        chunkValues_ = 0;
        if (!(source_ != nullptr ? takeChunk() : coder_.readChunk(bytes_, position_))) {
            return false;
        }
        chunkLeft_ = std::min<size_t>(total_ - next_, ChunkSymbols);
        return true;
    }
    // Symbols of the current chunk still to decode.
    bool chunkLeft() const { return chunkLeft_ != 0; }
    // What decodes the chunk's next piece: into the scratch array's start, or, when the chunk's
    // values are kept, after the pieces before it.
    DecodeLane lane() {
        piece_ = std::min(chunkLeft_, PieceSymbols);
        return {&coder_, std::span(scratch_).subspan(chunkValues_, piece_), models_, &context_};
    }

    // Turns the decoded piece into values, while they are in the caches, and hands it to `take`;
    // false when it refuses.
    bool finishPiece() {
        const std::span<uint32_t> symbols = std::span(scratch_).subspan(chunkValues_, piece_);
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
        if (input_ == nullptr) {
            chunkValues_ += piece_;
            return true;
        }
        return input_->take(first, std::span<const int32_t>(
                                       reinterpret_cast<const int32_t*>(symbols.data()), piece_));
    }
    void finishChunk() {
        coder_.stopDecoder();
    }

    // The values of the chunk just decoded, when they are kept.
    std::span<const int32_t> chunkValues() const {
        return {reinterpret_cast<const int32_t*>(scratch_.data()), chunkValues_};
    }

private:
    // The block's next bytes into `into`: from memory, or from the source, unmasked.
    bool takeBytes(std::span<uint8_t> into) {
        if (source_ == nullptr) {
            std::memcpy(into.data(), bytes_.data() + position_, into.size());
        } else if ((*source_)(into)) {
            maskBlockBytes(into);
        } else {
            return false;
        }
        position_ += into.size();
        return true;
    }

    // readChunk's checks and intake over the source: the prefix byte by byte, then the code
    // bytes straight into the coder's buffer. Nothing is asked for past the block's end.
    bool takeChunk() {
        uint32_t n = 0;
        for (size_t i = 0;; ++i) {
            uint8_t byte = 0;
            if (i == MaxChunkPrefixBytes || position_ >= blockBytes_ ||
                !takeBytes(std::span(&byte, 1))) {
                return false; // a prefix longer than four bytes, one cut off, or no bytes
            }
            n |= uint32_t{byte & 0x7Fu} << (7 * i);
            if ((byte & 0x80) == 0) {
                break;
            }
        }
        if (n == 0 || n > coder_.bufferSize() || n > blockBytes_ - position_ ||
            !takeBytes(coder_.buffer().first(n))) {
            return false;
        }
        coder_.startDecoder();
        return true;
    }

    const BlockInput* input_ = nullptr;
    const BlockSource* source_ = nullptr;
    std::span<const uint8_t> bytes_;
    size_t blockBytes_;
    int32_t expectedCount_;
    ContextModelSet models_;
    SymbolCoder coder_;
    std::vector<uint32_t> scratch_;
    uint32_t minValue_ = 0;
    uint32_t context_ = 0;
    size_t position_ = 0;
    size_t total_ = 0;
    size_t next_ = 0;
    size_t chunkLeft_ = 0;
    size_t chunkValues_ = 0; // the current chunk's values kept so far, from a source
    size_t piece_ = 0;
    bool started_ = false;      // the header was read
    bool chunkStarted_ = false; // a chunk was taken in: even an empty block has one
};

// Chunk k of every decoder of `decoding` (each pending), their symbols decoded in turn piece by
// piece: blocks of different counts may run out of a chunk early. The decoder that is damaged, or
// whose take refuses, or none.
ChunkDecoder* decodeChunks(std::span<ChunkDecoder* const> decoding,
                           std::vector<DecodeLane>& lanes) {
    for (ChunkDecoder* decoder : decoding) {
        if (!decoder->startChunk()) {
            return decoder;
        }
    }
    for (;;) {
        lanes.clear();
        for (ChunkDecoder* decoder : decoding) {
            if (decoder->chunkLeft()) {
                lanes.push_back(decoder->lane());
            }
        }
        if (lanes.empty()) {
            break;
        }
        SymbolCoder::decodeRuns(lanes);
        for (ChunkDecoder* decoder : decoding) {
            if (decoder->chunkLeft() && !decoder->finishPiece()) {
                return decoder;
            }
        }
    }
    for (ChunkDecoder* decoder : decoding) {
        decoder->finishChunk();
    }
    return nullptr;
}

} // namespace

bool decodeBlockInto(std::span<const uint8_t> bytes, int32_t expectedCount, const BlockTake& take) {
    const BlockInput input{bytes, expectedCount, take};
    return decodeBlocksInto(std::span(&input, 1));
}

bool decodeBlocksInto(std::span<const BlockInput> inputs, size_t* failed) {
    std::deque<ChunkDecoder> decoders; // neither models nor coders move
    const auto failAt = [&](const ChunkDecoder& decoder) {
        if (failed != nullptr) {
            *failed = static_cast<size_t>(decoder.input() - inputs.data());
        }
        return false;
    };
    for (const BlockInput& input : inputs) {
        if (!decoders.emplace_back(input).start()) {
            return failAt(decoders.back());
        }
    }
    std::vector<DecodeLane> lanes;
    std::vector<ChunkDecoder*> decoding;
    for (;;) {
        decoding.clear();
        for (ChunkDecoder& decoder : decoders) {
            if (decoder.pending()) {
                decoding.push_back(&decoder);
            }
        }
        if (decoding.empty()) {
            return true;
        }
        if (const ChunkDecoder* damaged = decodeChunks(decoding, lanes)) {
            return failAt(*damaged);
        }
    }
}

struct BlockReader::State {
    State(BlockSource blockSource, size_t blockBytes, int32_t expectedCount)
        : source(std::move(blockSource)), decoder(source, blockBytes, expectedCount) {}

    BlockSource source;
    ChunkDecoder decoder; // reads through `source`: the state never moves
    bool failed = false;
};

BlockReader::BlockReader(BlockSource source, size_t blockBytes, int32_t expectedCount)
    : state_(std::make_unique<State>(std::move(source), blockBytes, expectedCount)) {}

BlockReader::BlockReader(BlockReader&&) noexcept = default;
BlockReader& BlockReader::operator=(BlockReader&&) noexcept = default;
BlockReader::~BlockReader() = default;

bool BlockReader::next(std::span<const int32_t>& values) {
    BlockReader* const self = this;
    return nextChunksTogether(std::span(&self, 1), std::span(&values, 1), nullptr);
}

bool BlockReader::failed() const {
    return state_->failed;
}

bool BlockReader::done() const {
    return state_->decoder.started() && !state_->failed && !state_->decoder.pending();
}

bool nextChunksTogether(std::span<BlockReader* const> readers,
                        std::span<std::span<const int32_t>> values, size_t* failed) {
    std::fill(values.begin(), values.end(), std::span<const int32_t>{});
    const auto failAt = [&](size_t index) {
        readers[index]->state_->failed = true;
        if (failed != nullptr) {
            *failed = index;
        }
        return false;
    };
    for (size_t i = 0; i < readers.size(); ++i) {
        const BlockReader::State& state = *readers[i]->state_;
        if (state.failed) {
            return failAt(i);
        }
    }
    for (size_t i = 0; i < readers.size(); ++i) {
        ChunkDecoder& decoder = readers[i]->state_->decoder;
        if (!decoder.started() && !decoder.start()) {
            return failAt(i);
        }
    }
    // At most a few readers: the lists are small, but made anew for every chunk.
    std::vector<ChunkDecoder*> decoding;
    for (BlockReader* reader : readers) {
        if (reader->state_->decoder.pending()) {
            decoding.push_back(&reader->state_->decoder);
        }
    }
    if (decoding.empty()) {
        return false;
    }
    std::vector<DecodeLane> lanes;
    if (const ChunkDecoder* damaged = decodeChunks(decoding, lanes)) {
        for (size_t i = 0; i < readers.size(); ++i) {
            if (&readers[i]->state_->decoder == damaged) {
                return failAt(i);
            }
        }
    }
    // `decoding` is in the readers' order; a reader done before this chunk keeps no values.
    bool any = false;
    size_t d = 0;
    for (size_t i = 0; i < readers.size() && d < decoding.size(); ++i) {
        if (&readers[i]->state_->decoder == decoding[d]) {
            values[i] = decoding[d++]->chunkValues();
            any = any || !values[i].empty();
        }
    }
    return any;
}

} // namespace talvex

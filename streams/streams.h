// Integer stream coding: integer arrays as self-describing coded blocks (32 context models,
// chunks of 65,536 symbols), stored in a file as masked, length-prefixed records.
#pragma once

#include "coding/coding.h"
#include "common/little_endian.h"
#include "common/pictures.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace talvex {

// Nothing in a compressed file is stored in the clear: header words and record lengths pass
// through maskWord, every byte of a coded block through maskByte. Both are their own inverses.
inline constexpr uint32_t WordMask = 0x5A3C96E1u;
inline constexpr uint8_t ByteMask = 0xA7u;
constexpr uint32_t maskWord(uint32_t word) {
    return word ^ WordMask;
}
constexpr uint8_t maskByte(uint8_t byte) {
    return static_cast<uint8_t>(byte ^ ByteMask);
}

inline constexpr int32_t ChunkSymbols = 65536;
// One model per context of the coder's runs.
inline constexpr int ContextModels = static_cast<int>(RunContexts);
inline constexpr int32_t BlockHeaderBytes = 12;
// The alphabet sizes a block header may give: those of the coder's models.
inline constexpr int32_t MinBlockAlphabet = static_cast<int32_t>(MinAlphabetSize);
inline constexpr int32_t MaxBlockAlphabet = static_cast<int32_t>(MaxAlphabetSize);

// The coded form of an integer array: header (minValue, count, alphabetSize) and chunks.
struct CodedBlock {
    LargeBytes data;
    int32_t length() const { return static_cast<int32_t>(data.size()); }
};

// The fewest bytes a valid block of `count` values can take: its header and one chunk of at
// least two bytes (a prefix and a code byte) per 65,536 values. Used to refuse, before
// allocating, a count that the bytes at hand cannot hold.
int64_t minimumBlockBytes(int64_t count);

// Codes `values`. Values spanning more than 2,048 symbols are a misuse by our own code and end
// the process ("invalid number of data symbols"). When memory runs out the block comes back
// empty (a valid block is never shorter than 14 bytes).
CodedBlock encodeBlock(std::span<const int32_t> values);

// encodeBlock over values held in 16 bits whose smallest and largest the caller found as it made
// them: the same bytes without a pass to find them. Every value must lie in minValue … maxValue.
// `ready(first, count)`, when given, is called before values first … first + count − 1 are read,
// in order, once per chunk: the values may still be being made while earlier ones are coded. A
// std::bad_alloc thrown by it gives an empty block.
using BlockReady = std::function<void(size_t first, size_t count)>;
CodedBlock encodeBlock(std::span<const int16_t> values, int32_t minValue, int32_t maxValue,
                       const BlockReady& ready = {});

// Decodes a block from exactly `bytes`. `expectedCount` is the count the caller knows the block
// must hold, or -1 to accept any. Damage of any kind (a short header, a negative or unexpected
// count, an alphabet size outside 2 … 2,048, a damaged chunk, a chunk running past the bytes, a
// failed allocation) gives false; nothing is read or written outside the buffers.
bool decodeBlock(std::span<const uint8_t> bytes, int32_t expectedCount, IntList& list);

// Chunk-wise forms, for callers that produce or consume the array as they go instead of holding
// it (the engine derives residuals from a picture row by row). encodeBlockFrom codes `count`
// values whose smallest and largest are `minValue` and `maxValue`; `fill(first, values)` writes
// the array's values first … first + values.size() − 1, in order, one chunk at a time, each
// within minValue … maxValue. The bytes are those of encodeBlock on the whole array.
// decodeBlockInto hands the decoded values to `take(first, values)` in order, in pieces of at most
// one chunk; a false from `take` stops decoding and gives false. Both check like their whole-array
// forms, except that a lack of memory throws std::bad_alloc rather than passing for damage.
using BlockFill = std::function<void(size_t first, std::span<int32_t> values)>;
using BlockTake = std::function<bool(size_t first, std::span<const int32_t> values)>;
CodedBlock encodeBlockFrom(int32_t count, int32_t minValue, int32_t maxValue,
                           const BlockFill& fill);
bool decodeBlockInto(std::span<const uint8_t> bytes, int32_t expectedCount, const BlockTake& take);

// Several blocks decoded at once on the calling thread: chunk k of every block is decoded
// together, the blocks' symbols in turn, so that the processor overlaps their coders' dependency
// chains. The values are exactly those of decodeBlockInto on each block alone; blocks may differ
// in count and alphabet. False when any block is damaged or any `take` refuses (the other blocks
// may then have handed out some values); `failed`, when given, then receives that block's index
// in `inputs`. A lack of memory throws std::bad_alloc.
struct BlockInput {
    std::span<const uint8_t> bytes;
    int32_t expectedCount = -1;
    BlockTake take;
};
bool decodeBlocksInto(std::span<const BlockInput> inputs, size_t* failed = nullptr);

// A block coded as its values are pushed, for callers that make them piece by piece (a row at a
// time, say) and hold neither the array nor, with a sink, the block. The bytes are exactly those
// of encodeBlock on the whole array, and its misuse rules apply: a negative count, a range of
// more than 2,048 symbols or a value outside minValue … maxValue ends the process ("invalid
// number of data symbols", found when the value's chunk is coded), and so do more values than
// `count`, finish() before all of them, and any use after finish() ("invalid number of data
// values"). A lack of memory throws std::bad_alloc; the encoder is then of no further use.
//
// Without a sink the encoder keeps the block and finish() hands it over. With one, the encoder
// holds one chunk at most: every piece of the block goes to the sink as soon as it is made, in
// order (the header with the first chunk, then each chunk as its last value is added; an empty
// block's one empty chunk in finish()), so that their concatenation is the block. The bytes are the
// encoder's own, lent for the call: the sink may change them (mask them in place) before it writes
// them out. A false from the sink ends the block there: nothing more is coded or handed out, and
// refused() says so. A record's length word comes before its block, so a caller that streams a
// record to a file writes a placeholder word and puts recordLengthWord(length()) there after
// finish().
using BlockSink = std::function<bool(std::span<uint8_t> bytes)>;
class BlockEncoder {
public:
    BlockEncoder(int32_t count, int32_t minValue, int32_t maxValue);
    BlockEncoder(int32_t count, int32_t minValue, int32_t maxValue, BlockSink sink);
    BlockEncoder(BlockEncoder&&) noexcept;
    BlockEncoder& operator=(BlockEncoder&&) noexcept;
    ~BlockEncoder();

    // The next values, in order: any number per call, a chunk coded each time one fills (the
    // last one when the count is reached).
    void add(std::span<const int16_t> values);
    // Ends the block after exactly `count` values. Without a sink the whole block; with one an
    // empty CodedBlock, every byte having gone to the sink.
    CodedBlock finish();
    // The bytes the block has so far (all of it after finish()), handed out or held.
    size_t length() const;
    // Whether the sink refused a piece of the block.
    bool refused() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// A stored block decoded from bytes that are not all in memory: a record read from a file piece
// by piece. `source(into)` fills `into` with the block's next into.size() bytes as they are
// stored, masked (the reader unmasks them); a false from it (a read error, a file that ends) stops
// the reader as damage does, and the caller knows why. The reader never asks for more than the
// `blockBytes` it is told the block has, and asks for no byte twice; the bytes after its last
// chunk, which decodeBlock ignores, it leaves unread. It holds one chunk's code bytes at a time
// (at most 131,072 and the coder's 16 spare), and the values of one chunk.
//
// next() yields the values chunk by chunk, exactly those decodeBlockInto hands out for the
// unmasked block, in pieces of up to 65,536 values (a block's chunks). It is false once there are
// no more values, and for damage of any kind that decodeBlock refuses (failed() then tells which);
// the values of a damaged block's earlier chunks may have been yielded before it. `expectedCount`
// is the count the caller knows the block must hold, or -1 to accept any. A lack of memory throws
// std::bad_alloc.
using BlockSource = std::function<bool(std::span<uint8_t> into)>;
class BlockReader {
public:
    BlockReader(BlockSource source, size_t blockBytes, int32_t expectedCount = -1);
    BlockReader(BlockReader&&) noexcept;
    BlockReader& operator=(BlockReader&&) noexcept;
    ~BlockReader();

    // The next chunk's values, valid until the reader's next use.
    bool next(std::span<const int32_t>& values);
    // Damage found (or the source failed).
    bool failed() const;
    // Every value yielded, the block sound.
    bool done() const;

private:
    friend bool nextChunksTogether(std::span<BlockReader* const> readers,
                                   std::span<std::span<const int32_t>> values, size_t* failed);
    struct State;
    std::unique_ptr<State> state_;
};

// Several readers advanced together on the calling thread, as decodeBlocksInto decodes blocks:
// every reader not yet done takes its next chunk and the chunks' symbols are decoded in turn, so
// that the processor overlaps their coders' chains. `values[i]` (values has one span per reader)
// gets reader i's values, those its own next() would give, or nothing once that reader is done.
// True while any reader gave values; false once none has any left, or when a reader is damaged
// (its failed() is then true and `failed`, when given, receives its index; the spans are then
// empty). A restore that decodes its three planes side by side on one thread calls it once per
// chunk and consumes the planes' chunk k together.
bool nextChunksTogether(std::span<BlockReader* const> readers,
                        std::span<std::span<const int32_t>> values, size_t* failed = nullptr);

// A record in a file: the masked length word L, then the block's L bytes, each masked.
inline constexpr size_t RecordLengthBytes = WordBytes;

// Masks a coded block in place for storing, or unmasks a stored one: maskByte on every byte.
void maskBlockBytes(std::span<uint8_t> bytes);
// The stored length word of a record whose block has `blockBytes` bytes (fewer than 2^32):
// maskWord of the length, little-endian.
std::array<uint8_t, RecordLengthBytes> recordLengthWord(size_t blockBytes);
// Appends the record of an already masked block (fewer than 2^32 bytes) to `file`. Throws
// std::bad_alloc when `file` cannot grow.
void appendRecord(std::vector<uint8_t>& file, std::span<const uint8_t> maskedBlock);
// The block length L that the record at `position` in `file` gives; false when its length word
// runs past the end of `file`.
bool readRecordLength(std::span<const uint8_t> file, size_t position, size_t& blockBytes);
// The record whose length word is at `position` in `file`: its masked block bytes, a view into
// `file`. False, with `maskedBlock` unchanged, when the length word or the block runs past the end
// of `file` (nothing is read outside it).
bool locateRecord(std::span<const uint8_t> file, size_t position,
                  std::span<const uint8_t>& maskedBlock);
// A stored block unmasked into a buffer of its own; false when memory runs out.
bool unmaskBlock(std::span<const uint8_t> maskedBlock, LargeBytes& block);

// The header words of a block: signed, as stored.
struct BlockHeader {
    int32_t minValue = 0;
    int32_t count = 0;
    int32_t alphabetSize = 0;
};
// The header of a stored (masked) block, read without unmasking or decoding the rest; false, with
// `header` unchanged, when the block is shorter than BlockHeaderBytes. Nothing is checked.
bool readStoredBlockHeader(std::span<const uint8_t> maskedBlock, BlockHeader& header);

} // namespace talvex

// Tests of the integer block codec: pinned blocks, chunking and contexts against a plain
// symbol-by-symbol encoder, alphabet limits, and damaged or cut blocks that must fail cleanly.
#include "coding/coding.h"
#include "streams/streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace talvex {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds blocks byte by byte, damaged ones included.
struct BlockWriter {
    Bytes bytes;

    // Lowest byte first: 0x07D1 is written as D1 07 00 00. Returning the writer lets a block be
    // built in one expression.
    BlockWriter& word(uint32_t w) {
        for (int i = 0; i < 4; ++i) {
            bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
        return *this;
    }
    // Twelve bytes: smallest value, count, alphabet size. The casts keep the bit pattern of
    // negative numbers, so -5 becomes FB FF FF FF and a count of -1 can be written for the damaged
    // blocks.
    BlockWriter& header(int32_t minValue, int32_t count, uint32_t alphabetSize) {
        return word(static_cast<uint32_t>(minValue))
            .word(static_cast<uint32_t>(count))
            .word(alphabetSize);
    }
    BlockWriter& raw(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    // A chunk with a correct base-128 prefix and `n` code bytes of `fill`.
    BlockWriter& chunk(uint32_t n, uint8_t fill) {
        // Seven bits per byte, lowest first, with the high bit set while more follow: 131073
        // becomes 81 80 08. The loop tests at its end so that a length of 0 still gets its one
        // byte.
        uint32_t v = n;
        do {
            bytes.push_back(static_cast<uint8_t>((v & 0x7F) | (v > 0x7F ? 0x80 : 0)));
            v >>= 7;
        } while (v != 0);
        bytes.insert(bytes.end(), n, fill);
        return *this;
    }
};

// The block as the plain coder API writes it, one encodeSymbol per value, with the context
// carried across chunks (or, to show that it matters, reset at each chunk).
Bytes referenceBlock(const std::vector<int32_t>& values, bool resetContextPerChunk = false) {
    // For an empty array both iterators are the end and must not be dereferenced, hence the checks
    // on the next two lines.
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    const int32_t minValue = values.empty() ? 0 : *lo;
    const uint32_t span = values.empty() ? 1 : static_cast<uint32_t>(*hi - *lo + 1);
    // Equal values span one symbol, but the alphabet has at least two; the decoder refuses an
    // alphabet of 1. Values from -5 to 3 give 9.
    const uint32_t alphabetSize = span == 1 ? 2 : span;
    BlockWriter out;
    out.header(minValue, static_cast<int32_t>(values.size()), alphabetSize);
    // One model for each context value from 0 to 31. They are set up once, before the chunk loop,
    // so what they learn in one chunk carries into the next.
    std::array<FrequencyModel, 32> models;
    for (FrequencyModel& m : models) {
        m.setAlphabetSize(alphabetSize);
    }
    SymbolCoder coder(131072);
    uint32_t context = 0;
    size_t next = 0;
    // The loop body runs at least once, so an empty array still gets a chunk: 12 header bytes, a
    // length byte and one code byte.
    do {
        const size_t n = std::min<size_t>(values.size() - next, 65536);
        if (resetContextPerChunk) {
            context = 0;
        }
        coder.startEncoder();
        for (size_t i = 0; i < n; ++i) {
            const uint32_t s = static_cast<uint32_t>(values[next + i] - minValue);
            coder.encodeSymbol(s, models[context]);
            // The low five bits of the symbol just coded choose the model for the next one, so
            // symbol 33 leads to model 1.
            context = s & 31;
        }
        coder.writeChunk(out.bytes, out.bytes.size());
        next += n;
    } while (next < values.size());
    return out.bytes;
}

// The offset just past the chunk at `at` of a valid block.
size_t chunkEnd(std::span<const uint8_t> block, size_t at) {
    // Expects a valid block, as nothing here checks against its end. The prefix bytes 81 01 give 1
    // + (1 << 7) = 129, and by then `at` stands on the first code byte.
    uint32_t n = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = block[at++];
        n |= uint32_t{b & 0x7Fu} << shift;
        if ((b & 0x80) == 0) {
            return at + n;
        }
    }
}

size_t countChunks(std::span<const uint8_t> block) {
    // The first chunk starts right after the 12-byte header. Each step jumps from one chunk to the
    // next by its length, without decoding it.
    size_t chunks = 0;
    for (size_t at = 12; at < block.size(); at = chunkEnd(block, at)) {
        ++chunks;
    }
    return chunks;
}

// Residual-like values around 0 with the occasional large one.
std::vector<int32_t> residualValues(size_t count, uint32_t seed, int32_t spread = 40) {
    // The same seed gives the same values on every run with one standard library. Another library
    // may shape the normal distribution differently, so no pinned bytes are built from these
    // values.
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, spread / 4.0);
    std::vector<int32_t> values(count);
    for (int32_t& v : values) {
        // About one value in 97 is drawn evenly from the whole range, for a spread of 40 as
        // random() % 81 - 40. The rest have a standard deviation of a quarter of the spread and
        // are clamped to it.
        v = random() % 97 == 0
                ? static_cast<int32_t>(random() % (2 * spread + 1)) - spread
                : std::clamp(static_cast<int32_t>(std::lround(noise(random))), -spread, spread);
    }
    return values;
}

// A coded block's bytes as a plain vector, to compare and to damage.
Bytes bytesOf(const CodedBlock& block) {
    return {block.data.begin(), block.data.end()};
}

// Decodes into a list pre-filled with a pattern, so that a value left unwritten shows.
bool decodeInto(std::span<const uint8_t> block, int32_t expected, IntList& list) {
    // The 777 old entries also show whether a decode sets the list's length itself and whether a
    // failed one empties it.
    list.values.assign(777, 0x5A5A5A5A);
    return decodeBlock(block, expected, list);
}

TEST(BlockCodec, EncodeMatchesPinnedBlocks) {
    struct Case {
        std::vector<int32_t> values;
        Bytes block;
    };
    // Worked out apart from this code from the block and chunk layout.
    const Case cases[] = {
        {{}, {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x01}},
        {{7, 7, 7}, {7, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 0x01, 0x01}},
        {{-5, 0, 3, 0, -5, 1},
         {0xFB, 0xFF, 0xFF, 0xFF, 6, 0, 0, 0, 9, 0, 0, 0, 0x03, 0x12, 0xCD, 0x95}},
        {{1000, -1000, 0, 1, 2, 3},
         {0x18, 0xFC, 0xFF, 0xFF, 6,    0,    0,    0,    0xD1, 0x07, 0,
          0,    0x09, 0xFF, 0xDD, 0x82, 0x38, 0xBB, 0xC2, 0xD6, 0x45, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values.size());
        // The last case traced: the smallest value -1000 is stored as 18 FC FF FF, the count is 6,
        // and the span 1000 + 1000 + 1 = 2001 is D1 07 00 00. A length byte of 9 and nine code
        // bytes follow.
        EXPECT_EQ(bytesOf(encodeBlock(c.values)), c.block);
        IntList list;
        ASSERT_TRUE(decodeInto(c.block, static_cast<int32_t>(c.values.size()), list));
        EXPECT_EQ(list.values, c.values);
    }
}

TEST(BlockCodec, RoundTripMatchesSymbolByReferenceCoder) {
    struct Case {
        size_t count;
        size_t chunks;
    };
    // The counts sit on both sides of the 65536 values that a chunk holds: 65537 opens a second
    // chunk for a single value, and 200000 is three full chunks and 3392 values more.
    const Case cases[] = {{0, 1},     {1, 1},      {65535, 1}, {65536, 1},
                          {65537, 2}, {131072, 2}, {200000, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        const std::vector<int32_t> values = residualValues(c.count, static_cast<uint32_t>(c.count));
        const CodedBlock block = encodeBlock(values);
        ASSERT_EQ(bytesOf(block), referenceBlock(values));
        EXPECT_EQ(countChunks(block.data), c.chunks);
        IntList list;
        ASSERT_TRUE(decodeInto(block.data, static_cast<int32_t>(c.count), list));
        EXPECT_EQ(list.values, values);
    }
}

TEST(BlockCodec, ContextRunsOnAcrossChunkBoundary) {
    std::vector<int32_t> values = residualValues(65537, 8);
    values[65535] = 7 - 40; // the last symbol of chunk 1 is 7: model 7 codes the next one
    // Fixes the smallest value at -40. Without it the random values might start higher, and -33
    // would no longer be symbol 7.
    values[0] = -40;
    const CodedBlock block = encodeBlock(values);
    EXPECT_EQ(bytesOf(block), referenceBlock(values));
    // With a reset, model 0 would code the first value of chunk 2 instead of model 7. The
    // differing bytes show that the comparison above can tell the two apart.
    EXPECT_NE(bytesOf(block), referenceBlock(values, true));
}

TEST(BlockCodec, MinValueMinusFiveShiftsSymbolsAndContexts) {
    // -5 → symbol 0 (model 0), 0 → symbol 5 (model 0), 7 → symbol 12 (model 5, chosen by the
    // symbol of 0, not by the value).
    const std::vector<int32_t> values{-5, 0, 7, 7};
    std::array<FrequencyModel, 32> models;
    for (FrequencyModel& m : models) {
        m.setAlphabetSize(13);
    }
    SymbolCoder coder(131072);
    BlockWriter expected;
    // The alphabet runs from -5 to 7, so it has 7 + 5 + 1 = 13 symbols.
    expected.header(-5, 4, 13);
    coder.startEncoder();
    coder.encodeSymbol(0, models[0]);
    coder.encodeSymbol(5, models[0]);
    coder.encodeSymbol(12, models[5]);
    // The second 7 is symbol 12 again, but now follows a symbol 12, so model 12 codes it.
    coder.encodeSymbol(12, models[12]);
    coder.writeChunk(expected.bytes, expected.bytes.size());
    EXPECT_EQ(bytesOf(encodeBlock(values)), expected.bytes);
}

TEST(BlockCodec, AllEqualValuesUseTwoSymbols) {
    // Every symbol is 0 here, and the value itself lives only in the header. The two int32 limits
    // show that it survives there at either extreme.
    for (int32_t v :
         {0, -123456, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()}) {
        SCOPED_TRACE(v);
        const std::vector<int32_t> values(1000, v);
        const CodedBlock block = encodeBlock(values);
        EXPECT_EQ(Bytes(block.data.begin(), block.data.begin() + 12),
                  BlockWriter().header(v, 1000, 2).bytes);
        IntList list;
        ASSERT_TRUE(decodeInto(block.data, 1000, list));
        EXPECT_EQ(list.values, values);
    }
}

TEST(BlockCodec, SpanOf2048AcceptedWiderEndsProcess) {
    std::mt19937 random(4);
    std::vector<int32_t> values(300000);
    for (int32_t& v : values) {
        v = static_cast<int32_t>(random() % 2048) - 1000;
    }
    // Both ends are put in by hand, so the span is exactly 1047 + 1000 + 1 = 2048 and does not
    // depend on the random draw.
    values[0] = -1000;
    values[1] = 1047;
    // Eleven bits per value: the block grows past its first capacity of a byte per value.
    const CodedBlock block = encodeBlock(values);
    EXPECT_GT(block.data.size(), values.size());
    IntList list;
    // An expected count of -1 accepts the count in the header; other values in these tests must
    // match it.
    ASSERT_TRUE(decodeInto(block.data, -1, list));
    EXPECT_EQ(list.values, values);

    const std::string message =
        "\n\n -> Arithmetic coding error: invalid number of data symbols\n Execution terminated!\n";
    // 0 and 2048 span 2049 symbols, one too many. The encoder ends the process with code 1 instead
    // of returning an error, so the call has to run in a death test's child process.
    EXPECT_EXIT(encodeBlock(std::vector<int32_t>{0, 2048}), testing::ExitedWithCode(1),
                testing::Eq(message));
    // A span past 2^31 must not wrap into a small alphabet.
    EXPECT_EXIT(encodeBlock(std::vector<int32_t>{std::numeric_limits<int32_t>::min(),
                                                 std::numeric_limits<int32_t>::max()}),
                testing::ExitedWithCode(1), testing::Eq(message));
}

TEST(BlockCodec, EncodeFromChunksMatchesWholeArray) {
    const std::vector<int32_t> values = residualValues(140000, 12);
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    std::vector<size_t> firsts;
    const CodedBlock block = encodeBlockFrom(
        static_cast<int32_t>(values.size()), *lo, *hi, [&](size_t first, std::span<int32_t> chunk) {
            // Recording each start shows that chunks are asked for once and in order; 140000
            // values are two full chunks and a rest of 8928.
            firsts.push_back(first);
            std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(first), chunk.size(),
                        chunk.begin());
        });
    EXPECT_EQ(block.data, encodeBlock(values).data);
    EXPECT_EQ(firsts, (std::vector<size_t>{0, 65536, 131072}));

    std::vector<int32_t> taken(values.size(), 0x5A5A5A5A);
    EXPECT_TRUE(decodeBlockInto(block.data, static_cast<int32_t>(values.size()),
                                [&](size_t first, std::span<const int32_t> chunk) {
                                    std::copy(chunk.begin(), chunk.end(),
                                              taken.begin() + static_cast<std::ptrdiff_t>(first));
                                    return true;
                                }));
    EXPECT_EQ(taken, values);
    // A taker that returns false makes the whole decode fail, even though the block itself is
    // sound.
    EXPECT_FALSE(decodeBlockInto(block.data, static_cast<int32_t>(values.size()),
                                 [](size_t, std::span<const int32_t>) { return false; }));
}

TEST(BlockCodec, ShortValuesGiveTheWholeArraysBytes) {
    // Lengths around the eight-value groups and the chunk boundary; one block whose smallest
    // value sits last, so that the range is checked to the very end.
    for (const size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{9}, size_t{65536 + 13}}) {
        SCOPED_TRACE(count);
        const std::vector<int32_t> values = residualValues(count, 21);
        // The residuals stay within -40 to 40, so narrowing them to 16 bits loses nothing.
        const std::vector<int16_t> shortValues(values.begin(), values.end());
        // The 16-bit form is told its range by the caller. For the empty array 0 and 0 must give
        // the same header as the 32-bit form finds for itself.
        int32_t lo = 0;
        int32_t hi = 0;
        if (!values.empty()) {
            lo = *std::min_element(values.begin(), values.end());
            hi = *std::max_element(values.begin(), values.end());
        }
        EXPECT_EQ(encodeBlock(shortValues, lo, hi).data, encodeBlock(values).data);
    }
    // Ten values are one group of eight and a tail of two, which puts -510 in the tail.
    const std::vector<int16_t> lowLast{-3, 5, 1, 2, 0, 4, 4, 4, 4, -510};
    EXPECT_EQ(encodeBlock(lowLast, -510, 5).data,
              encodeBlock(std::vector<int32_t>(lowLast.begin(), lowLast.end())).data);
}

// Values made only when the coder asks for them, chunk by chunk, give the same bytes; a maker
// that runs out of memory gives an empty block.
TEST(BlockCodec, ShortValuesMadeWhileCodingGiveTheSameBytes) {
    const size_t count = 2 * 65536 + 5;
    const std::vector<int32_t> values = residualValues(count, 4);
    const int32_t lo = *std::min_element(values.begin(), values.end());
    const int32_t hi = *std::max_element(values.begin(), values.end());
    // Starts as zeros, which lie within the declared range. Coding a chunk before it has been made
    // would therefore raise no error, only give different bytes.
    std::vector<int16_t> made(count, 0);
    std::vector<std::pair<size_t, size_t>> asked;
    const CodedBlock block = encodeBlock(made, lo, hi, [&](size_t first, size_t n) {
        asked.emplace_back(first, n);
        std::copy_n(values.begin() + static_cast<ptrdiff_t>(first), n,
                    made.begin() + static_cast<ptrdiff_t>(first));
    });
    EXPECT_EQ(block.data, encodeBlock(values).data);
    const std::vector<std::pair<size_t, size_t>> chunks{{0, 65536}, {65536, 65536}, {131072, 5}};
    EXPECT_EQ(asked, chunks);
    // The maker fails at the second chunk, when the first has already been asked for. The result
    // must be empty, not a block holding half the values.
    EXPECT_TRUE(encodeBlock(made, lo, hi, [](size_t first, size_t) {
                    if (first > 0) {
                        throw std::bad_alloc();
                    }
                }).data.empty());
}

TEST(BlockCodec, EncodeFromValueOutsideDeclaredRangeEndsProcess) {
    const std::string message("\n\n -> Arithmetic coding error: invalid number of data "
                              "symbols\n Execution terminated!\n");
    auto outside = [] {
        // The range 0 to 5 allows six symbols, and every value is 6, just one past the last.
        encodeBlockFrom(10, 0, 5, [](size_t, std::span<int32_t> chunk) {
            std::fill(chunk.begin(), chunk.end(), 6);
        });
    };
    EXPECT_EXIT(outside(), testing::ExitedWithCode(1), testing::Eq(message));
    // The 16-bit form: a value above the range in the vector part, one below it in the tail.
    std::vector<int16_t> shortValues(20, 2);
    // Twenty values are two groups of eight and a tail of four: index 3 lies in the first group
    // and index 19 in the tail. The first bad value is put back to 2 so that the second check
    // meets only the other.
    shortValues[3] = 6;
    EXPECT_EXIT(encodeBlock(shortValues, 0, 5), testing::ExitedWithCode(1), testing::Eq(message));
    shortValues[3] = 2;
    shortValues[19] = -1;
    EXPECT_EXIT(encodeBlock(shortValues, 0, 5), testing::ExitedWithCode(1), testing::Eq(message));
}

TEST(BlockCodec, BytesAfterBlockNeverChangeDecoding) {
    const std::vector<int32_t> values = residualValues(70000, 2);
    Bytes block = bytesOf(encodeBlock(values));
    // 70000 values make two chunks. If the decoder looked for a third, these bytes would read as a
    // length of 0, a long prefix or a prefix with nothing in its low bits.
    for (uint8_t fill : {0x00, 0xFF, 0x80}) {
        Bytes extended = block;
        extended.insert(extended.end(), 100, fill);
        IntList list;
        ASSERT_TRUE(decodeInto(extended, 70000, list));
        EXPECT_EQ(list.values, values);
    }
}

// The smallest chunk is one length byte and one code byte, after a 12-byte header. 65537 values
// need two chunks, so 12 + 2 * 2 = 16, and the largest count needs 32768.
TEST(BlockCodec, MinimumBlockBytesCountsChunks) {
    EXPECT_EQ(minimumBlockBytes(0), 14);
    EXPECT_EQ(minimumBlockBytes(1), 14);
    EXPECT_EQ(minimumBlockBytes(65536), 14);
    EXPECT_EQ(minimumBlockBytes(65537), 16);
    EXPECT_EQ(minimumBlockBytes(0x7FFFFFFF), 12 + 2 * 32768);
}

TEST(BlockCodec, DecodeDamagedBlockFails) {
    struct Case {
        const char* what;
        Bytes block;
        int32_t expected;
    };
    // Each block breaks one rule and is otherwise well formed, so that the check meant is the one
    // reached. With its second chunk missing, the last block still has 18 bytes, more than the 16
    // that 65537 values need at least, so it gets past the size check and fails at the zero
    // length.
    const Case cases[] = {
        {"header cut short", BlockWriter().word(0).word(0).raw({2, 0, 0}).bytes, -1},
        {"negative count", BlockWriter().header(0, -1, 2).chunk(1, 1).bytes, -1},
        {"count other than expected", BlockWriter().header(0, 3, 2).chunk(1, 1).bytes, 4},
        {"alphabet of 0", BlockWriter().header(0, 1, 0).chunk(1, 1).bytes, -1},
        {"alphabet of 1", BlockWriter().header(0, 1, 1).chunk(1, 1).bytes, -1},
        {"alphabet of 2049", BlockWriter().header(0, 1, 2049).chunk(1, 1).bytes, -1},
        {"alphabet of 2^32 - 1", BlockWriter().header(0, 1, 0xFFFFFFFF).chunk(1, 1).bytes, -1},
        {"count the bytes cannot hold", BlockWriter().header(0, 0x7FFFFFFF, 2).chunk(24, 0).bytes,
         -1},
        {"prefix of five bytes",
         BlockWriter().header(0, 1, 2).raw({0x81, 0x80, 0x80, 0x80, 0x00, 1}).bytes, -1},
        {"chunk length 0", BlockWriter().header(0, 1, 2).raw({0x00, 1, 1, 1}).bytes, -1},
        {"chunk longer than the code buffer", BlockWriter().header(0, 1, 2).chunk(131073, 7).bytes,
         -1},
        {"chunk past the block", BlockWriter().header(0, 1, 2).raw({0x05, 1, 2}).bytes, -1},
        {"second chunk missing", BlockWriter().header(0, 65537, 2).chunk(3, 9).raw({0, 0}).bytes,
         -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IntList list;
        EXPECT_FALSE(decodeInto(c.block, c.expected, list));
        // A failed decode leaves an empty list, neither the old pattern nor the values decoded
        // before the fault.
        EXPECT_TRUE(list.values.empty());
    }
}

TEST(BlockCodec, DecodeCutBlockNeverCrashes) {
    // Cut at every length: a one-chunk block entirely, a two-chunk block around its chunk
    // boundary and its end (and sparsely elsewhere).
    const Bytes small = bytesOf(encodeBlock(residualValues(500, 6)));
    // The full length is left out, so every prefix tried is missing at least one byte and has to
    // fail.
    for (size_t length = 0; length < small.size(); ++length) {
        IntList list;
        EXPECT_FALSE(decodeBlock(std::span(small).first(length), 500, list)) << length;
    }
    // 65600 values are one full chunk and 64 more. The spread of 3 keeps the block small enough to
    // cut in many places.
    const Bytes two = bytesOf(encodeBlock(residualValues(65600, 7, 3)));
    const size_t boundary = chunkEnd(two, 12);
    for (size_t length = 0; length < two.size(); ++length) {
        // The 40 is added on the left because the sizes are unsigned: `length - 40` would wrap
        // around for short lengths. Lengths away from the header, the boundary and the end are
        // tried only at multiples of 997.
        const bool near = length < 16 || (length + 40 > boundary && length < boundary + 40) ||
                          length + 40 > two.size();
        if (!near && length % 997 != 0) {
            continue;
        }
        IntList list;
        EXPECT_FALSE(decodeBlock(std::span(two).first(length), 65600, list)) << length;
    }
}

// Values taken chunk by chunk, into a list pre-filled with a pattern.
struct Collected {
    std::vector<int32_t> values;
    // The returned function holds `this`, so the object must outlive it and stay where it is.
    BlockTake take() {
        return [this](size_t first, std::span<const int32_t> chunk) {
            // Growing with the pattern makes a skipped chunk visible: its places keep 0x5A5A5A5A
            // when a later chunk arrives first.
            if (values.size() < first + chunk.size()) {
                values.resize(first + chunk.size(), 0x5A5A5A5A);
            }
            std::copy(chunk.begin(), chunk.end(), values.begin() + static_cast<long>(first));
            return true;
        };
    }
};

// Blocks of different lengths and alphabets (2, about 80 and 2,048 symbols, and an empty one),
// decoded together, give exactly the values of each block alone.
TEST(BlockCodec, BlocksDecodedTogetherMatchBlocksAlone) {
    std::vector<std::vector<int32_t>> arrays = {residualValues(150000, 1),
                                                std::vector<int32_t>(70000, 3),
                                                residualValues(65536, 2, 1023),
                                                {}};
    std::vector<CodedBlock> blocks;
    // Sized before any `take()` is called, because growing the vector later would move the objects
    // that those functions point to.
    std::vector<Collected> collected(arrays.size());
    std::vector<BlockInput> inputs;
    for (size_t b = 0; b < arrays.size(); ++b) {
        blocks.push_back(encodeBlock(arrays[b]));
    }
    // A second loop, so that `blocks` has stopped growing before the inputs refer to its elements.
    // The four arrays need 3, 2, 1 and 1 chunks, so the blocks finish at different times.
    for (size_t b = 0; b < arrays.size(); ++b) {
        inputs.push_back(
            {blocks[b].data, static_cast<int32_t>(arrays[b].size()), collected[b].take()});
    }
    ASSERT_TRUE(decodeBlocksInto(inputs));
    for (size_t b = 0; b < arrays.size(); ++b) {
        EXPECT_EQ(collected[b].values, arrays[b]) << b;
    }
}

// A damaged block among sound ones: cut short or with a flipped byte, decoded together with two
// sound blocks, it fails exactly when it fails alone, and otherwise gives what it gives alone.
TEST(BlockCodec, DamagedBlockAmongOthersBehavesAsAlone) {
    const Bytes first = bytesOf(encodeBlock(residualValues(131072, 3)));
    const Bytes second = bytesOf(encodeBlock(residualValues(100000, 4, 300)));
    const Bytes sound = bytesOf(encodeBlock(residualValues(140000, 5, 8)));
    std::mt19937 random(9);
    for (int trial = 0; trial < 60; ++trial) {
        Bytes damaged = sound;
        // Every third trial cuts the block to a random shorter length. The others flip one bit at
        // offset 12 or later, which leaves the header whole.
        if (trial % 3 == 0) {
            damaged.resize(random() % damaged.size());
        } else {
            damaged[12 + random() % (damaged.size() - 12)] ^=
                static_cast<uint8_t>(1u << (random() % 8));
        }
        Collected alone;
        // The block decoded alone sets what to expect, since a flipped bit may still decode, only
        // to other values.
        const bool aloneDecodes = decodeBlockInto(damaged, 140000, alone.take());
        Collected a;
        Collected b;
        Collected c;
        const BlockInput inputs[] = {
            {first, 131072, a.take()}, {damaged, 140000, c.take()}, {second, 100000, b.take()}};
        // One result covers all three blocks. The other two are sound, so it has to equal the
        // damaged block's own.
        const bool decodes = decodeBlocksInto(inputs);
        EXPECT_EQ(decodes, aloneDecodes) << trial;
        if (decodes) {
            EXPECT_EQ(c.values, alone.values) << trial;
        }
    }
}

TEST(BlockCodec, DecodeGarbageNeverCrashes) {
    std::mt19937 random(9);
    for (uint32_t alphabet : {2u, 16u, 17u, 2048u}) {
        for (int32_t count : {1, 65536, 131072}) {
            BlockWriter writer;
            writer.header(-3, count, alphabet);
            for (int i = 0; i < 2; ++i) {
                // Lengths from 1 to 131072 stay within the code buffer, so the chunk is not
                // refused for its length alone.
                const uint32_t n = 1 + random() % 131072;
                writer.chunk(n, 0);
                // Overwrites only the n code bytes just added. The prefix before them stays
                // correct, which lets the random bytes reach the symbol decoder.
                std::generate(writer.bytes.end() - n, writer.bytes.end(),
                              [&] { return static_cast<uint8_t>(random()); });
            }
            IntList list;
            // Random bytes may decode or fail, and both are accepted; a decode that succeeds must
            // deliver the full count.
            if (decodeBlock(writer.bytes, count, list)) {
                EXPECT_EQ(list.count(), count);
            }
        }
    }
}

} // namespace
} // namespace talvex

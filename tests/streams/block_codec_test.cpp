// Tests of the integer block codec: pinned blocks, chunking and contexts against a plain
// symbol-by-symbol encoder, alphabet limits, and damaged or cut blocks that must fail cleanly;
// the push encoder and the piecewise reader against the whole-array forms.
#include "bitmap/bitmap.h"
#include "coding/coding.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <functional>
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

// ---------------------------------------------------------------------------------------------
// The push encoder and the piecewise reader
// ---------------------------------------------------------------------------------------------

// Values in 16 bits with their range, as the engine makes them, and the same in 32 bits.
struct ShortArray {
    std::string name;
    std::vector<int16_t> values;
    int32_t lowest = 0;
    int32_t highest = 0;

    std::vector<int32_t> wide() const { return {values.begin(), values.end()}; }
};

ShortArray shortArray(std::string name, const std::vector<int32_t>& values) {
    ShortArray a{std::move(name), {values.begin(), values.end()}, 0, 0};
    if (!values.empty()) {
        a.lowest = *std::min_element(values.begin(), values.end());
        a.highest = *std::max_element(values.begin(), values.end());
    }
    return a;
}

// The photograph's three residual planes at depths 0 and 3, as the engine derives them: six
// chunks each, with a row width (768) that is no divisor of a chunk.
const std::vector<ShortArray>& photographPlanes() {
    static const std::vector<ShortArray> planes = [] {
        std::vector<ShortArray> out;
        const std::string path = std::string(TALVEX_PHOTO_BMP_DIR) + "/kodim23.bmp";
        Raster raster;
        if (!readBmp(path.c_str(), raster)) {
            return out;
        }
        const size_t count = static_cast<size_t>(raster.width) * raster.height;
        for (const int32_t depth : {0, 3}) {
            std::array<std::vector<int16_t>, HighPlanes> residuals;
            HighPlaneSpans spans;
            for (int k = 0; k < HighPlanes; ++k) {
                residuals[k].resize(count);
                spans[k] = residuals[k];
            }
            std::array<ValueRange, HighPlanes> ranges;
            deriveResidualRows(raster, depth, 0, raster.height, spans, ranges);
            for (int k = 0; k < HighPlanes; ++k) {
                out.push_back({"kodim23 d" + std::to_string(depth) + " plane " + std::to_string(k),
                               std::move(residuals[k]), ranges[k].lowest, ranges[k].highest});
            }
        }
        return out;
    }();
    return planes;
}

// Random residuals around the chunk sizes, an empty array, a constant one, the widest alphabet,
// and the photograph's planes.
std::vector<ShortArray> pushArrays() {
    std::vector<ShortArray> arrays;
    for (const size_t count : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{65537},
                               size_t{2 * 65536}, size_t{200000}}) {
        arrays.push_back(shortArray("random " + std::to_string(count),
                                    residualValues(count, static_cast<uint32_t>(count) + 3)));
    }
    arrays.push_back(shortArray("constant", std::vector<int32_t>(70000, -7)));
    arrays.push_back(shortArray("2,048 symbols", residualValues(140000, 5, 1023)));
    const std::vector<ShortArray>& photo = photographPlanes();
    EXPECT_FALSE(photo.empty()) << "photograph kodim23.bmp not found in " << TALVEX_PHOTO_BMP_DIR;
    arrays.insert(arrays.end(), photo.begin(), photo.end());
    return arrays;
}

// How an array is cut into add() calls: the size of piece i.
struct Splitting {
    const char* name;
    std::function<size_t(size_t i)> size;
};

const Splitting splittings[] = {
    {"one value", [](size_t) { return size_t{1}; }},
    {"seven values", [](size_t) { return size_t{7}; }},
    {"4,099 values", [](size_t) { return size_t{4099}; }},
    {"a row of 768", [](size_t) { return size_t{768}; }},
    {"exactly a chunk", [](size_t) { return size_t{65536}; }},
    {"a chunk less one, then one", [](size_t i) { return i % 2 == 0 ? size_t{65535} : 1; }},
    {"one, then a chunk", [](size_t i) { return i == 0 ? size_t{1} : 65536; }},
    {"empty pieces between", [](size_t i) { return i % 2 == 0 ? size_t{0} : 30001; }},
    {"all at once", [](size_t) { return std::numeric_limits<size_t>::max(); }},
};

void addInPieces(BlockEncoder& encoder, std::span<const int16_t> values, const Splitting& split) {
    for (size_t i = 0, at = 0; at < values.size() || i == 0; ++i) {
        const size_t n = std::min(split.size(i), values.size() - at);
        encoder.add(values.subspan(at, n));
        at += n;
    }
}

// The pieces a sink was handed, and how many of them came before finish().
struct SinkPieces {
    std::vector<Bytes> pieces;
    size_t beforeFinish = 0;

    BlockSink sink() {
        return [this](std::span<uint8_t> bytes) {
            pieces.emplace_back(bytes.begin(), bytes.end());
            maskBlockBytes(bytes); // the encoder's bytes are the sink's to change
            return true;
        };
    }
    Bytes joined() const {
        Bytes all;
        for (const Bytes& p : pieces) {
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }
};

// Both forms, for every array and every splitting: the bytes of encodeBlock on the whole array.
// With a sink, the block comes as the header with the first chunk, then one chunk per piece,
// each handed out as soon as its last value is added (an empty block's in finish()).
TEST(BlockEncoder, PushedPiecesGiveTheWholeArraysBytes) {
    for (const ShortArray& array : pushArrays()) {
        SCOPED_TRACE(array.name);
        const Bytes expected = bytesOf(encodeBlock(array.wide()));
        const auto count = static_cast<int32_t>(array.values.size());
        const size_t chunks = countChunks(expected);
        for (const Splitting& split : splittings) {
            SCOPED_TRACE(split.name);
            BlockEncoder held(count, array.lowest, array.highest);
            addInPieces(held, array.values, split);
            const CodedBlock block = held.finish();
            EXPECT_EQ(bytesOf(block), expected);
            EXPECT_EQ(held.length(), expected.size());

            SinkPieces out;
            BlockEncoder streamed(count, array.lowest, array.highest, out.sink());
            addInPieces(streamed, array.values, split);
            out.beforeFinish = out.pieces.size();
            EXPECT_EQ(streamed.length(),
                      BlockHeaderBytes * (out.beforeFinish == 0) + out.joined().size());
            EXPECT_TRUE(streamed.finish().data.empty());
            EXPECT_FALSE(streamed.refused());
            EXPECT_EQ(out.joined(), expected);
            EXPECT_EQ(streamed.length(), expected.size());
            ASSERT_EQ(out.pieces.size(), chunks);
            EXPECT_EQ(out.beforeFinish, array.values.empty() ? 0 : chunks);
            EXPECT_EQ(out.pieces[0].size(), chunkEnd(expected, 12));
        }
    }
}

// A sink that refuses a piece gets nothing after it, and the rest of the values are taken in
// without coding.
TEST(BlockEncoder, RefusedPieceEndsTheBlock) {
    const ShortArray array = shortArray("random", residualValues(5 * 65536 + 9, 17));
    for (const size_t refusedPiece : {size_t{0}, size_t{2}, size_t{5}}) {
        SCOPED_TRACE(refusedPiece);
        size_t calls = 0;
        BlockEncoder encoder(static_cast<int32_t>(array.values.size()), array.lowest, array.highest,
                             [&](std::span<uint8_t>) { return calls++ != refusedPiece; });
        addInPieces(encoder, array.values, splittings[3]);
        EXPECT_TRUE(encoder.refused());
        EXPECT_TRUE(encoder.finish().data.empty());
        EXPECT_EQ(calls, refusedPiece + 1);
    }
}

TEST(BlockEncoder, MisuseEndsProcess) {
    const auto ended = [](const char* what) {
        return testing::Eq(std::string("\n\n -> Arithmetic coding error: ") + what +
                           "\n Execution terminated!\n");
    };
    const std::vector<int16_t> five{1, 2, 3, 4, 5};
    const auto tooMany = [&] {
        BlockEncoder encoder(4, 0, 5);
        encoder.add(std::span(five).first(2));
        encoder.add(std::span(five).subspan(2));
    };
    const auto tooFew = [&] {
        BlockEncoder encoder(6, 0, 5);
        encoder.add(five);
        encoder.finish();
    };
    const auto addAfterFinish = [&] {
        BlockEncoder encoder(5, 0, 5);
        encoder.add(five);
        encoder.finish();
        encoder.add({});
    };
    const auto finishTwice = [&] {
        BlockEncoder encoder(0, 0, 0);
        encoder.finish();
        encoder.finish();
    };
    const auto aboveRange = [&] {
        BlockEncoder encoder(5, 0, 4); // found as the short last chunk is coded
        encoder.add(five);
        encoder.finish();
    };
    const auto belowRange = [] {
        std::vector<int16_t> chunk(65536, 3);
        chunk[65535] = 2;
        BlockEncoder encoder(65536, 3, 9);
        encoder.add(chunk);
    };
    EXPECT_EXIT(tooMany(), testing::ExitedWithCode(1), ended("invalid number of data values"));
    EXPECT_EXIT(tooFew(), testing::ExitedWithCode(1), ended("invalid number of data values"));
    EXPECT_EXIT(addAfterFinish(), testing::ExitedWithCode(1),
                ended("invalid number of data values"));
    EXPECT_EXIT(finishTwice(), testing::ExitedWithCode(1), ended("invalid number of data values"));
    EXPECT_EXIT(BlockEncoder(-1, 0, 0), testing::ExitedWithCode(1),
                ended("invalid number of data values"));
    EXPECT_EXIT(BlockEncoder(3, 0, 2048), testing::ExitedWithCode(1),
                ended("invalid number of data symbols"));
    EXPECT_EXIT(aboveRange(), testing::ExitedWithCode(1), ended("invalid number of data symbols"));
    EXPECT_EXIT(belowRange(), testing::ExitedWithCode(1), ended("invalid number of data symbols"));
}

// A stored block read as from a file whose bytes arrive in pieces of `feed` bytes: each request of
// the reader is served by as many pieces as it spans. The reader is told the block has `limit`
// bytes, the block and `trailing` bytes after it; the file goes on past them with the next
// record's bytes, which it serves too, but marks as read past the block.
struct StoredSource {
    Bytes stored; // masked
    size_t feed = 1;
    size_t limit = 0;
    size_t position = 0;
    size_t largestRequest = 0;
    size_t failAt = std::numeric_limits<size_t>::max();
    bool readPast = false;

    StoredSource(std::span<const uint8_t> block, size_t feedBytes, size_t trailing = 0)
        : stored(block.begin(), block.end()), feed(feedBytes), limit(block.size() + trailing) {
        stored.resize(limit, 0); // bytes after the block within its length
        maskBlockBytes(stored);
        stored.resize(limit + 64, 0x55); // the next record
    }
    BlockSource source() {
        return [this](std::span<uint8_t> into) {
            largestRequest = std::max(largestRequest, into.size());
            if (into.size() > stored.size() - position || position + into.size() > failAt) {
                return false;
            }
            readPast = readPast || position + into.size() > limit;
            for (size_t done = 0; done < into.size();) {
                const size_t n = std::min(feed - position % feed, into.size() - done);
                std::copy_n(stored.begin() + static_cast<ptrdiff_t>(position), n,
                            into.begin() + static_cast<ptrdiff_t>(done));
                position += n;
                done += n;
            }
            return true;
        };
    }
};

// What decodeBlockInto hands out for a block, and whether it decodes.
struct Decoded {
    bool ok = false;
    std::vector<int32_t> values;
};

Decoded decodeWhole(std::span<const uint8_t> block, int32_t expected) {
    Collected out;
    Decoded d;
    d.ok = decodeBlockInto(block, expected, out.take());
    d.values = std::move(out.values);
    return d;
}

// The reader's values, chunk by chunk; `chunkSizes` gets each chunk's count.
Decoded readPiecewise(BlockReader& reader, std::vector<size_t>* chunkSizes = nullptr) {
    Decoded d;
    std::span<const int32_t> values;
    while (reader.next(values)) {
        d.values.insert(d.values.end(), values.begin(), values.end());
        if (chunkSizes != nullptr) {
            chunkSizes->push_back(values.size());
        }
    }
    EXPECT_NE(reader.done(), reader.failed());
    EXPECT_FALSE(reader.next(values)); // and stays so
    d.ok = reader.done();
    return d;
}

// For every array and every feed: decodeBlockInto's values, in chunks of 65,536, with no request
// past the block or longer than a chunk can be, and no byte asked for twice. Bytes after the
// block, within the length the reader is given, change nothing.
TEST(BlockReader, PiecewiseReadGivesTheValuesOfTheWholeBlock) {
    for (const ShortArray& array : pushArrays()) {
        SCOPED_TRACE(array.name);
        const std::vector<int32_t> values = array.wide();
        const Bytes block = bytesOf(encodeBlock(values));
        ASSERT_TRUE(decodeWhole(block, -1).ok);
        for (const size_t feed :
             {size_t{1}, size_t{7}, size_t{4099}, size_t{65536}, block.size()}) {
            for (const size_t trailing : {size_t{0}, size_t{5}}) {
                SCOPED_TRACE(std::to_string(feed) + " a piece, " + std::to_string(trailing) +
                             " trailing");
                StoredSource stored(block, feed, trailing);
                BlockReader reader(stored.source(), block.size() + trailing,
                                   static_cast<int32_t>(values.size()));
                std::vector<size_t> chunkSizes;
                const Decoded read = readPiecewise(reader, &chunkSizes);
                ASSERT_TRUE(read.ok);
                EXPECT_EQ(read.values, values);
                EXPECT_EQ(stored.position, block.size()); // the block's bytes, each once
                EXPECT_LE(stored.largestRequest, size_t{131072});
                for (size_t c = 0; c < chunkSizes.size(); ++c) {
                    EXPECT_EQ(chunkSizes[c], std::min<size_t>(65536, values.size() - 65536 * c));
                }
            }
        }
    }
}

// Every damage decodeBlock refuses, the reader refuses; what it accepts, the reader decodes to
// the same values. Hand-made damage, every cut and every single-bit flip of a small block, and
// cuts and flips of a two-chunk block around its chunk boundary; a source that fails midway.
TEST(BlockReader, RefusesWhatDecodeBlockRefuses) {
    const auto expectAlike = [](std::span<const uint8_t> block, int32_t expected) {
        const Decoded whole = decodeWhole(block, expected);
        StoredSource stored(block, 3);
        BlockReader reader(stored.source(), block.size(), expected);
        const Decoded read = readPiecewise(reader);
        EXPECT_EQ(read.ok, whole.ok);
        EXPECT_FALSE(stored.readPast);
        if (read.ok && whole.ok) {
            EXPECT_EQ(read.values, whole.values);
        }
        return whole.ok;
    };
    const Bytes refused[] = {
        BlockWriter().word(0).word(0).raw({2, 0, 0}).bytes,
        BlockWriter().header(0, -1, 2).chunk(1, 1).bytes,
        BlockWriter().header(0, 1, 1).chunk(1, 1).bytes,
        BlockWriter().header(0, 1, 2049).chunk(1, 1).bytes,
        BlockWriter().header(0, 0x7FFFFFFF, 2).chunk(24, 0).bytes,
        BlockWriter().header(0, 1, 2).raw({0x81, 0x80, 0x80, 0x80, 0x00, 1}).bytes,
        BlockWriter().header(0, 1, 2).raw({0x00, 1, 1, 1}).bytes,
        BlockWriter().header(0, 1, 2).chunk(131073, 7).bytes,
        BlockWriter().header(0, 1, 2).raw({0x05, 1, 2}).bytes,
        BlockWriter().header(0, 65537, 2).chunk(3, 9).raw({0, 0}).bytes,
    };
    for (const Bytes& block : refused) {
        EXPECT_FALSE(expectAlike(block, -1)) << testing::PrintToString(
            Bytes(block.begin(),
                  block.begin() + static_cast<ptrdiff_t>(std::min<size_t>(20, block.size()))));
    }
    EXPECT_FALSE(expectAlike(BlockWriter().header(0, 3, 2).chunk(1, 1).bytes, 4));

    const Bytes small = bytesOf(encodeBlock(residualValues(500, 6)));
    size_t refusals = 0;
    for (size_t length = 0; length < small.size(); ++length) {
        EXPECT_FALSE(expectAlike(std::span(small).first(length), 500)) << length;
    }
    for (size_t at = 0; at < small.size(); ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes flipped = small;
            flipped[at] ^= static_cast<uint8_t>(1u << bit);
            refusals += expectAlike(flipped, 500) ? 0 : 1;
        }
    }
    EXPECT_GE(refusals, 32u); // every flip of the count at least

    const Bytes two = bytesOf(encodeBlock(residualValues(65600, 7, 3)));
    const size_t boundary = chunkEnd(two, 12);
    for (size_t at = boundary - 8; at < boundary + 8; ++at) {
        EXPECT_FALSE(expectAlike(std::span(two).first(at), 65600)) << at;
        Bytes flipped = two;
        flipped[at] ^= 0x80;
        expectAlike(flipped, 65600);
    }

    StoredSource stored(two, 1);
    stored.failAt = boundary + 2;
    BlockReader reader(stored.source(), two.size(), 65600);
    std::vector<size_t> chunkSizes;
    EXPECT_FALSE(readPiecewise(reader, &chunkSizes).ok);
    EXPECT_TRUE(reader.failed());
    EXPECT_EQ(chunkSizes, std::vector<size_t>{65536});
}

// Readers advanced together give each block's chunks as it gives them alone, the blocks
// differing in count and alphabet; a damaged one among them fails as it fails alone, named by
// its index.
TEST(BlockReader, ReadersTogetherMatchReadersAlone) {
    const std::vector<std::vector<int32_t>> arrays = {residualValues(150000, 1),
                                                      std::vector<int32_t>(70000, 3),
                                                      residualValues(65536, 2, 1023),
                                                      {}};
    std::vector<Bytes> blocks;
    for (const std::vector<int32_t>& values : arrays) {
        blocks.push_back(bytesOf(encodeBlock(values)));
    }
    const auto readTogether = [](const std::vector<Bytes>& stored, std::vector<Decoded>& out,
                                 size_t& failedIndex) {
        std::vector<StoredSource> sources;
        std::vector<BlockReader> readers;
        std::vector<BlockReader*> pointers;
        for (const Bytes& block : stored) {
            sources.emplace_back(block, 4099);
        }
        for (StoredSource& source : sources) {
            readers.emplace_back(source.source(), source.limit, -1);
        }
        for (BlockReader& reader : readers) {
            pointers.push_back(&reader);
        }
        out.assign(stored.size(), {});
        std::vector<std::span<const int32_t>> values(stored.size());
        while (nextChunksTogether(pointers, values, &failedIndex)) {
            for (size_t b = 0; b < values.size(); ++b) {
                out[b].values.insert(out[b].values.end(), values[b].begin(), values[b].end());
            }
        }
        bool ok = true;
        for (size_t b = 0; b < readers.size(); ++b) {
            out[b].ok = readers[b].done();
            ok = ok && out[b].ok;
            EXPECT_FALSE(sources[b].readPast);
        }
        return ok;
    };
    std::vector<Decoded> together;
    size_t failedIndex = 99;
    ASSERT_TRUE(readTogether(blocks, together, failedIndex));
    EXPECT_EQ(failedIndex, 99u);
    for (size_t b = 0; b < arrays.size(); ++b) {
        EXPECT_EQ(together[b].values, arrays[b]) << b;
    }

    std::mt19937 random(9);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<Bytes> damaged = blocks;
        Bytes& block = damaged[trial % 3];
        if (trial % 4 == 0) {
            block.resize(random() % block.size());
        } else {
            block[12 + random() % (block.size() - 12)] ^=
                static_cast<uint8_t>(1u << (random() % 8));
        }
        const Decoded alone = decodeWhole(block, -1);
        failedIndex = 99;
        const bool ok = readTogether(damaged, together, failedIndex);
        EXPECT_EQ(ok, alone.ok) << trial;
        if (ok) {
            EXPECT_EQ(together[trial % 3].values, alone.values) << trial;
        } else {
            EXPECT_EQ(failedIndex, static_cast<size_t>(trial % 3)) << trial;
        }
    }
}

} // namespace
} // namespace talvex

// Tests of the arithmetic coder: pinned streams, chunk prefixes, final bytes and carries, round
// trips over every alphabet size, the buffer bounds, damaged chunks, and the fatal misuse errors.
#include "coding/coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace talvex {
namespace {

// 131,072 bytes is two for each of the 65,536 symbols that LeastLikelySymbolsFitBlockBuffer
// encodes. The prefixes in ReadChunkRefusesDamage for 131,072 and 131,073 are spelled out byte by
// byte, so they have to change together with this value.
constexpr uint32_t BlockBuffer = 131072;

// testing::Eq compares this with everything the child process wrote to stderr, so the line breaks
// count and any additional output fails the test.
std::string codingErrorText(const std::string& message) {
    return "\n\n -> Arithmetic coding error: " + message + "\n Execution terminated!\n";
}

// The statement runs in a child process, so nothing it changes is visible to the test afterwards.
// A comma inside braces but outside parentheses would split the macro's arguments, hence the extra
// parentheses around some statements.
#define EXPECT_CODING_ERROR(statement, message)                                                    \
    EXPECT_EXIT(statement, testing::ExitedWithCode(1), testing::Eq(codingErrorText(message)))

// An independent, plain model of the encoder that keeps the whole code as a growing byte string,
// and records what the coder cannot show from outside: the longest run of 0xFF bytes a carry
// went through, and the width at the stop.
struct OracleEncoder {
    // Bytes already shifted out of `low`; a later carry may still change them.
    std::vector<uint8_t> bytes;
    // Lower end of the current interval, modulo 2^32. Its top byte is the next one to go out, and
    // a wrap past 2^32 becomes a carry into `bytes`.
    uint32_t low = 0;
    // Size of the current interval. After each symbol `shift` brings it back to at least 2^24, so
    // `width >> 15` in `encode` is never below 512.
    uint32_t width = 0xFFFFFFFF;
    size_t longestCarryRun = 0;
    uint32_t widthAtStop = 0;

    // Adds one to `bytes` read as one big-endian number: 12 FF FF becomes 13 00 00, a run of two.
    // The index has no lower check; the interval never leaves the range it started with, so some
    // byte below 0xFF always precedes the run.
    void carry() {
        size_t i = bytes.size();
        size_t run = 0;
        while (bytes[--i] == 0xFF) {
            bytes[i] = 0;
            ++run;
        }
        ++bytes[i];
        longestCarryRun = std::max(longestCarryRun, run);
    }
    // Moves the top byte of `low` out for each factor of 256 that `width` lacks: with `until` =
    // 2^24, a width of 0x00123456 becomes 0x12345600 after one byte.
    void shift(uint32_t until) {
        while (width < until) {
            bytes.push_back(static_cast<uint8_t>(low >> 24));
            low <<= 8;
            width <<= 8;
        }
    }
    // Narrows the interval to the part that belongs to `s`. On a fresh 2-symbol model, r =
    // 0xFFFFFFFF >> 15 = 131,071; symbol 1 has bound 16,384, so x = 0x7FFFC000 and the width left
    // is 0x80003FFF.
    void encode(uint32_t s, FrequencyModel& model) {
        const auto bounds = model.lowerBounds();
        const uint32_t r = width >> 15;
        const uint32_t x = r * bounds[s];
        const uint32_t newLow = low + x;
        // The last symbol has no bound after it and takes all that remains, including what the
        // division by 2^15 rounded away.
        width = s == model.highestSymbol() ? width - x : r * bounds[s + 1] - x;
        // An unsigned sum smaller than its start has wrapped. The carry must come before `shift`,
        // since it belongs to the bytes already out and not to those about to be appended.
        if (newLow < low) {
            carry();
        }
        low = newLow;
        shift(1u << 24);
        // Counted only after coding, because a decoder can count a symbol only once it has found
        // it; both sides must use the same bounds for the same symbol.
        model.countSymbol(s, true);
    }
    void stop() {
        // Taken first, since `width` is overwritten below only to control how many bytes go out.
        widthAtStop = width;
        // Picks a point far enough inside the interval that the bytes after the stream cannot
        // matter. Above 2^25, adding 2^24 and writing one byte leaves 24 free bits, which stay
        // below low + 2^25. Otherwise 2^23 and two bytes leave 16 free bits, which stay below low
        // + 2^24.
        const uint32_t add = width > (1u << 25) ? (1u << 24) : (1u << 23);
        if (low + add < low) {
            carry();
        }
        low += add;
        // These widths make `shift` write an exact number of bytes: 2^23 reaches 2^31 after one,
        // 2^15 needs two.
        width = add == (1u << 24) ? (1u << 23) : (1u << 15);
        shift(1u << 24);
    }
};

// The model is neither reset nor copied, so its counts run on into the caller's next stream. The
// result is a copy, because the coder's buffer is reused by the next encode or decode.
std::vector<uint8_t> encodeStream(SymbolCoder& coder, const std::vector<uint32_t>& symbols,
                                  FrequencyModel& model) {
    coder.startEncoder();
    for (uint32_t s : symbols) {
        coder.encodeSymbol(s, model);
    }
    const uint32_t n = coder.stopEncoder();
    return {coder.buffer().begin(), coder.buffer().begin() + n};
}

std::vector<uint8_t> encodeFresh(const std::vector<uint32_t>& symbols, uint32_t alphabetSize,
                                 uint32_t bufferSize = BlockBuffer) {
    SymbolCoder coder(bufferSize);
    FrequencyModel model;
    model.setAlphabetSize(alphabetSize);
    return encodeStream(coder, symbols, model);
}

// Decodes `count` symbols from `stream` placed at the start of the coder's buffer, with the
// bytes after it set to `fill`.
std::vector<uint32_t> decodeStream(SymbolCoder& coder, const std::vector<uint8_t>& stream,
                                   size_t count, FrequencyModel& model, uint8_t fill = 0) {
    // Filling before copying leaves `fill` in the bytes behind the stream, so a test can show that
    // they do not affect the symbols.
    const auto buffer = coder.buffer();
    std::fill(buffer.begin(), buffer.end(), fill);
    std::copy(stream.begin(), stream.end(), buffer.begin());
    coder.startDecoder();
    std::vector<uint32_t> symbols(count, 0xCCCCCCCC);
    for (uint32_t& s : symbols) {
        s = coder.decodeSymbol(model);
    }
    coder.stopDecoder();
    return symbols;
}

std::vector<uint32_t> decodeFresh(const std::vector<uint8_t>& stream, size_t count,
                                  uint32_t alphabetSize, uint8_t fill = 0) {
    SymbolCoder coder(BlockBuffer);
    FrequencyModel model;
    model.setAlphabetSize(alphabetSize);
    return decodeStream(coder, stream, count, model, fill);
}

// Symbols in 0 … n − 1: mostly small (as residuals are), sometimes anywhere.
std::vector<uint32_t> skewedSymbols(size_t count, uint32_t n, uint32_t seed) {
    // The same arguments give the same symbols, which lets ModelsRunOnFromStreamToStream generate
    // its expected values again instead of storing them.
    std::mt19937 random(seed);
    std::geometric_distribution<uint32_t> near(0.2);
    std::uniform_int_distribution<uint32_t> anywhere(0, n - 1);
    std::vector<uint32_t> symbols(count);
    for (uint32_t& s : symbols) {
        // The geometric draw has no upper limit, so it is cut to n − 1. With n = 2 that makes 1
        // the commoner symbol, at about three in four.
        s = random() % 8 == 0 ? anywhere(random) : std::min(near(random), n - 1);
    }
    return symbols;
}

// The first k symbols of a fixed random bit sequence whose 2-symbol stream has exactly `length`
// bytes. Each symbol adds at most a byte here, so every length is met.
std::vector<uint32_t> symbolsForLength(size_t length) {
    // These bits cost roughly 0.8 bits each, so 40 per wanted byte give a pool that codes to
    // several times `length`.
    const std::vector<uint32_t> bits = skewedSymbols(40 * length + 64, 2, 5);
    // Encodes each prefix from a fresh model, with the largest buffer so that a long probe does
    // not end the process with an overflow.
    auto lengthOf = [&](size_t k) {
        return encodeFresh({bits.begin(), bits.begin() + k}, 2, MaxCodeBufferSize).size();
    };
    size_t lo = 0;
    size_t hi = bits.size();
    while (lo < hi) { // smallest k whose stream is at least `length` long
        const size_t mid = (lo + hi) / 2;
        if (lengthOf(mid) < length) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // The bisection shows only that the stream is at least `length` long; this pass insists on
    // equality. If nothing matches, the test is marked failed and goes on with an empty vector.
    for (size_t k = lo; k < bits.size(); ++k) {
        if (lengthOf(k) == length) {
            return {bits.begin(), bits.begin() + k};
        }
    }
    ADD_FAILURE() << "no stream of " << length << " bytes";
    return {};
}

TEST(SymbolCoder, EmptyStreamIsOneByteAndTwoByteChunk) {
    SymbolCoder coder(BlockBuffer);
    coder.startEncoder();
    ASSERT_EQ(coder.stopEncoder(), 1u);
    EXPECT_EQ(coder.buffer()[0], 0x01);

    std::vector<uint8_t> destination{9, 9, 9};
    coder.startEncoder();
    // writeChunk is called while the encoder is running and stops it itself, as the Idle phase
    // below shows. It writes from offset 3, a length byte and a code byte, and returns the end
    // position 5, leaving the bytes before the offset alone.
    EXPECT_EQ(coder.writeChunk(destination, 3), 5u);
    EXPECT_EQ(destination, (std::vector<uint8_t>{9, 9, 9, 0x01, 0x01}));
    EXPECT_EQ(coder.phase(), CoderPhase::Idle);
}

TEST(SymbolCoder, EncodeMatchesPinnedStreams) {
    // Worked by hand: one symbol of a fresh 2-symbol model leaves low 0 or 0x7FFFC000 with a
    // width above 2^25, so one final byte of low + 2^24 follows.
    EXPECT_EQ(encodeFresh({0}, 2), (std::vector<uint8_t>{0x01}));
    // 0x7FFFC000 + 0x01000000 = 0x80FFC000, whose top byte is 0x80.
    EXPECT_EQ(encodeFresh({1}, 2), (std::vector<uint8_t>{0x80}));
    // Longer streams, pinned (worked out apart from this code) so that a change of arithmetic
    // cannot pass unnoticed.
    EXPECT_EQ(encodeFresh({0, 1, 2, 3, 4, 4, 4, 3, 2, 1, 0, 0, 0, 0, 0, 4}, 5),
              (std::vector<uint8_t>{0x0F, 0xF8, 0x2C, 0xFF, 0x77}));
    // A 40-symbol model first rebuilds after (40 + 6) >> 1 = 23 symbols, so these 16 all use the
    // even starting bounds. The 5-symbol stream above passes through rebuilds after 5 and 11
    // symbols.
    EXPECT_EQ(
        encodeFresh({5, 17, 0, 39, 39, 38, 1, 2, 3, 20, 20, 20, 20, 0, 0, 39}, 40),
        (std::vector<uint8_t>{0x22, 0xB7, 0xBA, 0xA8, 0x79, 0x6E, 0x64, 0x37, 0xD6, 0x81, 0x4E}));
}

TEST(SymbolCoder, WriteChunkWritesBase128Prefix) {
    struct Case {
        size_t length;
        std::vector<uint8_t> prefix;
    };
    // Seven bits a byte, lowest first, with the high bit set while more follow. 300 gives 300 &
    // 127 = 0x2C, written as 0xAC, then 300 >> 7 = 2. The lengths sit on both sides of the steps
    // from one to two and from two to three prefix bytes.
    const Case cases[] = {{127, {0x7F}},
                          {128, {0x80, 0x01}},
                          {300, {0xAC, 0x02}},
                          {16383, {0xFF, 0x7F}},
                          {16384, {0x80, 0x80, 0x01}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const std::vector<uint32_t> symbols = symbolsForLength(c.length);
        SymbolCoder coder(MaxCodeBufferSize);
        FrequencyModel model;
        model.setAlphabetSize(2);
        coder.startEncoder();
        for (uint32_t s : symbols) {
            coder.encodeSymbol(s, model);
        }
        std::vector<uint8_t> chunk;
        const size_t end = coder.writeChunk(chunk, 0);
        ASSERT_EQ(end, c.prefix.size() + c.length);
        EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), chunk.begin()));

        chunk.push_back(0x5A); // whatever follows is not part of the chunk
        size_t position = 0;
        ASSERT_TRUE(coder.readChunk(chunk, position));
        EXPECT_EQ(position, end);
        // Encoding changed the counts; the decoder must begin from the state the encoder began
        // with.
        model.setAlphabetSize(2);
        for (uint32_t s : symbols) {
            ASSERT_EQ(coder.decodeSymbol(model), s);
        }
        coder.stopDecoder();
    }
}

TEST(SymbolCoder, StreamOfBufferSizeAcceptedOneMoreOverflows) {
    const std::vector<uint32_t> fits = symbolsForLength(300);
    const std::vector<uint32_t> over = symbolsForLength(301);
    EXPECT_EQ(encodeFresh(fits, 2, 300).size(), 300u);
    EXPECT_CODING_ERROR(encodeFresh(over, 2, 300), "code buffer overflow");
}

TEST(SymbolCoder, EncodePastBufferStopsBeforeLeavingIt) {
    // The 16 spare bytes after a 16-byte stream, then canaries that no write may reach.
    std::vector<uint8_t> memory(16 + 16 + 64, 0xCC);
    auto fill = [&] {
        // A size of 16 needs 32 bytes of external memory, as the coder requires 16 spare bytes
        // after the stream. Indexes from 32 on lie outside the span it is given.
        SymbolCoder coder(16, std::span(memory).first(32));
        FrequencyModel model;
        model.setAlphabetSize(2048);
        coder.startEncoder();
        // The loop has no end of its own: the coder's overflow error must end the process. Symbols
        // cost about 11 bits each here, so that takes roughly a dozen. 977 is odd, so the products
        // run through all 2,048 symbols before repeating.
        for (uint32_t i = 0;; ++i) {
            coder.encodeSymbol((i * 977) % 2048, model);
            for (size_t c = 32; c < memory.size(); ++c) {
                if (memory[c] != 0xCC) {
                    // A different text and exit code 2 make the expectation fail if a canary
                    // changes; the check must sit in here because the writes happen in the child
                    // process.
                    std::fputs("canary overwritten", stderr);
                    std::exit(2);
                }
            }
        }
    };
    EXPECT_CODING_ERROR(fill(), "code buffer overflow");
}

TEST(SymbolCoder, CarryRunsThroughBytesOfFF) {
    // Random bits: about one carry in 150 meets a 0xFF byte, one in 30,000 a run of two.
    size_t longest = 0;
    // A stream of 20,000 even bits is only about 2,500 bytes long, so a run of two may take many
    // seeds; the loop ends at the first one.
    for (uint32_t seed = 1; seed < 400 && longest < 2; ++seed) {
        std::mt19937 random(seed);
        std::vector<uint32_t> symbols(20000);
        for (uint32_t& s : symbols) {
            s = random() % 2;
        }
        OracleEncoder oracle;
        FrequencyModel oracleModel;
        oracleModel.setAlphabetSize(2);
        for (uint32_t s : symbols) {
            oracle.encode(s, oracleModel);
        }
        oracle.stop();
        const std::vector<uint8_t> stream = encodeFresh(symbols, 2);
        ASSERT_EQ(stream, oracle.bytes) << seed;
        ASSERT_EQ(decodeFresh(stream, symbols.size(), 2), symbols);
        longest = std::max(longest, oracle.longestCarryRun);
    }
    // Without this the test could pass having never met the case it is for.
    EXPECT_GE(longest, 2u);
}

TEST(SymbolCoder, StopWritesOneOrTwoFinalBytes) {
    bool sawOne = false;
    bool sawTwo = false;
    for (uint32_t seed = 1; seed < 200 && !(sawOne && sawTwo); ++seed) {
        // Lengths from 0 to 36 symbols stop the coder at many different widths.
        const std::vector<uint32_t> symbols = skewedSymbols(seed % 37, 300, seed);
        OracleEncoder oracle;
        FrequencyModel oracleModel;
        oracleModel.setAlphabetSize(300);
        for (uint32_t s : symbols) {
            oracle.encode(s, oracleModel);
        }
        // Measured before `stop`, so the difference from the finished stream is just the final
        // bytes.
        const size_t before = oracle.bytes.size();
        oracle.stop();
        const std::vector<uint8_t> stream = encodeFresh(symbols, 300);
        ASSERT_EQ(stream, oracle.bytes);
        const bool one = oracle.widthAtStop > (1u << 25);
        EXPECT_EQ(stream.size() - before, one ? 1u : 2u);
        (one ? sawOne : sawTwo) = true;
        // The decoder reads two or three bytes past the end; whatever they are, nothing changes.
        ASSERT_EQ(decodeFresh(stream, symbols.size(), 300, 0x00), symbols);
        ASSERT_EQ(decodeFresh(stream, symbols.size(), 300, 0xFF), symbols);
    }
    EXPECT_TRUE(sawOne);
    EXPECT_TRUE(sawTwo);
}

// Every alphabet size, in ranges that run in parallel. 40,000 symbols make every model rebuild
// many times and halve its counts (the total passes 32,768).
class SymbolCoderAlphabets : public testing::TestWithParam<uint32_t> {};

TEST_P(SymbolCoderAlphabets, RoundTripEveryAlphabetSize) {
    const uint32_t first = GetParam();
    SymbolCoder encoder(BlockBuffer);
    SymbolCoder decoder(BlockBuffer);
    // A range starting at 0 begins at 2, the smallest valid alphabet. Both coders are reused for
    // the whole range, while the models are new for each size.
    for (uint32_t n = std::max(first, 2u); n < first + 256 && n <= MaxAlphabetSize; ++n) {
        const std::vector<uint32_t> symbols = skewedSymbols(40000, n, n);
        FrequencyModel encoderModel;
        FrequencyModel decoderModel;
        encoderModel.setAlphabetSize(n);
        decoderModel.setAlphabetSize(n);
        const std::vector<uint8_t> stream = encodeStream(encoder, symbols, encoderModel);
        ASSERT_EQ(decodeStream(decoder, stream, symbols.size(), decoderModel, 0xA5), symbols) << n;
        // Equal symbols alone do not show that the models ended in step, which a following stream
        // would depend on.
        ASSERT_TRUE(std::equal(encoderModel.frequencies().begin(), encoderModel.frequencies().end(),
                               decoderModel.frequencies().begin()));
    }
}

// testing::Range leaves out its end, so the + 1 is what brings in the range that starts at the
// maximum size, 2048.
INSTANTIATE_TEST_SUITE_P(Ranges, SymbolCoderAlphabets,
                         testing::Range(0u, MaxAlphabetSize + 1, 256u));

TEST(SymbolCoder, ModelsRunOnFromStreamToStream) {
    // Sizes on both sides of 16, above which the model has a lookup table.
    for (uint32_t n : {3u, 16u, 17u, 700u}) {
        SCOPED_TRACE(n);
        SymbolCoder coder(BlockBuffer);
        FrequencyModel encoderModel;
        FrequencyModel decoderModel;
        encoderModel.setAlphabetSize(n);
        decoderModel.setAlphabetSize(n);
        std::vector<std::vector<uint8_t>> streams;
        for (uint32_t i = 0; i < 3; ++i) {
            // One model runs through all three streams, so they can be decoded only in this order,
            // by a model that has seen the earlier ones.
            streams.push_back(encodeStream(coder, skewedSymbols(5000, n, 100 + i), encoderModel));
        }
        for (uint32_t i = 0; i < 3; ++i) {
            ASSERT_EQ(decodeStream(coder, streams[i], 5000, decoderModel),
                      skewedSymbols(5000, n, 100 + i));
        }
        // A fresh model would read the later streams differently.
        FrequencyModel fresh;
        fresh.setAlphabetSize(n);
        EXPECT_NE(decodeStream(coder, streams[2], 5000, fresh), skewedSymbols(5000, n, 102));
    }
}

TEST(SymbolCoder, LeastLikelySymbolsFitBlockBuffer) {
    SymbolCoder coder(BlockBuffer);
    FrequencyModel model;
    model.setAlphabetSize(2048);
    coder.startEncoder();
    for (int i = 0; i < 65536; ++i) {
        const auto bounds = model.lowerBounds();
        // Takes the symbol with the narrowest share of 32,768 at each step. Every share is at
        // least 1, which costs just over 15 bits: 65,536 × 15 / 8 = 122,880 bytes, below the
        // 131,072 available.
        uint32_t rarest = 2047;
        uint32_t rarestWidth = 32768 - bounds[2047];
        for (uint32_t s = 0; s + 1 < 2048; ++s) {
            if (bounds[s + 1] - bounds[s] < rarestWidth) {
                rarestWidth = bounds[s + 1] - bounds[s];
                rarest = s;
            }
        }
        coder.encodeSymbol(rarest, model);
    }
    EXPECT_LE(coder.stopEncoder(), BlockBuffer);
}

TEST(SymbolCoder, DecodeStreamAtEndOfExternalBuffer) {
    // A stream that fills the buffer exactly; the decoder's reads past it stay in the spare 16,
    // and the canaries after them are never touched.
    const std::vector<uint32_t> symbols = symbolsForLength(64);
    std::vector<uint8_t> memory(64 + 16 + 32, 0xCC);
    SymbolCoder coder(64, std::span(memory).first(80));
    FrequencyModel model;
    model.setAlphabetSize(2);
    const std::vector<uint8_t> stream = encodeStream(coder, symbols, model);
    ASSERT_EQ(stream.size(), 64u);
    model.setAlphabetSize(2);
    EXPECT_EQ(decodeStream(coder, stream, symbols.size(), model, 0xEE), symbols);
    EXPECT_TRUE(
        std::all_of(memory.begin() + 80, memory.end(), [](uint8_t b) { return b == 0xCC; }));
}

TEST(SymbolCoder, DecodeGarbageStaysInBuffer) {
    std::mt19937 random(3);
    // Two sizes without a lookup table and two with one, so both kinds of symbol search meet
    // arbitrary bytes.
    for (uint32_t n : {2u, 16u, 17u, 2048u}) {
        SymbolCoder coder(BlockBuffer);
        FrequencyModel model;
        model.setAlphabetSize(n);
        const auto buffer = coder.buffer();
        std::generate(buffer.begin(), buffer.end(), [&] { return static_cast<uint8_t>(random()); });
        coder.startDecoder();
        for (int i = 0; i < 65536; ++i) {
            ASSERT_LT(coder.decodeSymbol(model), n);
        }
        coder.stopDecoder();
    }
    // Bytes of all ones keep the code offset above the width: every symbol is the last one.
    SymbolCoder coder(BlockBuffer);
    FrequencyModel model;
    model.setAlphabetSize(100);
    std::fill(coder.buffer().begin(), coder.buffer().end(), 0xFF);
    coder.startDecoder();
    for (int i = 0; i < 65536; ++i) {
        ASSERT_EQ(coder.decodeSymbol(model), 99u);
    }
}

TEST(SymbolCoder, DecodeMoreThanBufferHoldsEndsProcess) {
    auto overrun = [] {
        SymbolCoder coder(16);
        FrequencyModel model;
        model.setAlphabetSize(2048);
        coder.startDecoder();
        // Ends only through the decoder's own check of its read position; without that check this
        // would never return.
        for (;;) {
            coder.decodeSymbol(model);
        }
    };
    EXPECT_CODING_ERROR(overrun(), "code buffer overflow");
}

TEST(SymbolCoder, ReadChunkRefusesDamage) {
    struct Case {
        const char* what;
        std::vector<uint8_t> source;
    };
    // Each case should fail for the reason it names. The five-byte prefix encodes the length 1
    // with enough bytes behind it, so only the number of prefix bytes is wrong; the last case
    // claims five bytes of code where four follow.
    const Case cases[] = {
        {"empty source", {}},
        {"prefix cut off", {0x80}},
        {"prefix of five bytes", {0x81, 0x80, 0x80, 0x80, 0x00, 1, 2, 3}},
        {"length zero", {0x00, 1, 2, 3}},
        {"length above buffer", {0x81, 0x80, 0x08}}, // 131,073
        {"code past the end", {0x05, 1, 2, 3, 4}},
    };
    // One coder serves all cases, so a refusal that left it decoding would show up in the phase
    // check.
    SymbolCoder coder(BlockBuffer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        size_t position = 0;
        EXPECT_FALSE(coder.readChunk(c.source, position));
        EXPECT_EQ(position, 0u);
        EXPECT_EQ(coder.phase(), CoderPhase::Idle);
    }
    // A chunk that ends exactly at the end of the source, and the largest length accepted.
    std::vector<uint8_t> exact{0x03, 0x11, 0x22, 0x33};
    size_t position = 0;
    ASSERT_TRUE(coder.readChunk(exact, position));
    EXPECT_EQ(position, 4u);
    // A successful readChunk leaves the decoder running; without this stop the next readChunk
    // would end the process.
    coder.stopDecoder();
    std::vector<uint8_t> largest{0x80, 0x80, 0x08};
    largest.resize(3 + BlockBuffer, 0x42);
    position = 0;
    ASSERT_TRUE(coder.readChunk(largest, position));
    EXPECT_EQ(position, largest.size());
}

TEST(SymbolCoder, SetBufferSizeLimits) {
    for (uint32_t size : {16u, MaxCodeBufferSize}) {
        SymbolCoder coder(size);
        EXPECT_EQ(coder.bufferSize(), size);
    }
    for (uint32_t size : {0u, 15u, MaxCodeBufferSize + 1}) {
        EXPECT_CODING_ERROR(SymbolCoder{size}, "invalid codec buffer size");
    }
    // One byte short of the 100 + 16 that a 100-byte buffer needs.
    std::vector<uint8_t> small(100 + 15);
    EXPECT_CODING_ERROR((SymbolCoder{100, small}), "invalid codec buffer size");
    // The size is checked before the phase.
    EXPECT_CODING_ERROR(
        {
            SymbolCoder coder(64);
            coder.startEncoder();
            coder.setBuffer(15);
        },
        "invalid codec buffer size");
}

TEST(SymbolCoder, SetBufferSmallerKeepsLargerReplaces) {
    SymbolCoder coder(1000);
    const uint8_t* first = coder.buffer().data();
    coder.buffer()[0] = 0x77;
    // A request below the present size changes nothing: size, address and contents all stay.
    coder.setBuffer(500);
    EXPECT_EQ(coder.bufferSize(), 1000u);
    EXPECT_EQ(coder.buffer().data(), first);
    EXPECT_EQ(coder.buffer()[0], 0x77);
    coder.setBuffer(4000);
    EXPECT_EQ(coder.bufferSize(), 4000u);
    EXPECT_TRUE(std::all_of(coder.buffer().begin(), coder.buffer().end(),
                            [](uint8_t b) { return b == 0; }));
    std::vector<uint8_t> external(32 + 16);
    // External memory is taken even though it is smaller than the present 4,000 bytes; keeping the
    // larger buffer applies only to requests without a span.
    coder.setBuffer(32, external);
    EXPECT_EQ(coder.bufferSize(), 32u);
    EXPECT_EQ(coder.buffer().data(), external.data());
}

TEST(SymbolCoder, MisuseEndsProcessWithMessage) {
    // The size and the chunk used in these cases are valid in themselves, so the phase alone
    // causes each error.
    EXPECT_CODING_ERROR(
        {
            SymbolCoder coder(64);
            coder.startEncoder();
            coder.setBuffer(64);
        },
        "cannot set buffer while encoding or decoding");
    EXPECT_CODING_ERROR(
        {
            SymbolCoder coder(64);
            coder.startEncoder();
            coder.startEncoder();
        },
        "cannot start encoder");
    EXPECT_CODING_ERROR(
        {
            SymbolCoder coder(64);
            coder.startEncoder();
            coder.stopEncoder();
            coder.stopEncoder();
        },
        "invalid to stop encoder");
    // writeChunk stops the encoder as part of its work, so calling it on an idle coder gives the
    // same message as stopEncoder.
    EXPECT_CODING_ERROR(
        {
            SymbolCoder coder(64);
            std::vector<uint8_t> out;
            coder.writeChunk(out, 0);
        },
        "invalid to stop encoder");
    EXPECT_CODING_ERROR(
        {
            SymbolCoder coder(64);
            coder.startEncoder();
            coder.stopDecoder();
        },
        "invalid to stop decoder");
    EXPECT_CODING_ERROR(
        {
            SymbolCoder coder(64);
            coder.startEncoder();
            coder.startDecoder();
        },
        "cannot start decoder");
    // The chunk is well formed, one code byte after the length 1, so readChunk gets as far as
    // starting the decoder, which is already running.
    EXPECT_CODING_ERROR(
        {
            SymbolCoder coder(64);
            const std::vector<uint8_t> chunk(2, 0x01);
            size_t position = 0;
            coder.startDecoder();
            coder.readChunk(chunk, position);
        },
        "cannot start decoder");
}

TEST(SymbolCoder, ReportCodingErrorWritesMessageAndExitsWithOne) {
    EXPECT_CODING_ERROR(reportCodingError("no code buffer set"), "no code buffer set");
}

} // namespace
} // namespace talvex

// Tests of the context-modelled runs: the fast loops must give the same bytes, symbols and model
// states as the symbol-by-symbol coder, on random and photo-like data and on garbage.
#include "coding/coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <random>
#include <vector>

namespace talvex {
namespace {

constexpr uint32_t BlockBuffer = 131072;
using Models = std::array<FrequencyModel, RunContexts>;

void setAll(Models& models, uint32_t n) {
    for (FrequencyModel& m : models) {
        m.setAlphabetSize(n);
    }
}

// Photo-like: residuals of a smooth signal with noise, centred in the alphabet, so that the
// context (the previous symbol's low bits) carries information as it does for real pictures.
std::vector<uint32_t> photoLikeSymbols(size_t count, uint32_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<uint32_t> symbols(count);
    double level = 0;
    for (uint32_t& s : symbols) {
        level = 0.7 * level + noise(random) * (1 + n / 64.0);
        const long v = std::lround(level) + static_cast<long>(n / 2);
        s = static_cast<uint32_t>(std::clamp<long>(v, 0, static_cast<long>(n) - 1));
    }
    return symbols;
}

std::vector<uint32_t> randomSymbols(size_t count, uint32_t n, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint32_t> symbols(count);
    for (uint32_t& s : symbols) {
        s = random() % n;
    }
    return symbols;
}

std::vector<uint8_t> referenceEncode(const std::vector<uint32_t>& symbols, uint32_t n) {
    Models models;
    setAll(models, n);
    SymbolCoder coder(BlockBuffer);
    coder.startEncoder();
    uint32_t context = 0;
    for (uint32_t s : symbols) {
        coder.encodeSymbol(s, models[context]);
        context = s & 31;
    }
    const uint32_t length = coder.stopEncoder();
    return {coder.buffer().begin(), coder.buffer().begin() + length};
}

std::vector<uint8_t> runEncode(const std::vector<uint32_t>& symbols, uint32_t n) {
    Models models;
    setAll(models, n);
    SymbolCoder coder(BlockBuffer);
    coder.startEncoder();
    uint32_t context = 0;
    // In uneven pieces: a run must pick up exactly where the last one stopped.
    size_t done = 0;
    for (size_t piece = 1; done < symbols.size(); piece = piece * 3 + 1) {
        const size_t k = std::min(piece, symbols.size() - done);
        coder.encodeRun(std::span(symbols).subspan(done, k), models, context);
        done += k;
    }
    const uint32_t length = coder.stopEncoder();
    return {coder.buffer().begin(), coder.buffer().begin() + length};
}

struct Decoded {
    std::vector<uint32_t> symbols;
    std::vector<uint32_t> lastModelBounds;
};

Decoded decodeWith(bool useRun, const std::vector<uint8_t>& stream, size_t count, uint32_t n) {
    Models models;
    setAll(models, n);
    SymbolCoder coder(BlockBuffer);
    std::copy(stream.begin(), stream.end(), coder.buffer().begin());
    coder.startDecoder();
    Decoded out;
    out.symbols.assign(count, 0xCCCCCCCC);
    uint32_t context = 0;
    if (useRun) {
        coder.decodeRun(out.symbols, models, context);
    } else {
        for (uint32_t& s : out.symbols) {
            s = coder.decodeSymbol(models[context]);
            context = s & 31;
        }
    }
    coder.stopDecoder();
    for (const FrequencyModel& m : models) {
        out.lastModelBounds.insert(out.lastModelBounds.end(), m.lowerBounds().begin(),
                                   m.lowerBounds().end());
    }
    return out;
}

TEST(ContextRun, EncodeRunMatchesSymbolLoop) {
    for (uint32_t n : {2u, 5u, 16u, 17u, 64u, 300u, 1021u, 2048u}) {
        SCOPED_TRACE(n);
        for (const auto& symbols :
             {randomSymbols(65536, n, n), photoLikeSymbols(65536, n, n + 1)}) {
            const std::vector<uint8_t> reference = referenceEncode(symbols, n);
            ASSERT_EQ(runEncode(symbols, n), reference);
            const Decoded slow = decodeWith(false, reference, symbols.size(), n);
            const Decoded fast = decodeWith(true, reference, symbols.size(), n);
            ASSERT_EQ(slow.symbols, symbols);
            ASSERT_EQ(fast.symbols, symbols);
            ASSERT_EQ(fast.lastModelBounds, slow.lastModelBounds);
        }
    }
}

TEST(ContextRun, DecodeRunOnGarbageMatchesSymbolLoop) {
    std::mt19937 random(11);
    for (uint32_t n : {2u, 9u, 17u, 2048u}) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> garbage(BlockBuffer);
        std::generate(garbage.begin(), garbage.end(),
                      [&] { return static_cast<uint8_t>(random()); });
        const Decoded slow = decodeWith(false, garbage, 65536, n);
        const Decoded fast = decodeWith(true, garbage, 65536, n);
        EXPECT_EQ(fast.symbols, slow.symbols);
        EXPECT_TRUE(std::all_of(fast.symbols.begin(), fast.symbols.end(),
                                [n](uint32_t s) { return s < n; }));
    }
}

TEST(ContextRun, DecodeRunWithMixedAlphabetsMatchesSymbolLoop) {
    const std::vector<uint32_t> symbols = photoLikeSymbols(4000, 8, 2);
    Models encoderModels;
    Models decoderModels;
    for (uint32_t i = 0; i < RunContexts; ++i) {
        // Every model can code the symbols 0 … 7; some have tables, some do not.
        encoderModels[i].setAlphabetSize(8 + i);
        decoderModels[i].setAlphabetSize(8 + i);
    }
    SymbolCoder coder(BlockBuffer);
    coder.startEncoder();
    uint32_t context = 0;
    coder.encodeRun(symbols, encoderModels, context);
    coder.stopEncoder();
    coder.startDecoder();
    std::vector<uint32_t> decoded(symbols.size());
    context = 0;
    coder.decodeRun(decoded, decoderModels, context);
    EXPECT_EQ(decoded, symbols);
    EXPECT_EQ(context, symbols.back() & 31);
}

// Three lanes of different lengths and alphabets (with and without tables), each coded by its own
// runs, decoded in lockstep must give each lane exactly the symbols, model bounds and context of
// its own run, also after the shorter lanes have dropped out and across a second stream.
TEST(ContextRun, LockstepRunsMatchOwnRuns) {
    const std::vector<std::array<uint32_t, 3>> alphabets = {
        {2, 17, 2048}, {5, 16, 300}, {64, 64, 64}, {1021, 9, 33}, {2, 2, 2}};
    for (const auto& sizes : alphabets) {
        SCOPED_TRACE(testing::Message() << sizes[0] << " " << sizes[1] << " " << sizes[2]);
        std::vector<std::vector<uint32_t>> symbols;
        for (size_t l = 0; l < 3; ++l) {
            const size_t count = 20000 + 9000 * l;
            symbols.push_back(l == 1 ? randomSymbols(count, sizes[l], sizes[l] + 7)
                                     : photoLikeSymbols(count, sizes[l], sizes[l] + 3));
        }
        std::array<Models, 3> models;
        std::array<SymbolCoder, 3> coders{SymbolCoder(BlockBuffer), SymbolCoder(BlockBuffer),
                                          SymbolCoder(BlockBuffer)};
        std::array<uint32_t, 3> contexts{};
        for (size_t l = 0; l < 3; ++l) {
            setAll(models[l], sizes[l]);
        }
        std::array<std::vector<uint8_t>, 3> streams;
        for (int stream = 0; stream < 2; ++stream) {
            for (size_t l = 0; l < 3; ++l) {
                coders[l].startEncoder();
                coders[l].encodeRun(symbols[l], models[l], contexts[l]);
                coders[l].writeChunk(streams[l], streams[l].size());
            }
        }
        // The reference: each lane alone, symbol by symbol, the same two streams.
        for (size_t l = 0; l < 3; ++l) {
            Models own;
            setAll(own, sizes[l]);
            SymbolCoder coder(BlockBuffer);
            std::vector<uint8_t> expected;
            uint32_t context = 0;
            for (int stream = 0; stream < 2; ++stream) {
                coder.startEncoder();
                for (uint32_t s : symbols[l]) {
                    coder.encodeSymbol(s, own[context]);
                    context = s & 31;
                }
                coder.writeChunk(expected, expected.size());
            }
            ASSERT_EQ(streams[l], expected) << "lane " << l;
            EXPECT_EQ(contexts[l], context);
        }
        // Decoding in lockstep, into buffers pre-filled with a pattern.
        std::array<Models, 3> decoderModels;
        std::array<size_t, 3> positions{};
        contexts = {};
        for (size_t l = 0; l < 3; ++l) {
            setAll(decoderModels[l], sizes[l]);
        }
        for (int stream = 0; stream < 2; ++stream) {
            std::array<std::vector<uint32_t>, 3> decoded;
            std::vector<DecodeLane> lanes;
            for (size_t l = 0; l < 3; ++l) {
                decoded[l].assign(symbols[l].size(), 0xCCCCCCCC);
                ASSERT_TRUE(coders[l].readChunk(streams[l], positions[l]));
                lanes.push_back({&coders[l], decoded[l], decoderModels[l], &contexts[l]});
            }
            SymbolCoder::decodeRuns(lanes);
            for (size_t l = 0; l < 3; ++l) {
                coders[l].stopDecoder();
                ASSERT_EQ(decoded[l], symbols[l]) << "lane " << l << " stream " << stream;
                EXPECT_EQ(contexts[l], symbols[l].back() & 31);
            }
        }
        for (size_t l = 0; l < 3; ++l) {
            EXPECT_EQ(positions[l], streams[l].size());
            for (uint32_t m = 0; m < RunContexts; ++m) {
                const auto a = decoderModels[l][m].lowerBounds();
                const auto b = models[l][m].lowerBounds();
                ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end()));
            }
        }
    }
}

// Decodes garbage in lockstep, lane l with an alphabet of sizes[l] symbols and lengths[l] symbols
// long, and expects of each lane what its own run gives, and only symbols of its alphabet.
void expectLockstepOnGarbageMatchesOwnRuns(std::span<const uint32_t> sizes,
                                           std::span<const size_t> lengths, std::mt19937& random) {
    const size_t laneCount = sizes.size();
    std::vector<std::vector<uint8_t>> garbage(laneCount);
    for (auto& g : garbage) {
        g.resize(BlockBuffer);
        std::generate(g.begin(), g.end(), [&] { return static_cast<uint8_t>(random()); });
    }
    std::vector<Models> models(laneCount);
    std::deque<SymbolCoder> coders;
    std::vector<uint32_t> contexts(laneCount);
    std::vector<std::vector<uint32_t>> decoded(laneCount);
    std::vector<DecodeLane> lanes;
    for (size_t l = 0; l < laneCount; ++l) {
        setAll(models[l], sizes[l]);
        SymbolCoder& coder = coders.emplace_back(BlockBuffer);
        std::copy(garbage[l].begin(), garbage[l].end(), coder.buffer().begin());
        coder.startDecoder();
        decoded[l].assign(lengths[l], 0xCCCCCCCC);
        lanes.push_back({&coder, decoded[l], models[l], &contexts[l]});
    }
    SymbolCoder::decodeRuns(lanes);
    for (size_t l = 0; l < laneCount; ++l) {
        EXPECT_EQ(decoded[l], decodeWith(true, garbage[l], decoded[l].size(), sizes[l]).symbols)
            << "lane " << l;
        EXPECT_TRUE(std::all_of(decoded[l].begin(), decoded[l].end(),
                                [n = sizes[l]](uint32_t s) { return s < n; }));
    }
}

// On bytes no encoder produced, lockstep decoding must still give each lane what its own run
// gives: three, four (all in one lockstep) and five lanes (four and one), of different lengths so
// that lanes drop out.
TEST(ContextRun, LockstepDecodeOnGarbageMatchesOwnRuns) {
    std::mt19937 random(5);
    const std::array<uint32_t, 5> sizes{9, 2048, 17, 8, 300};
    const std::array<size_t, 5> lengths{30000, 37000, 44000, 65536, 58000};
    for (const size_t laneCount : {3, 4, 5}) {
        SCOPED_TRACE(testing::Message() << laneCount << " lanes");
        expectLockstepOnGarbageMatchesOwnRuns(std::span(sizes).first(laneCount),
                                              std::span(lengths).first(laneCount), random);
    }
}

// Every mix of models with and without a lookup table, in every position of two, three and four
// lanes, before and after the shorter lanes drop out.
TEST(ContextRun, LockstepDecodeOfEveryMixOfModelKindsMatchesOwnRuns) {
    std::mt19937 random(8);
    for (size_t laneCount = 2; laneCount <= LockstepLanes; ++laneCount) {
        for (uint32_t withTable = 0; withTable < (1u << laneCount); ++withTable) {
            SCOPED_TRACE(testing::Message() << laneCount << " lanes, tables " << withTable);
            std::vector<uint32_t> sizes;
            std::vector<size_t> lengths;
            for (size_t l = 0; l < laneCount; ++l) {
                const bool table = ((withTable >> l) & 1) != 0;
                sizes.push_back(table ? MaxSymbolsWithoutTable + 1 + 100 * static_cast<uint32_t>(l)
                                      : 2 + 4 * static_cast<uint32_t>(l));
                lengths.push_back(3000 + 700 * l);
            }
            expectLockstepOnGarbageMatchesOwnRuns(sizes, lengths, random);
        }
    }
}

TEST(ContextRun, EncodeRunPastBufferEndsProcess) {
    auto overrun = [] {
        Models models;
        setAll(models, 2048);
        SymbolCoder coder(64);
        coder.startEncoder();
        const std::vector<uint32_t> symbols = randomSymbols(1000, 2048, 1);
        uint32_t context = 0;
        coder.encodeRun(symbols, models, context);
    };
    EXPECT_EXIT(overrun(), testing::ExitedWithCode(1),
                testing::Eq(std::string("\n\n -> Arithmetic coding error: code buffer overflow\n "
                                        "Execution terminated!\n")));
}

} // namespace
} // namespace talvex

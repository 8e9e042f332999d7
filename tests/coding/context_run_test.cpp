// Tests of the context-modelled runs: the fast loops must give the same bytes, symbols and model
// states as the symbol-by-symbol coder, on random and photo-like data and on garbage.
#include "coding/coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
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

// Tests of the adaptive frequency model: alphabet sizes and table parameters, reset bounds, the
// rebuild schedule, halving, and the lookup table against a full search of the bounds.
#include "coding/coder_steps.h"
#include "coding/coding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace talvex {
namespace {

std::string codingErrorText(const std::string& message) {
    return "\n\n -> Arithmetic coding error: " + message + "\n Execution terminated!\n";
}

// Counts `s` until the model has rebuilt once; returns the total the rebuild started from.
uint32_t countUntilRebuild(FrequencyModel& model, uint32_t s, bool forEncoder) {
    const uint32_t before = model.totalFrequency() + model.rebuildInterval();
    for (uint32_t left = model.rebuildCountdown(); left > 0; --left) {
        model.countSymbol(s, forEncoder);
    }
    return before;
}

// The largest s with L[s] ≤ e: what the table and its bisection must find.
uint32_t fullSearch(const FrequencyModel& model, uint32_t e) {
    const auto bounds = model.lowerBounds();
    return static_cast<uint32_t>(std::upper_bound(bounds.begin(), bounds.end(), e) -
                                 bounds.begin()) -
           1;
}

TEST(FrequencyModel, SetAlphabetSizeOutOfRangeEndsProcess) {
    for (uint32_t n : {0u, 1u, 2049u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        EXPECT_EXIT(
            {
                FrequencyModel model;
                model.setAlphabetSize(n);
            },
            testing::ExitedWithCode(1),
            testing::Eq(codingErrorText("invalid number of data symbols")));
    }
}

TEST(FrequencyModel, SetAlphabetSizeGivesTableParameters) {
    struct Case {
        uint32_t n;
        uint32_t lookupLimit;
        uint32_t lookupShift;
    };
    const Case cases[] = {{2, 0, 0},     {16, 0, 0},     {17, 12, 12},   {32, 12, 12},
                          {33, 20, 11},  {64, 20, 11},   {65, 36, 10},   {256, 68, 9},
                          {257, 132, 8}, {1024, 260, 7}, {1025, 516, 6}, {2048, 516, 6}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        FrequencyModel model;
        model.setAlphabetSize(c.n);
        EXPECT_EQ(model.alphabetSize(), c.n);
        EXPECT_EQ(model.highestSymbol(), c.n - 1);
        EXPECT_EQ(model.lookupLimit(), c.lookupLimit);
        EXPECT_EQ(model.lookupShift(), c.lookupShift);
        EXPECT_EQ(model.hasLookupTable(), c.n > 16);
        // 2^b slots plus 10 words; 2^b = lookupLimit − 4.
        EXPECT_EQ(model.lookupTable().size(), c.n > 16 ? c.lookupLimit + 6 : 0u);
        EXPECT_EQ(model.rebuildInterval(), (c.n + 6) >> 1);
        EXPECT_EQ(model.rebuildCountdown(), (c.n + 6) >> 1);
    }
}

TEST(FrequencyModel, ResetGivesEvenBounds) {
    FrequencyModel two;
    two.setAlphabetSize(2);
    EXPECT_EQ(std::vector<uint32_t>(two.lowerBounds().begin(), two.lowerBounds().end()),
              (std::vector<uint32_t>{0, 16384}));
    FrequencyModel three;
    three.setAlphabetSize(3);
    EXPECT_EQ(std::vector<uint32_t>(three.lowerBounds().begin(), three.lowerBounds().end()),
              (std::vector<uint32_t>{0, 10922, 21845}));
    EXPECT_EQ(three.totalFrequency(), 3u);
    EXPECT_EQ(three.rebuildInterval(), 4u);
}

TEST(FrequencyModel, SetAlphabetSizeSameSizeKeepsMemoryAndResets) {
    FrequencyModel model;
    model.setAlphabetSize(40);
    const uint32_t* block = model.lowerBounds().data();
    for (int i = 0; i < 100; ++i) {
        model.countSymbol(7, false);
    }
    model.setAlphabetSize(40);
    EXPECT_EQ(model.lowerBounds().data(), block);
    EXPECT_TRUE(std::all_of(model.frequencies().begin(), model.frequencies().end(),
                            [](uint32_t f) { return f == 1; }));
    EXPECT_EQ(model.totalFrequency(), 40u);
    EXPECT_EQ(model.rebuildCountdown(), 23u);
}

TEST(FrequencyModel, RebuildIntervalGrowsByQuarterToCeiling) {
    FrequencyModel two;
    two.setAlphabetSize(2);
    std::vector<uint32_t> intervals{two.rebuildInterval()};
    for (int i = 0; i < 17; ++i) {
        countUntilRebuild(two, i & 1, true);
        intervals.push_back(two.rebuildInterval());
    }
    EXPECT_EQ(intervals, (std::vector<uint32_t>{4, 5, 6, 7, 8, 10, 12, 15, 18, 22, 27, 33, 41, 51,
                                                63, 64, 64, 64}));

    FrequencyModel wide;
    wide.setAlphabetSize(256);
    std::vector<uint32_t> first{wide.rebuildInterval()};
    for (int i = 0; i < 3; ++i) {
        countUntilRebuild(wide, 0, false);
        first.push_back(wide.rebuildInterval());
    }
    EXPECT_EQ(first, (std::vector<uint32_t>{131, 163, 203, 253}));
}

TEST(FrequencyModel, RebuildHalvesOnlyAboveWhole) {
    // With only symbol 0 counted, a 114-symbol model reaches a total of exactly 32,768 at one
    // rebuild and of exactly 32,769 at a later one.
    FrequencyModel model;
    model.setAlphabetSize(114);
    bool sawWhole = false;
    bool sawWholePlusOne = false;
    for (int i = 0; i < 400 && !(sawWhole && sawWholePlusOne); ++i) {
        const uint32_t countedTotal = countUntilRebuild(model, 0, true);
        if (countedTotal == 32768) {
            sawWhole = true;
            EXPECT_EQ(model.totalFrequency(), 32768u);
            EXPECT_EQ(model.frequencies()[0], 32768u - 113u);
        } else if (countedTotal == 32769) {
            sawWholePlusOne = true;
            EXPECT_EQ(model.frequencies()[0], (32769u - 113u + 1) / 2);
            EXPECT_EQ(model.totalFrequency(), (32769u - 113u + 1) / 2 + 113u);
        }
        ASSERT_LE(model.totalFrequency(), 32768u);
    }
    EXPECT_TRUE(sawWhole);
    EXPECT_TRUE(sawWholePlusOne);
}

TEST(FrequencyModel, HalvingRoundsCountsUp) {
    FrequencyModel model;
    model.setAlphabetSize(2048);
    model.countSymbol(1, true);
    model.countSymbol(2, true);
    model.countSymbol(2, true);
    // Symbols 0, 1, 2 now count 1, 2, 3; everything else goes to the last symbol.
    for (int i = 0; i < 100; ++i) {
        const uint32_t lastCount = model.frequencies()[2047] + model.rebuildCountdown();
        const uint32_t countedTotal = countUntilRebuild(model, 2047, true);
        if (countedTotal > 32768) {
            EXPECT_EQ(model.frequencies()[0], 1u);
            EXPECT_EQ(model.frequencies()[1], 1u);
            EXPECT_EQ(model.frequencies()[2], 2u);
            EXPECT_EQ(model.frequencies()[3], 1u);
            EXPECT_EQ(model.frequencies()[2047], (lastCount + 1) / 2);
            return;
        }
    }
    FAIL() << "no halving happened";
}

TEST(FrequencyModel, BoundsKeepEverySymbolAUnit) {
    FrequencyModel model;
    model.setAlphabetSize(2048);
    for (int i = 0; i < 60; ++i) {
        countUntilRebuild(model, 0, true);
        const auto bounds = model.lowerBounds();
        ASSERT_EQ(bounds[0], 0u);
        for (size_t s = 1; s < bounds.size(); ++s) {
            ASSERT_GE(bounds[s], bounds[s - 1] + 1);
        }
        ASSERT_LE(bounds.back(), 32767u);
    }
}

// The decoder's table and slot words against their definitions, entry by entry: a search
// through an entry that is too low still finds the symbol, only slower.
void expectSearchEntries(const FrequencyModel& model) {
    const auto bounds = model.lowerBounds();
    const uint32_t n = model.alphabetSize();
    // The largest s with (L[s] >> shift) < j, or 0.
    const auto candidate = [&](uint32_t j, uint32_t shift) {
        uint32_t c = 0;
        while (c + 1 < n && (bounds[c + 1] >> shift) < j) {
            ++c;
        }
        return c;
    };
    const auto table = model.lookupTable();
    for (uint32_t j = 0; j <= model.lookupLimit() + 1; ++j) {
        ASSERT_EQ(table[j], candidate(j, model.lookupShift())) << j;
    }
    const auto bound = [&](uint32_t s) { return s < n ? bounds[s] : 0xFFFFu; };
    const auto slots = model.slotWords();
    for (uint32_t k = 0; k < slots.size(); ++k) {
        const uint32_t c =
            k + 1 == slots.size() ? n - 1 : candidate(k, model.lookupShift() - SlotBitsBeyondTable);
        ASSERT_EQ(slots[k], uint64_t{c} | uint64_t{bound(c)} << 16 | uint64_t{bound(c + 1)} << 32 |
                                uint64_t{bound(c + 2)} << 48)
            << k;
    }
}

TEST(FrequencyModel, TableLookupMatchesFullSearchInEveryState) {
    std::mt19937 random(17);
    for (uint32_t n : {17u, 32u, 33u, 100u, 257u, 1000u, 2048u}) {
        SCOPED_TRACE(n);
        FrequencyModel decoderModel;
        FrequencyModel encoderModel;
        decoderModel.setAlphabetSize(n);
        encoderModel.setAlphabetSize(n);
        // Skewed towards low symbols, with a few far ones, so the bounds become uneven.
        std::geometric_distribution<uint32_t> skew(0.05);
        for (int rebuild = 0; rebuild < 40; ++rebuild) {
            // Both searches: the model's own and the decoding step's, which counts the bounds
            // after its candidate without checking where they end (e = offset / r < 2^23).
            // It also gives the bound after its symbol (a sentinel after the last one).
            const auto quickSearch = [&decoderModel](uint32_t e) {
                const uint32_t* bounds = decoderModel.lowerBounds().data();
                uint32_t above = 0;
                const uint32_t s = coder::findInTable(bounds, decoderModel.lookupTable().data(), e,
                                                      decoderModel.lookupShift(),
                                                      decoderModel.lookupLimit(), above);
                EXPECT_EQ(above, bounds[s + 1]);
                uint32_t lowBound = 0;
                uint32_t highBound = 0;
                // The runs' search through the slot words, which selects both bounds; its `above`
                // of the last symbol is a sentinel, maybe cut to 16 bits.
                EXPECT_EQ(coder::findInSlots(bounds, decoderModel.lookupTable().data(),
                                             decoderModel.slotWords().data(), e,
                                             decoderModel.lookupShift(), lowBound, highBound),
                          s);
                EXPECT_EQ(lowBound, bounds[s]);
                EXPECT_EQ(std::min(highBound, 0xFFFFu), std::min(bounds[s + 1], 0xFFFFu));
                return s;
            };
            expectSearchEntries(decoderModel);
            for (uint32_t e = 0; e < 32768 + 64; ++e) {
                ASSERT_EQ(decoderModel.findSymbol(e), fullSearch(decoderModel, e)) << e;
                ASSERT_EQ(quickSearch(e), fullSearch(decoderModel, e)) << e;
            }
            for (uint32_t e : {40000u, 1u << 20, (1u << 23) - 1}) {
                ASSERT_EQ(decoderModel.findSymbol(e), n - 1);
                ASSERT_EQ(quickSearch(e), n - 1);
            }
            ASSERT_EQ(decoderModel.findSymbol(0xFFFFFFFFu), n - 1);
            ASSERT_TRUE(std::equal(decoderModel.lowerBounds().begin(),
                                   decoderModel.lowerBounds().end(),
                                   encoderModel.lowerBounds().begin()));
            for (uint32_t left = decoderModel.rebuildCountdown(); left > 0; --left) {
                const uint32_t s = std::min(skew(random), n - 1);
                decoderModel.countSymbol(s, false);
                encoderModel.countSymbol(s, true);
            }
        }
    }
}

} // namespace
} // namespace talvex

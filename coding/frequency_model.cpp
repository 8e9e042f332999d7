// The adaptive frequency model: counts, their scaled cumulative bounds, the rebuild schedule,
// halving, and the decoder's lookup table and slot words.
#include "coding/coding.h"

#include <algorithm>
#include <bit>
#include <new>

namespace talvex {

namespace {

// Counts are halved once their total passes this, which keeps the scale factor 2^31 / total at
// 2^16 or more: every count of 1 then still spans a whole unit of 2^-15.
constexpr uint32_t MaxTotalFrequency = 1u << 15;

// Table of 2^b slots for n = 17 … 2,048 symbols, b = ⌈log2 n⌉ − 2: between n/4 and n/2 slots, so
// a slot covers two to four symbols on average and the bisection after it is short.
uint32_t tableBits(uint32_t n) {
    return static_cast<uint32_t>(std::bit_width(n - 1)) - 2;
}

} // namespace

void FrequencyModel::setAlphabetSize(uint32_t n) {
    if (n < MinAlphabetSize || n > MaxAlphabetSize) {
        reportCodingError("invalid number of data symbols");
    }
    if (n != alphabetSize_) {
        alphabetSize_ = n;
        highestSymbol_ = n - 1;
        block_.reset();
        slotWords_.reset();
        // The bounds are followed by BoundSentinels words above every bound, so that the
        // decoder's search may compare the words after a candidate without checking where the
        // bounds end.
        size_t words = 2 * size_t{n} + BoundSentinels;
        if (n <= MaxSymbolsWithoutTable) {
            lookupLimit_ = 0;
            lookupShift_ = 0;
        } else {
            const uint32_t b = tableBits(n);
            lookupLimit_ = (1u << b) + 4;
            lookupShift_ = ProbabilityBits - b;
            // Entries 0 … 2^b + 5 are filled; the last four words are never read.
            words += (size_t{1} << b) + 10;
        }
        try {
            block_ = std::make_unique<uint32_t[]>(words);
            if (n > MaxSymbolsWithoutTable) {
                slotWords_ = std::make_unique<uint64_t[]>(
                    (size_t{1} << (tableBits(n) + SlotBitsBeyondTable)) + 1);
            }
        } catch (const std::bad_alloc&) {
            reportCodingError("cannot assign model memory");
        }
        lowerBounds_ = block_.get();
        for (uint32_t k = 0; k < BoundSentinels; ++k) {
            lowerBounds_[n + k] = 0xFFFFFFFFu;
        }
        frequencies_ = lowerBounds_ + n + BoundSentinels;
        lookupTable_ = n <= MaxSymbolsWithoutTable ? nullptr : frequencies_ + n;
    }
    resetStatistics();
}

void FrequencyModel::resetStatistics() {
    if (alphabetSize_ == 0) {
        return;
    }
    for (uint32_t s = 0; s < alphabetSize_; ++s) {
        frequencies_[s] = 1;
    }
    totalFrequency_ = alphabetSize_;
    // The bounds and table come from a rebuild's pass. With an interval of 0 its first step adds
    // nothing, and no halving can occur since n ≤ 2,048; the interval is then set afresh.
    const uint32_t n = alphabetSize_;
    rebuildInterval_ = 0;
    rebuildDistribution(false);
    rebuildInterval_ = rebuildCountdown_ = (n + 6) >> 1;
}

void FrequencyModel::refillSearch() {
    const uint32_t n = alphabetSize_;
    const uint32_t* const bounds = lowerBounds_;
    uint64_t* const slots = slotWords_.get();
    const uint32_t slotShift = lookupShift_ - SlotBitsBeyondTable;
    const uint32_t slotCount = 1u << (ProbabilityBits - slotShift);
    // Slot k's first candidate is the largest s with (L[s] >> slotShift) < k, or 0 (L[0] is 0):
    // the largest s ≥ 1 that starts in a slot before k. Each s marks the slot after its own
    // (later ones overwrite earlier ones there), and a running maximum over the marks gives the
    // candidates, with stores and selects only: no branch that depends on the bounds. The bounds
    // are at most 32,767, so the marks stay in the slotCount + 1 words.
    std::fill(slots, slots + slotCount + 1, uint64_t{0});
    for (uint32_t s = 1; s < n; ++s) {
        slots[(bounds[s] >> slotShift) + 1] = s;
    }
    // The words after the bounds are sentinels, 0xFFFF once cut to 16 bits; c + 2 ≤ n + 1 stays
    // among them.
    auto word = [bounds](uint32_t c) {
        return uint64_t{c} | (uint64_t{bounds[c]} << 16) |
               (uint64_t{bounds[c + 1] & 0xFFFFu} << 32) |
               (uint64_t{bounds[c + 2] & 0xFFFFu} << 48);
    };
    uint32_t c = 0;
    for (uint32_t k = 0; k < slotCount; ++k) {
        const uint32_t mark = static_cast<uint32_t>(slots[k]);
        c = mark > c ? mark : c;
        slots[k] = word(c);
    }
    slots[slotCount] = word(n - 1);
    // The table's slots are every 2^SlotBitsBeyondTable-th of them; its entries from 2^b on lie
    // past every bound, so they hold n − 1.
    const uint32_t tableSlots = lookupLimit_ - 4;
    for (uint32_t j = 0; j < tableSlots; ++j) {
        lookupTable_[j] = static_cast<uint32_t>(slots[size_t{j} << SlotBitsBeyondTable]) & 0xFFFFu;
    }
    for (uint32_t j = tableSlots; j <= lookupLimit_ + 1; ++j) {
        lookupTable_[j] = n - 1;
    }
}

void FrequencyModel::rebuildDistribution(bool forEncoder) {
    const uint32_t n = alphabetSize_;
    // Exactly rebuildInterval symbols were counted since the last reset or rebuild.
    totalFrequency_ += rebuildInterval_;
    if (totalFrequency_ > MaxTotalFrequency) {
        uint32_t total = 0;
        for (uint32_t s = 0; s < n; ++s) {
            // Rounded up, so a count of 1 stays 1 and no symbol loses its unit.
            frequencies_[s] = (frequencies_[s] + 1) >> 1;
            total += frequencies_[s];
        }
        totalFrequency_ = total;
    }
    // scale ≥ 2^16 as the total is ≤ 2^15; scale × c ≤ 2^31 as c < total.
    const uint32_t scale = (1u << 31) / totalFrequency_;
    uint32_t below = 0;
    for (uint32_t s = 0; s < n; ++s) {
        lowerBounds_[s] = (scale * below) >> 16;
        below += frequencies_[s];
    }
    if (!forEncoder && lookupLimit_ != 0) {
        refillSearch();
    }
    rebuildInterval_ = (rebuildInterval_ * 5) >> 2;
    const uint32_t ceiling = 8 * n + 48;
    if (rebuildInterval_ > ceiling) {
        rebuildInterval_ = ceiling;
    }
    rebuildCountdown_ = rebuildInterval_;
}

} // namespace talvex

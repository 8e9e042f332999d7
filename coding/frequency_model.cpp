// The adaptive frequency model: counts, their scaled cumulative bounds, the rebuild schedule,
// halving, and the decoder's lookup table.
#include "coding/coding.h"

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
                slotWords_ =
                    std::make_unique<uint64_t[]>(size_t{1} << (tableBits(n) + SlotBitsBeyondTable));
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
    if (forEncoder || lookupLimit_ == 0) {
        for (uint32_t s = 0; s < n; ++s) {
            lowerBounds_[s] = (scale * below) >> 16;
            below += frequencies_[s];
        }
    } else {
        uint32_t* const table = lookupTable_;
        const uint32_t shift = lookupShift_;
        uint32_t j = 0;
        for (uint32_t s = 0; s < n; ++s) {
            const uint32_t bound = (scale * below) >> 16;
            lowerBounds_[s] = bound;
            below += frequencies_[s];
            // Slots up to bound >> shift lie below symbol s: their largest candidate is s − 1.
            // (For s = 0 the bound is 0 and nothing is stored.)
            const uint32_t w = bound >> shift;
            while (j < w) {
                table[++j] = s - 1;
            }
        }
        table[0] = 0;
        const uint32_t last = n - 1;
        while (j <= lookupLimit_) {
            table[++j] = last;
        }
        // Slot k's first candidate c is the largest s with (L[s] >> slotShift) < k, or 0 (L[0]
        // is 0). The words after the bounds are sentinels, 0xFFFF once cut to 16 bits: the walk
        // stops at L[n] at the latest, and c + 2 ≤ n + 1 stays among them.
        uint64_t* const slots = slotWords_.get();
        const uint32_t slotShift = shift - SlotBitsBeyondTable;
        const uint32_t slotCount = 1u << (ProbabilityBits - slotShift);
        uint32_t c = 0;
        for (uint32_t k = 0; k < slotCount; ++k) {
            while ((lowerBounds_[c + 1] >> slotShift) < k) {
                ++c;
            }
            slots[k] = uint64_t{c} | (uint64_t{lowerBounds_[c]} << 16) |
                       (uint64_t{lowerBounds_[c + 1] & 0xFFFFu} << 32) |
                       (uint64_t{lowerBounds_[c + 2] & 0xFFFFu} << 48);
        }
    }
    rebuildInterval_ = (rebuildInterval_ * 5) >> 2;
    const uint32_t ceiling = 8 * n + 48;
    if (rebuildInterval_ > ceiling) {
        rebuildInterval_ = ceiling;
    }
    rebuildCountdown_ = rebuildInterval_;
}

} // namespace talvex

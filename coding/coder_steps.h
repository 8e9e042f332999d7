// Internal to coding/: the single coding and decoding steps, shared by the symbol-by-symbol API
// and the context-modelled runs so that both produce the same bytes by construction. The state
// is passed by reference so that a run can keep it in registers.
#pragma once

#include "coding/coding.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace talvex::coder {

inline constexpr uint32_t FullWidth = 0xFFFFFFFFu;

// A carry out of intervalLow adds one to the bytes already written: a run of 0xFF before the
// cursor becomes 0x00 and the byte before the run goes up by one. The interval never passes
// 0xFFFFFFFF at the scale of the first four bytes, so the walk stops inside the stream.
inline void addCarry(uint8_t* cursor) {
    uint8_t* p = cursor - 1;
    while (*p == 0xFF) {
        *p-- = 0;
    }
    ++*p;
}

// Narrows the interval to symbol s. The last symbol takes the whole rest of the interval,
// including what the shift by 15 bits cut off. Writes at most two bytes (the width after a
// symbol is at least 512).
[[gnu::always_inline]] inline void encodeStep(uint32_t s, const uint32_t* bounds, uint32_t highest,
                                              uint32_t& low, uint32_t& width, uint8_t*& cursor) {
    const uint32_t r = width >> ProbabilityBits;
    const uint32_t x = r * bounds[s];
    // bounds[s + 1] for the last symbol is the first sentinel after the bounds; its product is
    // discarded by the select.
    const uint32_t top = s == highest ? width : r * bounds[s + 1];
    const uint32_t newLow = low + x;
    width = top - x;
    if (newLow < low) {
        addCarry(cursor);
    }
    low = newLow;
    // Without a branch: the width (at least 2^9) needs k = clz / 8 byte shifts, 0, 1 or 2, to
    // get back to 2^24 or more. Both candidate bytes are stored and the cursor moves by k; a byte
    // stored past the new cursor is overwritten later or lies past the stream's end.
    const uint32_t k = static_cast<uint32_t>(std::countl_zero(width)) >> 3;
    cursor[0] = static_cast<uint8_t>(low >> 24);
    cursor[1] = static_cast<uint8_t>(low >> 16);
    cursor += k;
    low <<= 8 * k;
    width <<= 8 * k;
}

// The encoding step of a run once at least four bytes are out: the last four bytes written
// (big-endian) sit above the 32-bit intervalLow in one 64-bit window. A carry out of intervalLow
// then ripples into those bytes by plain addition instead of a branch that mispredicts for one
// symbol in ten; only a carry through all four (they were 0xFF) walks back through memory. The
// window's eight bytes are stored at cursor − 4 after every symbol, which keeps the four bytes
// behind the cursor equal to the register and writes intervalLow's bytes ahead of it as
// encodeStep does. The bytes, interval and cursor are exactly encodeStep's.
inline constexpr size_t WindowBytes = 4;

inline uint64_t loadWindow(const uint8_t* cursor, uint32_t low) {
    uint64_t behind = 0;
    for (size_t i = WindowBytes; i > 0; --i) {
        behind = (behind << 8) | cursor[-static_cast<ptrdiff_t>(i)];
    }
    return (behind << 32) | low;
}

inline void storeWindow(uint8_t* cursor, uint64_t window) {
    static_assert(std::endian::native == std::endian::little);
    const uint64_t bigEndian = __builtin_bswap64(window);
    std::memcpy(cursor - WindowBytes, &bigEndian, sizeof bigEndian);
}

[[gnu::always_inline]] inline void encodeWindowStep(uint32_t s, const uint32_t* bounds,
                                                    uint32_t highest, uint64_t& window,
                                                    uint32_t& width, uint8_t*& cursor) {
    const uint32_t r = width >> ProbabilityBits;
    const uint32_t below = bounds[s];
    const uint32_t x = r * below;
    // The last symbol takes the whole rest of the interval; for the others the width is
    // r × (L[s + 1] − L[s]), the same as r × L[s + 1] − r × L[s] without waiting for a second
    // product. L[s + 1] of the last symbol is a sentinel, discarded here.
    const uint32_t rest = width - x;
    const uint32_t narrowed = r * (bounds[size_t{s} + 1] - below);
    width = s == highest ? rest : narrowed;
    const uint64_t sum = window + x;
    if (sum < window) [[unlikely]] {
        addCarry(cursor - WindowBytes);
    }
    window = sum;
    storeWindow(cursor, window);
    // 0, 8 or 16 bits back to a width of 2^24 or more (the width is at least 2^9).
    const uint32_t k = static_cast<uint32_t>(width < (1u << 24)) + (width < (1u << 16));
    const uint32_t shift = 8 * k;
    cursor += k;
    window <<= shift;
    width <<= shift;
}

// Finds the symbol whose range holds the code offset, narrows the interval to it and shifts in
// the bytes that the encoder shifted out. Models with a table search e = offset / r through it;
// small ones bisect with multiplications. For bytes no encoder produced the offset can pass the
// width; the result is then some symbol, never an access outside the model.
// The parameters that all models of a block share, read once per run.
struct SharedShape {
    uint32_t alphabetSize;
    uint32_t highestSymbol;
    uint32_t lookupShift;
    uint32_t lookupLimit;

    explicit SharedShape(const FrequencyModel& model)
        : alphabetSize(model.alphabetSize()), highestSymbol(model.highestSymbol()),
          lookupShift(model.lookupShift()), lookupLimit(model.lookupLimit()) {}
};

// How a decoding step shifts in the bytes after a symbol. A lone coder runs fastest with a loop
// whose branch is well predicted (most symbols shift in nothing); lanes interleaved on one
// thread run fastest without the branch, which would otherwise mispredict once per lane.
enum class ShiftIn { Branchy, Branchless };

// The whole bytes of leading zeros of a width, 0, 1 or 2. A width is never 0 (every symbol keeps
// at least one unit of it), so the count needs no test for zero: the baseline instruction set has
// no lzcnt, and std::countl_zero would add one.
[[gnu::always_inline]] inline uint32_t leadingZeroBytes(uint32_t width) {
    return static_cast<uint32_t>(__builtin_clz(width)) >> 3;
}

// The rest of a table search with more than four candidates (rare symbols, whose ranges share a
// slot): bounds[s + 1] ≤ e, so the symbol lies in s + 1 … the slot's last candidate, which a
// bisection finds. `above` is left at bounds[result + 1].
[[gnu::always_inline]] inline uint32_t bisectAbove(const uint32_t* bounds, const uint32_t* table,
                                                   uint32_t e, uint32_t slot, uint32_t s,
                                                   uint32_t& above) {
    // bounds[low] ≤ e < bounds[high], the symbol after the slot's last candidate.
    uint32_t low = s + 1;
    uint32_t high = table[slot + 1] + 1;
    while (high - low > 1) {
        const uint32_t mid = (low + high) >> 1;
        if (bounds[mid] > e) {
            high = mid;
        } else {
            low = mid;
        }
    }
    above = bounds[low + 1];
    return low;
}

// FrequencyModel::searchTable's result, the largest s with bounds[s] ≤ e, found with fewer
// dependent steps. The table gives the first candidate lo, with bounds[lo] ≤ e; the three words
// after it are compared at once, each comparison independent of the others, and the ones that
// hold are counted (the bounds rise, so they are the first ones). A count never passes the last
// symbol: past it lie the model's sentinels, above every e. `above` is left at bounds[s + 1],
// which the step needs next; only when that too lies at or below e (more than four candidates,
// for rare symbols whose ranges share a slot) does a bisection go on up to the slot's last
// candidate. e = offset / r is below 2^23, as r is at least 2^9.
[[gnu::always_inline]] inline uint32_t findInTable(const uint32_t* bounds, const uint32_t* table,
                                                   uint32_t e, uint32_t shift, uint32_t limit,
                                                   uint32_t& above) {
    uint32_t slot = e >> shift;
    slot = slot < limit ? slot : limit;
    const uint32_t lo = table[slot];
    uint32_t s = lo + static_cast<uint32_t>(bounds[lo + 1] <= e) +
                 static_cast<uint32_t>(bounds[lo + 2] <= e) +
                 static_cast<uint32_t>(bounds[lo + 3] <= e);
    above = bounds[s + 1];
    if (above <= e) [[unlikely]] {
        s = bisectAbove(bounds, table, e, slot, s, above);
    }
    return s;
}

// findInTable's result from the model's slot words, for the runs: one load gives the first
// candidate c and L[c], L[c + 1], L[c + 2], where the table takes a load for c and then more for
// the bounds, and the symbol's two bounds are selected from them. Only when
// L[c + 2] too lies at or below e (more than two candidates) does a bisection go on through the
// bounds. e is first cut to 32,767, which no bound passes, so the result is the same as for e
// itself and the slot lies inside the 2^(b + 2) words: garbage can never index outside. A
// sentinel cut to 0xFFFF still lies above the cut e.
[[gnu::always_inline]] inline uint32_t findInSlots(const uint32_t* bounds, const uint32_t* table,
                                                   const uint64_t* slots, uint32_t e,
                                                   uint32_t shift, uint32_t& below,
                                                   uint32_t& above) {
    // A branch, not a select: e passes 32,767 only for the last symbol's share of the interval
    // and for garbage, and a predicted branch keeps the cut off the chain from one symbol to the
    // next. The empty statement keeps the compiler from turning it into a select.
    if (e >= ProbabilityWhole) [[unlikely]] {
        asm volatile("");
        e = ProbabilityWhole - 1;
    }
    const uint64_t word = slots[e >> (shift - SlotBitsBeyondTable)];
    const uint32_t lo = static_cast<uint32_t>(word) & 0xFFFFu;
    const uint32_t b0 = static_cast<uint32_t>(word >> 16) & 0xFFFFu;
    const uint32_t b1 = static_cast<uint32_t>(word >> 32) & 0xFFFFu;
    const uint32_t b2 = static_cast<uint32_t>(word >> 48);
    const bool c1 = b1 <= e;
    uint32_t s = lo + static_cast<uint32_t>(c1);
    below = c1 ? b1 : b0;
    above = c1 ? b2 : b1;
    if (above <= e) [[unlikely]] {
        s = bisectAbove(bounds, table, e, e >> shift, s, above);
        below = bounds[s];
    }
    return s;
}

// Which search a step with a table takes: the table's (the symbol-by-symbol API, kept as the
// reference that the runs are tested against) or the slot words' (the runs).
enum class TableSearch { Table, Slots };

template <bool HasTable, ShiftIn Shift = ShiftIn::Branchless,
          TableSearch Search = TableSearch::Table>
[[gnu::always_inline]] inline uint32_t decodeStep(const FrequencyModel& model,
                                                  const SharedShape& shape, uint32_t& offset,
                                                  uint32_t& width, uint8_t*& cursor) {
    const uint32_t* bounds = model.lowerBounds().data();
    const uint32_t w = width;
    const uint32_t r = w >> ProbabilityBits;
    uint32_t s;
    uint32_t low;
    uint32_t high;
    if constexpr (HasTable) {
        uint32_t below;
        uint32_t above;
        if constexpr (Search == TableSearch::Slots) {
            s = findInSlots(bounds, model.lookupTable().data(), model.slotWords().data(),
                            offset / r, shape.lookupShift, below, above);
        } else {
            s = findInTable(bounds, model.lookupTable().data(), offset / r, shape.lookupShift,
                            shape.lookupLimit, above);
            below = bounds[s];
        }
        low = below * r;
        high = s == shape.highestSymbol ? w : above * r;
    } else {
        uint32_t lo = 0;
        uint32_t hi = shape.alphabetSize;
        uint32_t mid = hi >> 1;
        low = 0;
        high = w;
        do {
            const uint32_t x = bounds[mid] * r;
            if (x > offset) {
                hi = mid;
                high = x;
            } else {
                lo = mid;
                low = x;
            }
            mid = (lo + hi) >> 1;
        } while (mid != lo);
        s = lo;
    }
    offset -= low;
    width = high - low;
    // The same shifts as the encoder's, one byte in for every byte it wrote: the width (at least
    // 2^9, as every symbol keeps one unit of a width ≥ 2^24) needs k = clz / 8 byte shifts, 0, 1
    // or 2.
    if constexpr (Shift == ShiftIn::Branchy) {
        while (width < (1u << 24)) {
            offset = (offset << 8) | *++cursor;
            width <<= 8;
        }
        return s;
    }
    // Without a branch: the next two bytes are read in any case (the callers leave room for two
    // per symbol) and the top k of them shifted in; for k = 0 nothing changes.
    const uint32_t k = leadingZeroBytes(width);
    const uint32_t next = (uint32_t{cursor[1]} << 8) | uint32_t{cursor[2]};
    offset = (offset << (8 * k)) | (next >> (16 - 8 * k));
    width <<= 8 * k;
    cursor += k;
    return s;
}

} // namespace talvex::coder

// The low-order bit split: colour codes that interleave the bits of a pixel's three channels, the
// ascending list of an image's distinct codes, and the ranks by which each pixel names its code
// within the group of codes that share its high part.
#include "transforms/transforms.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <memory>
#include <new>
#include <utility>

namespace talvex {

namespace {

constexpr int32_t CodeBits = 24;
constexpr uint32_t CodeLimit = 1u << CodeBits; // every ColourCode is below this

// spreadBits[v]: bit k of v moved to bit 3k, so three spread bytes interleave with two shifts.
constexpr std::array<uint32_t, 256> makeSpreadTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t v = 0; v < 256; ++v) {
        uint32_t spread = 0;
        for (uint32_t k = 0; k < 8; ++k) {
            spread |= ((v >> k) & 1u) << (3 * k);
        }
        table[v] = spread;
    }
    return table;
}
constexpr std::array<uint32_t, 256> spreadBits = makeSpreadTable();

// gatherBits[j][v]: the channel bits held by code byte j = v, as blue | green << 8 | red << 16.
// Code bit p belongs to channel p mod 3 (0 blue, 1 green, 2 red) as its bit p / 3, so three
// lookups take a whole code apart.
constexpr std::array<std::array<uint32_t, 256>, 3> makeGatherTables() {
    std::array<std::array<uint32_t, 256>, 3> tables{};
    for (uint32_t j = 0; j < 3; ++j) {
        for (uint32_t v = 0; v < 256; ++v) {
            uint32_t packed = 0;
            for (uint32_t t = 0; t < 8; ++t) {
                const uint32_t p = 8 * j + t;
                packed |= ((v >> t) & 1u) << (8 * (p % 3) + p / 3);
            }
            tables[j][v] = packed;
        }
    }
    return tables;
}
constexpr std::array<std::array<uint32_t, 256>, 3> gatherBits = makeGatherTables();

inline uint32_t interleave(uint32_t red, uint32_t green, uint32_t blue) {
    return (spreadBits[red] << 2) | (spreadBits[green] << 1) | spreadBits[blue];
}

// The three channels of a code (only bits 0 … 23 are read) as blue | green << 8 | red << 16.
inline uint32_t gather(uint32_t code) {
    return gatherBits[0][code & 0xFF] | gatherBits[1][(code >> 8) & 0xFF] |
           gatherBits[2][(code >> 16) & 0xFF];
}

// Population count without relying on a POPCNT instruction (not in the x86-64 baseline).
inline uint32_t countBits(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<uint32_t>((x * 0x0101010101010101u) >> 56);
}

// The number of set bits of every byte, for groups that fit in one: at depth 1 a group is the
// eight codes of one byte of a mark word, and a rank the set bits below the code's own.
constexpr std::array<uint8_t, 256> byteBitCounts = [] {
    std::array<uint8_t, 256> counts{};
    for (uint32_t b = 0; b < 256; ++b) {
        counts[b] = static_cast<uint8_t>((b & 1) + counts[b >> 1]);
    }
    return counts;
}();

// The marked codes in ascending order.
bool listCodes(std::span<const uint64_t> seen, IntList& codes) {
    size_t distinct = 0;
    for (const uint64_t word : seen) {
        distinct += countBits(word);
    }
    if (!tryResize(codes.values, distinct)) {
        return false;
    }
    size_t next = 0;
    for (size_t w = 0; w < seen.size(); ++w) {
        for (uint64_t word = seen[w]; word != 0; word &= word - 1) {
            codes.values[next++] = static_cast<int32_t>(w * 64 + std::countr_zero(word));
        }
    }
    return true;
}

// The rank of marked code v: the marks below it in its group. A group is the aligned run of
// 2^(3d) possible codes sharing one high part; runs of 8 or 64 codes lie inside one 64-bit word
// of the marks, a run of 512 spans 8 words and `before` adds the marks of the run's earlier words.
struct RankShape {
    uint32_t groupBitsInWord;
    bool multiWord;
};

inline RankShape rankShape(int32_t depth) {
    const uint32_t groupLimit = 1u << (3 * depth);
    return {groupLimit < 64 ? groupLimit : 64, groupLimit > 64};
}

inline uint32_t rankOf(const uint64_t* seen, const uint16_t* before, RankShape shape, uint32_t v) {
    const uint32_t bit = v & 63;
    const uint32_t groupStart = bit & ~(shape.groupBitsInWord - 1);
    const uint64_t below = ((uint64_t{1} << bit) - 1) & ~((uint64_t{1} << groupStart) - 1);
    return countBits(seen[v >> 6] & below) + (shape.multiWord ? before[v >> 6] : 0u);
}

// before[w] for depth 3 (empty otherwise), from the marks.
bool countBefore(std::span<const uint64_t> seen, int32_t depth, std::vector<uint16_t>& before) {
    const uint32_t groupLimit = 1u << (3 * depth);
    const uint32_t wordsPerGroup = groupLimit > 64 ? groupLimit / 64 : 1;
    before.clear();
    if (wordsPerGroup == 1) {
        return true;
    }
    if (!tryResize(before, seen.size())) {
        return false;
    }
    uint32_t sum = 0;
    for (size_t w = 0; w < seen.size(); ++w) {
        sum = (w % wordsPerGroup == 0) ? 0 : sum;
        before[w] = static_cast<uint16_t>(sum);
        sum += countBits(seen[w]);
    }
    return true;
}

// The stored form of an ascending list of full codes, in place: each code becomes its low part,
// flagged when it continues the group of the code before.
void storeLowParts(std::span<int32_t> codes, int32_t depth) {
    const int32_t shift = 3 * depth;
    const int32_t groupLimit = 1 << shift;
    const int32_t lowMask = groupLimit - 1;
    uint32_t previous = CodeLimit;
    for (int32_t& entry : codes) {
        const uint32_t high = static_cast<uint32_t>(entry) >> shift;
        const int32_t low = entry & lowMask;
        entry = high == previous ? low | groupLimit : low;
        previous = high;
    }
}

} // namespace

bool markPictureCodes(const Raster& raster, int32_t depth, CodeMarks& marks) {
    marks = CodeMarks{};
    if (depth < 1 || depth > MaxDepth || !startCodeMarks(marks)) {
        return false;
    }
    uint64_t* seen = marks.seen.data();
    const uint8_t* pixel = raster.bytes.data();
    const size_t count = raster.bytes.size() / 3;
    for (size_t i = 0; i < count; ++i, pixel += 3) {
        const uint32_t v = interleave(pixel[2], pixel[1], pixel[0]);
        seen[v >> 6] |= uint64_t{1} << (v & 63);
    }
    return finishCodeMarks(depth, marks);
}

bool startCodeMarks(CodeMarks& marks) {
    marks = CodeMarks{};
    return tryResize(marks.seen, CodeLimit / 64);
}

void markCodes(std::span<const uint8_t> pixels, CodeMarks& marks) {
    uint64_t* seen = marks.seen.data();
    const uint8_t* pixel = pixels.data();
    const size_t count = pixels.size() / 3;
    // Most pixels' codes are marked already: only a new one costs the atomic update.
    for (size_t i = 0; i < count; ++i, pixel += 3) {
        const uint32_t v = interleave(pixel[2], pixel[1], pixel[0]);
        const uint64_t bit = uint64_t{1} << (v & 63);
        std::atomic_ref<uint64_t> word(seen[v >> 6]);
        if ((word.load(std::memory_order_relaxed) & bit) == 0) {
            word.fetch_or(bit, std::memory_order_relaxed);
        }
    }
}

bool finishCodeMarks(int32_t depth, CodeMarks& marks) {
    if (depth < 1 || depth > MaxDepth || marks.seen.size() != CodeLimit / 64) {
        return false;
    }
    marks.depth = depth;
    if (!countBefore(marks.seen, depth, marks.before)) {
        return false;
    }
    // The largest rank is the size of the largest group less one: every marked code is some
    // pixel's code, and the highest code of a group has all the others of the group below it.
    const uint32_t groupLimit = 1u << (3 * depth);
    const uint32_t groupsPerWord = groupLimit < 64 ? 64 / groupLimit : 1;
    const uint32_t wordsPerGroup = groupLimit > 64 ? groupLimit / 64 : 1;
    const uint64_t groupMask = groupLimit < 64 ? (uint64_t{1} << groupLimit) - 1 : ~uint64_t{0};
    uint32_t largest = 0;
    for (size_t w = 0; w < marks.seen.size(); w += wordsPerGroup) {
        if (wordsPerGroup > 1) {
            uint32_t group = 0;
            for (uint32_t k = 0; k < wordsPerGroup; ++k) {
                group += countBits(marks.seen[w + k]);
            }
            largest = std::max(largest, group);
            continue;
        }
        const uint64_t word = marks.seen[w];
        if (word == 0) {
            continue;
        }
        if (groupLimit == 8) {
            // A group per byte: its size from the table.
            for (uint32_t g = 0; g < 8; ++g) {
                largest = std::max(largest, uint32_t{byteBitCounts[(word >> (8 * g)) & 0xFF]});
            }
            continue;
        }
        for (uint32_t g = 0; g < groupsPerWord; ++g) {
            largest = std::max(largest, countBits((word >> (g * groupLimit % 64)) & groupMask));
        }
    }
    marks.largestRank = largest == 0 ? 0 : static_cast<int32_t>(largest - 1);
    return true;
}

uint32_t colourCode(const uint8_t* pixel) {
    return interleave(pixel[2], pixel[1], pixel[0]);
}

void splitKnownCodes(std::span<const uint32_t> distinct, std::span<const uint32_t> positions,
                     int32_t depth, std::span<int32_t> ranks, std::span<int32_t> storedList) {
    // Each distinct code's group starts at the first code of its high part; the group starts
    // are kept in the list's room until the list is made.
    const int shift = 3 * depth;
    for (size_t j = 0; j < distinct.size(); ++j) {
        const bool continues = j > 0 && distinct[j] >> shift == distinct[j - 1] >> shift;
        storedList[j] = continues ? storedList[j - 1] : static_cast<int32_t>(j);
    }
    for (size_t i = 0; i < positions.size(); ++i) {
        const uint32_t position = positions[i];
        ranks[i] = static_cast<int32_t>(position) - storedList[position];
    }
    for (size_t j = 0; j < distinct.size(); ++j) {
        storedList[j] = static_cast<int32_t>(distinct[j]);
    }
    storeLowParts(storedList.first(distinct.size()), depth);
}

bool storedCodeList(const CodeMarks& marks, IntList& codeList) {
    codeList.values.clear();
    if (marks.depth < 1 || marks.depth > MaxDepth || marks.seen.size() != CodeLimit / 64 ||
        !listCodes(marks.seen, codeList)) {
        codeList.values.clear();
        return false;
    }
    storeLowParts(codeList.values, marks.depth);
    return true;
}

void pictureRanks(const CodeMarks& marks, const Raster& raster, size_t first,
                  std::span<int32_t> ranks) {
    pixelRanks(marks, std::span(raster.bytes).subspan(first * 3, ranks.size() * 3), ranks);
}

bool pixelRanks(const CodeMarks& marks, std::span<const uint8_t> pixels, std::span<int32_t> ranks) {
    const RankShape shape = rankShape(marks.depth);
    const uint64_t* seen = marks.seen.data();
    const uint16_t* before = marks.before.data();
    const uint8_t* pixel = pixels.data();
    // Whether every code was marked, gathered without a branch.
    uint64_t marked = 1;
    if (marks.depth == 1) {
        for (int32_t& rank : ranks) {
            const uint32_t v = interleave(pixel[2], pixel[1], pixel[0]);
            const auto group = static_cast<uint32_t>(seen[v >> 6] >> (v & 56));
            marked &= group >> (v & 7);
            rank = byteBitCounts[group & ((1u << (v & 7)) - 1)];
            pixel += 3;
        }
        return (marked & 1) != 0;
    }
    for (int32_t& rank : ranks) {
        const uint32_t v = interleave(pixel[2], pixel[1], pixel[0]);
        marked &= seen[v >> 6] >> (v & 63);
        rank = static_cast<int32_t>(rankOf(seen, before, shape, v));
        pixel += 3;
    }
    return (marked & 1) != 0;
}

bool startLowBitJoin(int32_t depth, LowBitJoin& join) {
    join = LowBitJoin{};
    if (depth < 1 || depth > MaxDepth) {
        return false;
    }
    join.depth = depth;
    // One bit per possible high part (at most 2^21, 256 KiB, which stays in cache while the
    // pixels mark it): whether it occurs in the picture.
    const size_t highLimit = size_t{CodeLimit} >> (3 * depth);
    return tryResize(join.present, (highLimit + 63) / 64);
}

namespace {

// joinHighParts and parkHighParts: each pixel's high part marked as present and parked in its own
// three bytes, with its rank beside it when there are ranks. A high-plane value outside its
// channel's range cannot come from a valid file; a sum below 0 becomes a huge unsigned value and
// fails like one above it.
template <bool WithRanks>
bool parkPixels(LowBitJoin& join, std::span<const int16_t> red,
                std::span<const int16_t> greenLessRed, std::span<const int16_t> blueLessRed,
                const uint16_t* ranks, std::span<uint8_t> pixels) {
    const size_t count = red.size();
    if (join.present.empty() || greenLessRed.size() != count || blueLessRed.size() != count ||
        pixels.size() != count * 3) {
        return false;
    }
    const uint32_t highMax = 255u >> join.depth; // largest value of a channel's high part
    const int shift = WithRanks ? 3 * join.depth : 0;
    const uint32_t rankLimit = 1u << (3 * join.depth);
    uint64_t* const present = join.present.data();
    uint8_t* pixel = pixels.data();
    for (size_t i = 0; i < count; ++i, pixel += 3) {
        const int32_t v = red[i];
        const auto r = static_cast<uint32_t>(v);
        const auto g = static_cast<uint32_t>(v + greenLessRed[i]);
        const auto b = static_cast<uint32_t>(v + blueLessRed[i]);
        if ((r | g | b) > highMax || (WithRanks && ranks[i] >= rankLimit)) {
            return false;
        }
        const uint32_t h = interleave(r, g, b);
        present[h >> 6] |= uint64_t{1} << (h & 63);
        const uint32_t parked = WithRanks ? (h << shift) | ranks[i] : h;
        pixel[0] = static_cast<uint8_t>(parked);
        pixel[1] = static_cast<uint8_t>(parked >> 8);
        pixel[2] = static_cast<uint8_t>(parked >> 16);
    }
    return true;
}

// joinColours and joinParkedColours: each pixel's colour from its high part h and rank k, as
// `parkedAt(i, pixel)` gives them. A rank names a code of the pixel's own group: the entry it
// points at must exist and carry the pixel's high part.
template <typename Parked>
bool colourPixels(const LowBitJoin& join, const IntList& codeList, std::span<uint8_t> pixels,
                  const Parked& parkedAt) {
    const int32_t shift = 3 * join.depth;
    const auto groupLimit = uint32_t{1} << shift;
    const size_t highLimit = size_t{CodeLimit} >> shift;
    const int32_t* const starts = join.starts->cells().data();
    const std::vector<int32_t>& list = codeList.values;
    const size_t listSize = list.size();
    uint8_t* pixel = pixels.data();
    for (size_t i = 0; i < pixels.size() / 3; ++i, pixel += 3) {
        const auto [h, k] = parkedAt(i, pixel);
        if (h >= highLimit) {
            return false; // not reached: only valid high parts were parked
        }
        const int32_t start = starts[h];
        const size_t index = static_cast<size_t>(start) + k;
        if (start < 0 || k >= groupLimit || index >= listSize ||
            (static_cast<uint32_t>(list[index]) >> shift) != h) {
            return false;
        }
        const uint32_t packed = gather(static_cast<uint32_t>(list[index]));
        pixel[0] = static_cast<uint8_t>(packed);
        pixel[1] = static_cast<uint8_t>(packed >> 8);
        pixel[2] = static_cast<uint8_t>(packed >> 16);
    }
    return true;
}

uint32_t loadParked(const uint8_t* pixel) {
    return pixel[0] | uint32_t{pixel[1]} << 8 | uint32_t{pixel[2]} << 16;
}

} // namespace

bool joinHighParts(LowBitJoin& join, std::span<const int16_t> red,
                   std::span<const int16_t> greenLessRed, std::span<const int16_t> blueLessRed,
                   std::span<uint8_t> pixels) {
    // Each pixel's high part (at most 21 bits) is parked in its own three bytes until its colour
    // replaces it, so the colours are found from one 3-byte value instead of three planes.
    return parkPixels<false>(join, red, greenLessRed, blueLessRed, nullptr, pixels);
}

bool finishLowBitJoin(LowBitJoin& join, IntList& codeList) {
    if (join.present.empty()) {
        return false;
    }
    const int32_t shift = 3 * join.depth;
    const int32_t groupLimit = 1 << shift;
    const int32_t lowMask = groupLimit - 1;
    const size_t highLimit = size_t{CodeLimit} >> shift;
    size_t highParts = 0;
    for (const uint64_t word : join.present) {
        highParts += countBits(word);
    }

    // The list as the split leaves it: entry 0 starts a group, every value is a low part plus at
    // most the flag, one group per high part of the picture, and strictly ascending low parts
    // within a group (the full codes were distinct and sorted).
    std::vector<int32_t>& list = codeList.values;
    size_t groups = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const int32_t entry = list[i];
        if (entry < 0 || entry >= 2 * groupLimit) {
            return false;
        }
        if (entry < groupLimit) {
            ++groups;
        } else if (i == 0 || (entry & lowMask) <= (list[i - 1] & lowMask)) {
            return false;
        }
    }
    if (groups != highParts) {
        return false;
    }

    // Give each group, in order, the next high part of the picture in ascending order; the
    // bucket of that high part then holds where its group starts in the list. Only the buckets
    // of high parts that occur are written, and only they are read below: every pixel's high
    // part occurs, and as many groups as high parts give each one its group.
    // A lack of memory is not damage: std::bad_alloc goes to the caller.
    join.starts = std::make_unique<LargeArray<int32_t>>(highLimit);
    int32_t* const starts = join.starts->cells().data();
    const std::vector<uint64_t>& present = join.present;
    uint32_t high = 0;
    size_t word = 0;
    uint64_t bits = present[0];
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] < groupLimit) {
            while (bits == 0) {
                bits = present[++word];
            }
            high = static_cast<uint32_t>(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
            bits &= bits - 1;
            starts[high] = static_cast<int32_t>(i);
        }
        list[i] = static_cast<int32_t>(high << shift) | (list[i] & lowMask);
    }
    return true;
}

bool joinColours(const LowBitJoin& join, const IntList& codeList, std::span<const uint16_t> ranks,
                 std::span<uint8_t> pixels) {
    if (join.starts == nullptr || pixels.size() != ranks.size() * 3) {
        return false;
    }
    return colourPixels(join, codeList, pixels, [&](size_t i, const uint8_t* pixel) {
        return std::pair<uint32_t, uint32_t>(loadParked(pixel), ranks[i]);
    });
}

bool parkHighParts(LowBitJoin& join, std::span<const int16_t> red,
                   std::span<const int16_t> greenLessRed, std::span<const int16_t> blueLessRed,
                   std::span<const uint16_t> ranks, std::span<uint8_t> pixels) {
    if (ranks.size() != red.size()) {
        return false;
    }
    return parkPixels<true>(join, red, greenLessRed, blueLessRed, ranks.data(), pixels);
}

bool joinParkedColours(const LowBitJoin& join, const IntList& codeList, std::span<uint8_t> pixels) {
    if (join.starts == nullptr || pixels.size() % 3 != 0) {
        return false;
    }
    const int shift = 3 * join.depth;
    const uint32_t rankMask = (1u << shift) - 1;
    return colourPixels(join, codeList, pixels, [&](size_t, const uint8_t* pixel) {
        const uint32_t parked = loadParked(pixel);
        return std::pair<uint32_t, uint32_t>(parked >> shift, parked & rankMask);
    });
}

bool joinLowBitPlanes(std::span<const int16_t> red, std::span<const int16_t> greenLessRed,
                      std::span<const int16_t> blueLessRed, std::span<const uint16_t> ranks,
                      IntList& codeList, int32_t depth, Raster& raster) {
    const size_t count = ranks.size();
    if (depth < 1 || depth > MaxDepth || red.size() != count || greenLessRed.size() != count ||
        blueLessRed.size() != count || raster.width < 0 || raster.height < 0 ||
        static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height) != count ||
        raster.bytes.size() != count * 3) {
        return false;
    }
    LowBitJoin join;
    const std::span<uint8_t> pixels(raster.bytes.data(), count * 3);
    try {
        return startLowBitJoin(depth, join) &&
               joinHighParts(join, red, greenLessRed, blueLessRed, pixels) &&
               finishLowBitJoin(join, codeList) && joinColours(join, codeList, ranks, pixels);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace talvex

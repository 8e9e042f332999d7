// Fuzz target: the block decoder on any bytes, accepting any count. A block that decodes must
// hold as many values as its header says, every one inside the header's alphabet, and coding
// those values again must give a block that decodes to them; the same bytes must be refused
// when the caller expects another count.
#include "fuzz/fuzz_support.h"

#include "common/pictures.h"
#include "streams/streams.h"

namespace {

using talvex::fuzz::fail;

constexpr const char* Target = "block_decode";

uint32_t word(const uint8_t* at) {
    return uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
           (uint32_t{at[3]} << 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    uint32_t minValue = 0;
    int32_t count = -1;
    uint32_t alphabetSize = 0;
    if (size >= static_cast<size_t>(talvex::BlockHeaderBytes)) {
        minValue = word(data);
        count = static_cast<int32_t>(word(data + 4));
        alphabetSize = word(data + 8);
        // Negative counts must be refused before allocating, so they run; see MaxFuzzPixels.
        if (count > talvex::fuzz::MaxFuzzPixels) {
            return 0;
        }
    }
    talvex::IntList list;
    if (!talvex::decodeBlock(bytes, -1, list)) {
        return 0;
    }
    if (count < 0 || list.count() != count || alphabetSize < 2 || alphabetSize > 2048) {
        fail(Target, "a block decoded to another count than its header's, or a bad alphabet");
    }
    for (const int32_t v : list.values) {
        if (static_cast<uint32_t>(v) - minValue >= alphabetSize) {
            fail(Target, "a decoded value lies outside the block's alphabet");
        }
    }
    talvex::IntList other;
    if (count < INT32_MAX && talvex::decodeBlock(bytes, count + 1, other)) {
        fail(Target, "a block was accepted for a count it does not hold");
    }
    // The values span at most 2,048 symbols unless minValue + symbol wrapped past 2^31, which
    // an encoder never produces; only the unwrapped ones can be coded again.
    if (int64_t{static_cast<int32_t>(minValue)} + alphabetSize - 1 <= INT32_MAX) {
        const talvex::CodedBlock again = talvex::encodeBlock(list.values);
        talvex::IntList back;
        if (!talvex::decodeBlock(again.data, count, back) || back.values != list.values) {
            fail(Target, "decoded values do not survive coding them again");
        }
    }
    return 0;
}

// Fuzz target: coding values into a block and decoding them back. The values come from the
// input and span at most 2,048 symbols; they must come back exactly, with or without the count
// given, while the block cut by its last byte and the block offered for another count must be
// refused.
//
// Input: base (4 bytes, little-endian, signed), span (2 bytes: 1 + v % 2,048), repeat (1 byte:
// 1 + v % 64), then one 2-byte offset per value (v % span). The values base + offset are
// repeated `repeat` times, so that a short input can still fill several chunks of 65,536.
#include "fuzz/fuzz_support.h"

#include "common/pictures.h"
#include "streams/streams.h"

#include <vector>

namespace {

using talvex::fuzz::fail;

constexpr const char* Target = "block_round_trip";
constexpr int32_t MaxSpan = 2048;
constexpr uint32_t MaxRepeat = 64;
// A little over three chunks: chunk boundaries, where the models run on into the next code
// stream, are the place where a round trip can break.
constexpr size_t MaxValues = 3 * size_t{talvex::ChunkSymbols} + 17;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvex::fuzz::ByteReader in({data, size});
    const auto base = static_cast<int32_t>(in.u32());
    const int32_t span = 1 + in.u16() % MaxSpan;
    const uint32_t repeat = 1 + in.u8() % MaxRepeat;
    // The largest value base + span − 1 must stay inside int32.
    const int32_t low = base > INT32_MAX - (span - 1) ? INT32_MAX - (span - 1) : base;

    std::vector<int32_t> pattern;
    for (std::span<const uint8_t> rest = in.rest(); rest.size() >= 2; rest = rest.subspan(2)) {
        pattern.push_back(low + (rest[0] | (rest[1] << 8)) % span);
    }
    std::vector<int32_t> values;
    for (uint32_t r = 0; r < repeat && values.size() < MaxValues; ++r) {
        values.insert(values.end(), pattern.begin(), pattern.end());
    }
    if (values.size() > MaxValues) {
        values.resize(MaxValues);
    }

    const talvex::CodedBlock block = talvex::encodeBlock(values);
    const auto count = static_cast<int32_t>(values.size());
    talvex::IntList back;
    if (!talvex::decodeBlock(block.data, count, back) || back.values != values) {
        fail(Target, "values did not come back from their block");
    }
    if (!talvex::decodeBlock(block.data, -1, back) || back.values != values) {
        fail(Target, "values did not come back from their block without a count");
    }
    const std::span<const uint8_t> bytes(block.data);
    if (talvex::decodeBlock(bytes.first(bytes.size() - 1), count, back)) {
        fail(Target, "a block cut by its last byte was accepted");
    }
    if (talvex::decodeBlock(bytes, count + 1, back)) {
        fail(Target, "a block was accepted for one value more than it holds");
    }
    return 0;
}

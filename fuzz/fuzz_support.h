// Shared pieces of the fuzz targets: the entry point every target defines, the size cap each one
// applies before it allocates, a broken-property report, and a reader that turns the fuzzer's
// bytes into numbers. Plain C++: the same targets build under libFuzzer, GCC and MinGW-w64.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

// Runs one input. Returns 0; a broken property aborts the process instead.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace talvex::fuzz {

// Every target keeps what it allocates for one input under 2^22 (about 4 M) pixels or values.
// A file of a few hundred bytes may legitimately describe a picture that large (the records'
// minimum sizes grow by only two bytes per 65,536 values), and every such picture costs a few
// hundred MiB at most, so the fuzzer's RSS limit of 2 GiB then flags leaks and runaway
// allocations, not honest pictures; and one input decodes within a second or so, so its 10 s
// timeout flags hangs, not size.
inline constexpr int64_t MaxFuzzPixels = int64_t{1} << 22;

// A property of the code under test does not hold: say which and abort, so that libFuzzer keeps
// the input as a crash and the replay test fails.
[[noreturn]] inline void fail(const char* target, const char* what) {
    std::fprintf(stderr, "fuzz target %s: %s\n", target, what);
    std::fflush(stderr);
    std::abort();
}

// Reads numbers from the front of the input; past its end every number is 0, so that any input,
// however short, describes a complete case.
class ByteReader {
public:
    explicit ByteReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

    uint8_t u8() { return position_ < bytes_.size() ? bytes_[position_++] : 0; }
    uint16_t u16() {
        const uint16_t low = u8();
        return static_cast<uint16_t>(low | (u8() << 8));
    }
    uint32_t u32() {
        const uint32_t low = u16();
        return low | (uint32_t{u16()} << 16);
    }
    // A signed 16-bit value, except that the two extremes stand for the 32-bit extremes: damaged
    // files hold values of any size, and the edges of int32 are where arithmetic breaks.
    int32_t value() {
        const auto v = static_cast<int16_t>(u16());
        if (v == INT16_MAX) {
            return INT32_MAX;
        }
        if (v == INT16_MIN) {
            return INT32_MIN;
        }
        return v;
    }
    std::span<const uint8_t> rest() const {
        return bytes_.subspan(std::min(position_, bytes_.size()));
    }

private:
    std::span<const uint8_t> bytes_;
    size_t position_ = 0;
};

} // namespace talvex::fuzz

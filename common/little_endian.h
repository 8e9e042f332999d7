// Little-endian 32-bit words, the form of every fixed-size number in a compressed file, and the
// 64-bit words of its integrity trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace talvex {

inline constexpr size_t WordBytes = 4;

// Appends `word`, low byte first.
template <typename Allocator>
void appendWord(std::vector<uint8_t, Allocator>& bytes, uint32_t word) {
    for (size_t i = 0; i < WordBytes; ++i) {
        bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
    }
}

// Stores `word` at `at`, low byte first; `at` must have room for 4 bytes.
inline void storeWord(uint8_t* at, uint32_t word) {
    for (size_t i = 0; i < WordBytes; ++i) {
        at[i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// The word at `at`, low byte first; `at` must hold 4 bytes.
inline uint32_t loadWord(const uint8_t* at) {
    uint32_t word = 0;
    for (size_t i = 0; i < WordBytes; ++i) {
        word |= static_cast<uint32_t>(at[i]) << (8 * i);
    }
    return word;
}

// The word at `offset` in `bytes`; the caller has checked that 4 bytes are there.
inline uint32_t readWord(std::span<const uint8_t> bytes, size_t offset) {
    return loadWord(bytes.data() + offset);
}

inline constexpr size_t Word64Bytes = 8;

// Stores the 64-bit `word` at `at`, low byte first; `at` must have room for 8 bytes.
inline void storeWord64(uint8_t* at, uint64_t word) {
    for (size_t i = 0; i < Word64Bytes; ++i) {
        at[i] = static_cast<uint8_t>(word >> (8 * i));
    }
}

// The 64-bit word at `at`, low byte first; `at` must hold 8 bytes.
inline uint64_t loadWord64(const uint8_t* at) {
    uint64_t word = 0;
    for (size_t i = 0; i < Word64Bytes; ++i) {
        word |= static_cast<uint64_t>(at[i]) << (8 * i);
    }
    return word;
}

} // namespace talvex

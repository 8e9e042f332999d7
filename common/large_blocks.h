// Memory for the large arrays of one picture: blocks that come zeroed, and the allocator and
// array types built on them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace talvex {

// Memory for the large arrays of one picture (its pixels, a plane's residuals). On Linux a
// block of 2 MiB or more is mapped from the system on its own and marked for transparent huge
// pages, so that first touching it faults once per 2 MiB instead of once per 4 KiB, a large
// part of a whole compress otherwise. On Windows a block of 512 KiB or more comes from
// VirtualAlloc, zeroed as its pages are first touched, or is one released before and kept for
// reuse, which is cleared when it is handed out again. Smaller blocks and other systems come
// from the heap, zeroed by calloc, which writes no zeros over memory fresh from the system.
// Every block allocateLargeBlock gives comes zeroed. It throws std::bad_alloc when the memory
// cannot be had.
void* allocateLargeBlock(size_t bytes);
// The same for a caller that writes every byte it reads (operator new's callers): the contents
// are unspecified, so a block kept for reuse on Windows is handed out without a second clearing.
// Released with releaseLargeBlock.
void* allocateUnclearedLargeBlock(size_t bytes);
void releaseLargeBlock(void* block, size_t bytes) noexcept;
// Test seam: every large block of more than `bytes` fails as the system's refusal would
// (std::bad_alloc), so that a lack of memory can be met at will; 0 turns it off.
void setLargeBlockLimitForTesting(size_t bytes);

template <typename T> struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <typename U> LargeBlockAllocator(const LargeBlockAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { releaseLargeBlock(p, n * sizeof(T)); }
    // Blocks come zeroed (see allocateLargeBlock), so growing a vector into fresh capacity leaves
    // its new elements as they are instead of storing zeros over them: the first touch of a
    // picture's pages then happens where its rows are filled, on the threads filling them. The
    // elements are default-initialised, not value-initialised: a vector that shrinks and grows
    // again within the capacity it has keeps whatever its old elements held there.
    template <typename U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args> void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <typename U> bool operator==(const LargeBlockAllocator<U>&) const noexcept {
        return true;
    }
};

// Resize a vector, reporting a failed allocation as false instead of throwing.
template <typename T, typename A> bool tryResize(std::vector<T, A>& v, size_t count) {
    try {
        v.resize(count);
        return true;
    } catch (...) {
        return false;
    }
}

// An array of `count` values of a trivial type in a large block of its own, released with the
// array. Its cells come zeroed, as every block of allocateLargeBlock does; the array stores
// nothing over them itself.
template <typename T> class LargeArray {
public:
    explicit LargeArray(size_t count)
        : count_(count), cells_(static_cast<T*>(allocateLargeBlock(count * sizeof(T)))) {}
    LargeArray(const LargeArray&) = delete;
    LargeArray& operator=(const LargeArray&) = delete;
    ~LargeArray() { releaseLargeBlock(cells_, count_ * sizeof(T)); }

    std::span<T> cells() { return {cells_, count_}; }

private:
    size_t count_;
    T* cells_;
};

// The bytes of a picture, and other byte arrays of a picture's size (coded blocks).
using PixelBytes = std::vector<uint8_t, LargeBlockAllocator<uint8_t>>;
using LargeBytes = PixelBytes;

} // namespace talvex

// The Windows programs' operator new and delete: every form hands out memory of the size and
// alignment asked for, small and large alike, that the matching delete takes back, also after
// large blocks have been kept and handed out again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

// Writes every byte, so that a block shorter than asked for or overlapping its header shows.
void fill(void* p, size_t size, unsigned char value) {
    std::memset(p, value, size);
}

TEST(WindowsNew, EveryFormSmallAndLarge) {
    for (const size_t size : {size_t{0}, size_t{1}, size_t{24}, size_t{512} << 10,
                              (size_t{512} << 10) - 16, size_t{3} << 20}) {
        SCOPED_TRACE(size);
        void* plain = ::operator new(size);
        fill(plain, size, 1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(plain) % 16, 0u);
        ::operator delete(plain);
        void* sized = ::operator new[](size);
        fill(sized, size, 2);
        ::operator delete[](sized, size);
        void* quiet = ::operator new(size, std::nothrow);
        ASSERT_NE(quiet, nullptr);
        fill(quiet, size, 3);
        ::operator delete(quiet, std::nothrow);
        for (const size_t align : {size_t{32}, size_t{4096}, size_t{1} << 16}) {
            SCOPED_TRACE(align);
            const auto a = std::align_val_t{align};
            void* aligned = ::operator new(size, a);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % align, 0u);
            fill(aligned, size, 4);
            ::operator delete(aligned, size, a);
            void* array = ::operator new[](size, a, std::nothrow);
            ASSERT_NE(array, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(array) % align, 0u);
            fill(array, size, 5);
            ::operator delete[](array, a);
        }
    }
}

// Large buffers made and dropped again, as the coding steps do: each keeps its contents while
// others of about its size come and go, and a request too large to meet throws.
TEST(WindowsNew, LargeBuffersComeAndGo) {
    for (int round = 0; round < 20; ++round) {
        std::vector<std::vector<uint32_t>> live;
        for (size_t k = 0; k < 5; ++k) {
            live.emplace_back((size_t{1} << 18) * (k + 1) + static_cast<size_t>(round),
                              static_cast<uint32_t>(k + 1));
        }
        for (size_t k = 0; k < live.size(); ++k) {
            const auto value = static_cast<uint32_t>(k + 1);
            EXPECT_TRUE(std::all_of(live[k].begin(), live[k].end(),
                                    [&](uint32_t v) { return v == value; }));
        }
    }
    // Not a constant, which the compiler would refuse.
    volatile size_t tooLarge = SIZE_MAX - 8;
    EXPECT_THROW(static_cast<void>(::operator new(tooLarge)), std::bad_alloc);
    EXPECT_EQ(::operator new(tooLarge, std::nothrow), nullptr);
}

} // namespace

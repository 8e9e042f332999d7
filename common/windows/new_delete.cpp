// The global operator new and delete of the Windows programs (the command-line tool, the window
// program, the benchmarks): requests of 512 KiB and more take large blocks (VirtualAlloc, with a
// few released blocks kept for the next of about their size), smaller ones malloc. The system
// heap commits a block of its own for every such request and hands it back when it is freed, so
// the buffers of a picture's size that each step makes and drops again were faulted in afresh,
// page by page, on every call.
//
// Every allocation starts with a header saying which of the two it came from, so that the
// unsized forms of delete can tell. Linked only into executables, as an object library: a test
// executable that has a replacement of its own keeps that one.
#include "common/large_blocks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t LargeFloor = size_t{512} << 10;

// Just before the pointer handed out; 16 bytes keep malloc's alignment.
struct Header {
    uint32_t offset; // from the start of what was allocated to the pointer handed out
    uint32_t kind;
    size_t bytes; // all that was allocated (large blocks only)
};
static_assert(sizeof(Header) == 16);

constexpr uint32_t Small = 0x6c6c616d;
constexpr uint32_t Large = 0x656772ac;

Header* headerOf(void* p) {
    return static_cast<Header*>(p) - 1;
}

// The memory for `size` bytes aligned to `align` (16 or more, a power of two), or null.
void* tryAllocate(size_t size, size_t align) {
    const size_t extra = sizeof(Header) + (align > sizeof(Header) ? align : 0);
    if (size > SIZE_MAX - extra) {
        return nullptr;
    }
    const size_t bytes = size + extra;
    void* start = nullptr;
    uint32_t kind = Small;
    if (bytes >= LargeFloor) {
        try {
            start = talvex::allocateUnclearedLargeBlock(bytes);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
        kind = Large;
    } else {
        start = std::malloc(bytes);
        if (start == nullptr) {
            return nullptr;
        }
    }
    const auto first = reinterpret_cast<uintptr_t>(start) + sizeof(Header);
    const uintptr_t aligned = align > sizeof(Header) ? (first + align - 1) & ~(align - 1) : first;
    void* p = reinterpret_cast<void*>(aligned);
    *headerOf(p) = {static_cast<uint32_t>(aligned - reinterpret_cast<uintptr_t>(start)), kind,
                    bytes};
    return p;
}

void* allocate(size_t size, size_t align) {
    for (;;) {
        if (void* p = tryAllocate(size, align)) {
            return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            throw std::bad_alloc();
        }
        handler();
    }
}

void* allocateNothrow(size_t size, size_t align) noexcept {
    try {
        return allocate(size, align);
    } catch (...) {
        return nullptr;
    }
}

void release(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    const Header header = *headerOf(p);
    void* start = static_cast<char*>(p) - header.offset;
    if (header.kind == Large) {
        talvex::releaseLargeBlock(start, header.bytes);
    } else {
        std::free(start);
    }
}

size_t alignOf(std::align_val_t align) {
    return static_cast<size_t>(align);
}

} // namespace

// The replacement pairs are over malloc/free and large blocks by design; GCC cannot see that
// operator new is ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(size_t size) {
    return allocate(size, 0);
}
void* operator new[](size_t size) {
    return allocate(size, 0);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return allocateNothrow(size, 0);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return allocateNothrow(size, 0);
}
void* operator new(size_t size, std::align_val_t align) {
    return allocate(size, alignOf(align));
}
void* operator new[](size_t size, std::align_val_t align) {
    return allocate(size, alignOf(align));
}
void* operator new(size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocateNothrow(size, alignOf(align));
}
void* operator new[](size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return allocateNothrow(size, alignOf(align));
}

void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    release(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    release(p);
}

#pragma GCC diagnostic pop

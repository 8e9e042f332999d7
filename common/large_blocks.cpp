// Memory for the large arrays of a picture: on Linux blocks of 2 MiB and more straight from the
// system, aligned to 2 MiB and marked for transparent huge pages where the system has them; on
// Windows blocks of 512 KiB and more from VirtualAlloc.
#include "common/large_blocks.h"

#include <cstdint>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace talvex {

namespace {

// A block from operator new, zeroed as the system's own mappings are.
void* zeroedBlock(size_t bytes) {
    void* block = ::operator new(bytes);
    std::memset(block, 0, bytes);
    return block;
}

} // namespace

#if defined(__linux__)

namespace {

constexpr size_t HugePage = size_t{2} << 20;

size_t mappedBytes(size_t bytes) {
    return (bytes + HugePage - 1) / HugePage * HugePage;
}

} // namespace

void* allocateLargeBlock(size_t bytes) {
    if (bytes < HugePage) {
        return zeroedBlock(bytes);
    }
    if (bytes > SIZE_MAX - 2 * HugePage) {
        throw std::bad_alloc();
    }
    // Mapped with one huge page to spare, then cut to a 2 MiB-aligned start: only aligned
    // ranges can become huge pages.
    const size_t length = mappedBytes(bytes);
    void* mapped = mmap(nullptr, length + HugePage, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    const auto start = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t aligned = (start + HugePage - 1) / HugePage * HugePage;
    if (aligned > start) {
        munmap(mapped, aligned - start);
    }
    const uintptr_t end = start + length + HugePage;
    if (end > aligned + length) {
        munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    }
    void* block = reinterpret_cast<void*>(aligned);
    // Only a hint: without huge pages the block simply keeps its small ones.
    madvise(block, length, MADV_HUGEPAGE);
    return block;
}

void releaseLargeBlock(void* block, size_t bytes) noexcept {
    if (block == nullptr) {
        return;
    }
    if (bytes < HugePage) {
        ::operator delete(block);
        return;
    }
    munmap(block, mappedBytes(bytes));
}

#elif defined(_WIN32)

namespace {

// From this size on the system heap commits a block of its own for every allocation anyway and
// hands it back when it is freed; taken straight from VirtualAlloc instead, the block comes zeroed
// page by page as it is first touched, so neither the memset nor faults on untouched pages are
// paid (a picture's tables are often touched sparsely).
constexpr size_t VirtualFloor = size_t{512} << 10;

} // namespace

void* allocateLargeBlock(size_t bytes) {
    if (bytes < VirtualFloor) {
        return zeroedBlock(bytes);
    }
    void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

void releaseLargeBlock(void* block, size_t bytes) noexcept {
    if (block == nullptr) {
        return;
    }
    if (bytes < VirtualFloor) {
        ::operator delete(block);
        return;
    }
    VirtualFree(block, 0, MEM_RELEASE);
}

#else

void* allocateLargeBlock(size_t bytes) {
    return zeroedBlock(bytes);
}

void releaseLargeBlock(void* block, size_t /*bytes*/) noexcept {
    ::operator delete(block);
}

#endif

} // namespace talvex

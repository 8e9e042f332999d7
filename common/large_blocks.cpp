// Memory for the large arrays of a picture: on Linux blocks of 2 MiB and more straight from the
// system, aligned to 2 MiB and marked for transparent huge pages where the system has them; on
// Windows blocks of 512 KiB and more from VirtualAlloc.
#include "common/large_blocks.h"

#include <atomic>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace talvex {

namespace {

// The test seam of setLargeBlockLimitForTesting: 0 for none.
std::atomic<size_t> largeBlockLimit{0};

// A block past the test's limit is one the system would not give.
void checkLimit(size_t bytes) {
    const size_t limit = largeBlockLimit.load();
    if (limit != 0 && bytes > limit) {
        throw std::bad_alloc();
    }
}

// A block from the heap, zeroed as the system's own mappings are. calloc clears only what it
// does not know to be zero: a block the allocator has just mapped from the system (every block
// of a small picture's size) is not written at all, so its pages are first touched, and faulted
// in, where the picture's data is stored, not by a pass of zeros before it.
void* zeroedBlock(size_t bytes) {
    void* block = std::calloc(bytes == 0 ? 1 : bytes, 1);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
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
    checkLimit(bytes);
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
        std::free(block);
        return;
    }
    munmap(block, mappedBytes(bytes));
}

void* allocateUnclearedLargeBlock(size_t bytes) {
    checkLimit(bytes);
    return allocateLargeBlock(bytes); // fresh mappings come cleared at no cost
}

#elif defined(_WIN32)

namespace {

// From this size on the system heap commits a block of its own for every allocation anyway and
// hands it back when it is freed; taken straight from VirtualAlloc instead, the block comes zeroed
// page by page as it is first touched, so neither the memset nor faults on untouched pages are
// paid (a picture's tables are often touched sparsely).
constexpr size_t VirtualFloor = size_t{512} << 10;

// Windows has no transparent huge pages: first touching a fresh block faults once per 4 KiB,
// several times slower than clearing memory that is already mapped. So a few released blocks
// are kept for the next allocations of about their size (the next operation on a picture of the
// same size, the next part of a batch) and cleared when handed out again, unless the caller asked
// for an uncleared block.
constexpr size_t PageBytes = size_t{4} << 10; // how VirtualAlloc commits a block
constexpr size_t KeptBlocks = 8;
constexpr size_t KeptBytes = size_t{160} << 20;

struct KeptBlock {
    void* block = nullptr;
    size_t bytes = 0; // committed bytes: whole pages
};

// The kept blocks, kept[0 .. keptCount), oldest first.
SRWLOCK keptLock = SRWLOCK_INIT;
KeptBlock kept[KeptBlocks];
size_t keptCount = 0;
size_t keptTotal = 0;

size_t pageBytes(size_t bytes) {
    return (bytes + PageBytes - 1) / PageBytes * PageBytes;
}

// Takes kept[i] out of the list; called with the lock held.
KeptBlock removeKept(size_t i) {
    const KeptBlock found = kept[i];
    for (; i + 1 < keptCount; ++i) {
        kept[i] = kept[i + 1];
    }
    kept[--keptCount] = KeptBlock{};
    keptTotal -= found.bytes;
    return found;
}

// The smallest kept block of at least `bytes` and at most twice as many, taken out of the list.
KeptBlock takeKept(size_t bytes) {
    AcquireSRWLockExclusive(&keptLock);
    size_t best = keptCount;
    for (size_t i = 0; i < keptCount; ++i) {
        const size_t have = kept[i].bytes;
        if (have >= bytes && have / 2 <= bytes && (best == keptCount || have < kept[best].bytes)) {
            best = i;
        }
    }
    const KeptBlock found = best < keptCount ? removeKept(best) : KeptBlock{};
    ReleaseSRWLockExclusive(&keptLock);
    return found;
}

// Keeps a released block, giving the oldest kept ones back to the system to stay within the
// limits; a block too large to keep goes back at once.
void keep(void* block, size_t bytes) {
    if (bytes > KeptBytes / 2) {
        VirtualFree(block, 0, MEM_RELEASE);
        return;
    }
    KeptBlock dropped[KeptBlocks];
    size_t drops = 0;
    AcquireSRWLockExclusive(&keptLock);
    while (keptCount == KeptBlocks || keptTotal + bytes > KeptBytes) {
        dropped[drops++] = removeKept(0);
    }
    kept[keptCount++] = {block, bytes};
    keptTotal += bytes;
    ReleaseSRWLockExclusive(&keptLock);
    for (size_t i = 0; i < drops; ++i) {
        VirtualFree(dropped[i].block, 0, MEM_RELEASE);
    }
}

// A block from VirtualAlloc, or a kept one (cleared when `cleared`).
void* virtualBlock(size_t bytes, bool cleared) {
    if (const KeptBlock found = takeKept(pageBytes(bytes)); found.block != nullptr) {
        if (cleared) {
            std::memset(found.block, 0, bytes);
        }
        return found.block;
    }
    void* block = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    return block;
}

} // namespace

void* allocateLargeBlock(size_t bytes) {
    checkLimit(bytes);
    return bytes < VirtualFloor ? zeroedBlock(bytes) : virtualBlock(bytes, true);
}

void* allocateUnclearedLargeBlock(size_t bytes) {
    checkLimit(bytes);
    return bytes < VirtualFloor ? zeroedBlock(bytes) : virtualBlock(bytes, false);
}

void releaseLargeBlock(void* block, size_t bytes) noexcept {
    if (block == nullptr) {
        return;
    }
    if (bytes < VirtualFloor) {
        std::free(block);
        return;
    }
    keep(block, pageBytes(bytes));
}

#else

void* allocateLargeBlock(size_t bytes) {
    checkLimit(bytes);
    return zeroedBlock(bytes);
}

void* allocateUnclearedLargeBlock(size_t bytes) {
    checkLimit(bytes);
    return zeroedBlock(bytes);
}

void releaseLargeBlock(void* block, size_t /*bytes*/) noexcept {
    std::free(block);
}

#endif

void setLargeBlockLimitForTesting(size_t bytes) {
    largeBlockLimit = bytes;
}

} // namespace talvex

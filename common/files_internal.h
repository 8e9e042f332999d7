// What the file layer's portable part (files.cpp) and its two platform halves (files_posix.cpp,
// files_windows.cpp) share: the fault seam's counters, the temporary files' names, the registry
// that removeTemporaryFilesNow walks, and the system's reasons for a failure. Only the file layer
// includes it; everyone else uses common/files.h.
#pragma once

#include "common/files.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace talvex::file_layer {

// Fault injection (tests only). Counters are process-wide and atomic, since the engine may write
// several files from several threads.
extern std::atomic<int64_t> writeLimit;
extern std::atomic<int64_t> readLimit;
extern std::atomic<int64_t> bytesWritten;
extern std::atomic<int64_t> bytesRead;
extern std::atomic<bool> refuseUnnamed;
extern std::atomic<void (*)()> afterWrite;
extern std::atomic<bool> writeLimitIsDiskFull;

// How many of `wanted` bytes the fault limit lets through (all of them when no limit is set).
size_t allowedBytes(std::atomic<int64_t>& limit, std::atomic<int64_t>& total, size_t wanted);

// What a write cut short by the fault limit reports: a full disk when the test asked for one.
FileError writeLimitError();

// The system's reason for the call that has just failed (errno, or GetLastError on Windows).
// Each platform's half has its own.
FileError lastSystemError();

// Temporary files are named ".tvx" and 6 random characters: short, so that any target name the
// system accepts leaves room for it, and in lower case, so that names differ on file systems
// that ignore case too.
constexpr size_t TemporaryNameChars = 10;

// Writes a random temporary name of `length` characters (1 to TemporaryNameChars) and its
// terminator into `name`: ".tvx" and random characters, or random characters only when it is
// too short for the prefix to leave a few.
void makeTemporaryName(char* name, size_t length);

// The number of this process, which goes into the temporary names (each platform's half).
uint64_t processNumber();

// What an output file gathers before it writes: enough to keep the writes few, and small enough
// to stay in the processor's cache as it is filled again and again; a larger one would have its
// pages faulted in for every file written, once per 4 KiB, a cost a small picture notices.
constexpr size_t OutputBufferBytes = size_t{256} << 10;

// The named temporary files that are open, for removeTemporaryFilesNow: fixed storage and
// lock-free atomics only, so that a signal handler may walk it while any thread changes it. A
// slot is Filling while its owner writes it, Live while the file it names may be removed,
// Removing while a handler removes it, and Removed after.
enum SlotState : int { Free, Filling, Live, Removing, Removed };
static_assert(std::atomic<int>::is_always_lock_free);

// The longest path a slot holds on Windows: MAX_PATH (checked in files_windows.cpp).
constexpr size_t TemporaryPathChars = 260;

struct TemporarySlot {
    std::atomic<int> state{Free};
#ifdef _WIN32
    char path[TemporaryPathChars];
#else
    int folder = -1;
    char name[TemporaryNameChars + 1];
#endif
};

// More than the files a process writes at once; a file that finds no free slot is written all
// the same, only without this safety net.
constexpr int RegistrySlots = 128;
extern TemporarySlot registry[RegistrySlots];

// Takes a free slot and lets `fill` write it; the slot index, or -1 when none was free.
template <typename Fill> int registerTemporary(const Fill& fill) {
    for (int i = 0; i < RegistrySlots; ++i) {
        int expected = Free;
        if (registry[i].state.compare_exchange_strong(expected, Filling,
                                                      std::memory_order_acquire)) {
            fill(registry[i]);
            registry[i].state.store(Live, std::memory_order_release);
            return i;
        }
    }
    return -1;
}

// Gives the slot back, once a handler that may be removing its file (on another thread) is done.
void unregisterTemporary(int& slot);

// Removes the file that a live slot names, by the system's call alone: removeTemporaryFilesNow
// calls it from a signal handler (each platform's half).
void removeRegistered(const TemporarySlot& slot) noexcept;

} // namespace talvex::file_layer

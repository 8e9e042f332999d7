// The file layer's portable part: the fault seam, the temporary files' names and their registry,
// the texts of the errors, reading an input whole, and the buffering of outputs. The system's
// calls are in files_posix.cpp and files_windows.cpp, one of which is built.
#include "common/files.h"

#include "common/files_internal.h"
#include "common/large_blocks.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

namespace talvex {

namespace file_layer {

std::atomic<int64_t> writeLimit{-1};
std::atomic<int64_t> readLimit{-1};
std::atomic<int64_t> bytesWritten{0};
std::atomic<int64_t> bytesRead{0};
std::atomic<bool> refuseUnnamed{false};
std::atomic<void (*)()> afterWrite{nullptr};
std::atomic<bool> writeLimitIsDiskFull{false};

size_t allowedBytes(std::atomic<int64_t>& limit, std::atomic<int64_t>& total, size_t wanted) {
    const int64_t max = limit.load();
    if (max < 0) {
        return wanted;
    }
    const int64_t before = total.fetch_add(static_cast<int64_t>(wanted));
    if (before >= max) {
        return 0;
    }
    return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(wanted), max - before));
}

void makeTemporaryName(char* name, size_t length) {
    static std::atomic<uint64_t> counter{0};
    // splitmix64 over the clock, the process and a counter: different in every process and call.
    uint64_t x =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
    x ^= processNumber() << 40;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    x ^= x >> 31;
    constexpr char Prefix[] = ".tvx";
    constexpr size_t PrefixChars = sizeof Prefix - 1;
    constexpr char Alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    size_t i = 0;
    if (length >= PrefixChars + 4) {
        std::memcpy(name, Prefix, PrefixChars);
        i = PrefixChars;
    }
    for (; i < length; ++i) {
        name[i] = Alphabet[x % (sizeof Alphabet - 1)];
        x /= sizeof Alphabet - 1;
    }
    name[length] = '\0';
}

TemporarySlot registry[RegistrySlots];

void unregisterTemporary(int& slot) {
    if (slot < 0) {
        return;
    }
    std::atomic<int>& state = registry[slot].state;
    for (;;) {
        int expected = Live;
        if (state.compare_exchange_weak(expected, Free, std::memory_order_acq_rel)) {
            break;
        }
        if (expected == Removed) {
            state.store(Free, std::memory_order_release);
            break;
        }
        if (expected == Removing) {
            std::this_thread::yield();
        }
    }
    slot = -1;
}

FileError writeLimitError() {
    return writeLimitIsDiskFull.load() ? FileError::NoSpace : FileError::Other;
}

} // namespace file_layer

using namespace file_layer;

void setFileFaultsForTesting(const FileFaults& faults) {
    writeLimit = faults.writeLimit;
    readLimit = faults.readLimit;
    bytesWritten = 0;
    bytesRead = 0;
    refuseUnnamed = faults.refuseUnnamedTemporaries;
    afterWrite = faults.afterWrite;
    writeLimitIsDiskFull = faults.writeLimitIsDiskFull;
}

const char* fileErrorText(FileError error) {
    switch (error) {
    case FileError::None:
        return "";
    case FileError::NotFound:
        return "No such file or directory";
    case FileError::IsDirectory:
        return "Is a directory";
    case FileError::NotADirectory:
        return "Not a directory";
    case FileError::NotRegularFile:
        return "Not a regular file";
    case FileError::PermissionDenied:
        return "Permission denied";
    case FileError::NoSpace:
        return "No space left on device";
    case FileError::TooLarge:
        return "File too large";
    case FileError::ReadOnly:
        return "Read-only file system";
    case FileError::TooManyLinks:
        return "Too many levels of symbolic links";
    case FileError::Exists:
        return "File exists";
    case FileError::NameTooLong:
        return "File name too long";
    case FileError::TooManyOpenFiles:
        return "Too many open files";
    case FileError::InputOutput:
        return "Input/output error";
    case FileError::Busy:
        return "Device or resource busy";
    case FileError::TextBusy:
        return "Text file busy";
    case FileError::InvalidArgument:
        return "Invalid argument";
    case FileError::NoSuchDevice:
        return "No such device or address";
    case FileError::OutOfMemory:
        return "Cannot allocate memory";
    case FileError::TooLong:
        return "Input too long";
    case FileError::Other:
        break;
    }
    return "Input/output error";
}

FileError inputFileError(const char* path) {
    InputFile file;
    return file.open(path) ? FileError::None : file.error();
}

namespace {

// An input read whole is read in parts that grow from the first to the largest, the bound asked
// after each: small enough at first that a header's bound applies early, large enough later that
// the calls are few.
constexpr size_t FirstPart = size_t{64} << 10;
constexpr size_t LargestPart = size_t{1} << 20;

// What `bound` allows for `head`, 0 for any answer below it.
int64_t allowedFor(const SizeBound& bound, std::span<const uint8_t> head) {
    return std::max<int64_t>(bound(head), 0);
}

// Reads `file` from where it stands until it ends: for a pipe or a device, whose size says
// nothing of what it will give. No part asks for more than one byte past the bound, so that a
// source that never ends (/dev/zero) is read no further than it takes to tell.
FileError readToEnd(InputFile& file, std::vector<uint8_t>& bytes, const SizeBound& bound) {
    bytes.clear();
    int64_t most = allowedFor(bound, bytes);
    for (size_t part = FirstPart;; part = std::min(part * 2, LargestPart)) {
        const size_t held = bytes.size();
        const uint64_t room = static_cast<uint64_t>(most) - held + 1;
        const size_t ask = static_cast<size_t>(std::min<uint64_t>(part, room));
        if (!tryResize(bytes, held + ask)) {
            bytes.clear();
            return FileError::OutOfMemory;
        }
        const size_t got = file.read(std::span<uint8_t>(bytes.data() + held, ask));
        bytes.resize(held + got);
        // A read that fails ends the input only as a failure, never as if it were its end.
        if (got < ask && file.error() != FileError::None) {
            bytes.clear();
            return file.error();
        }
        most = allowedFor(bound, bytes);
        if (static_cast<uint64_t>(bytes.size()) > static_cast<uint64_t>(most)) {
            return FileError::TooLong;
        }
        if (got < ask) {
            return FileError::None;
        }
    }
}

// A bound that never changes.
SizeBound fixedBound(int64_t maxBytes) {
    return [maxBytes](std::span<const uint8_t>) { return maxBytes; };
}

} // namespace

FileError readStandardInput(std::vector<uint8_t>& bytes, const SizeBound& bound) {
    bytes.clear();
    InputFile input;
    if (!input.openStandardInput()) {
        return input.error() != FileError::None ? input.error() : FileError::Other;
    }
    return readToEnd(input, bytes, bound);
}

bool readStandardInput(std::vector<uint8_t>& bytes, int64_t maxBytes) {
    if (readStandardInput(bytes, fixedBound(maxBytes)) != FileError::None) {
        bytes.clear();
        return false;
    }
    return true;
}

bool StandardWriter::write(std::span<const uint8_t> bytes) {
    constexpr size_t BufferBytes = size_t{1} << 16;
    if (failed()) {
        return false;
    }
    if (buffer_.size() + bytes.size() > BufferBytes && !flush()) {
        return false;
    }
    if (bytes.size() >= BufferBytes) {
        return writeOut(bytes);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return true;
}

bool StandardWriter::flush() {
    if (failed()) {
        return false;
    }
    const bool ok = buffer_.empty() || writeOut(buffer_);
    buffer_.clear();
    return ok;
}

FileError readWholeFile(const char* path, std::vector<uint8_t>& bytes, const SizeBound& bound) {
    bytes.clear();
    InputFile file;
    if (!file.open(path)) {
        return file.error();
    }
    if (!file.isRegular()) {
        return readToEnd(file, bytes, bound);
    }
    // A regular file says how much it holds: it is refused by its size, as soon as the bound
    // for the bytes read so far is below it.
    const int64_t size = file.size();
    if (size < 0) {
        return FileError::Other;
    }
    if (size > allowedFor(bound, {})) {
        return FileError::TooLong;
    }
    if (static_cast<uint64_t>(size) > std::numeric_limits<size_t>::max() ||
        !tryResize(bytes, static_cast<size_t>(size))) {
        bytes.clear();
        return FileError::OutOfMemory;
    }
    size_t done = 0;
    for (size_t part = FirstPart; done < bytes.size(); part = std::min(part * 2, LargestPart)) {
        const size_t ask = std::min(part, bytes.size() - done);
        const size_t got = file.read(std::span<uint8_t>(bytes.data() + done, ask));
        done += got;
        if (got < ask) {
            // Failed, or ended before its size (it shrank while it was read).
            const FileError error = file.error();
            bytes.clear();
            return error != FileError::None ? error : FileError::Other;
        }
        if (size > allowedFor(bound, std::span<const uint8_t>(bytes.data(), done))) {
            bytes.resize(done);
            return FileError::TooLong;
        }
    }
    return FileError::None;
}

bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, int64_t maxBytes) {
    if (readWholeFile(path, bytes, fixedBound(maxBytes)) != FileError::None) {
        bytes.clear();
        return false;
    }
    return true;
}

InputFile::~InputFile() {
    close();
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::noted(bool ok) {
    if (!ok && error_ == FileError::None) {
        error_ = lastSystemError();
    }
    return ok;
}

bool OutputFile::flushBuffer() {
    const bool ok = writeOut(buffer_);
    buffer_.clear();
    return ok;
}

bool OutputFile::write(std::span<const uint8_t> bytes) {
    if (failed_ || !isOpen()) {
        failed_ = true;
        return false;
    }
    // A span as large as the buffer goes out straight from where it is, after what is buffered.
    if (bytes.size() >= OutputBufferBytes) {
        if (!flushBuffer() || !writeOut(bytes)) {
            failed_ = true;
            return false;
        }
        return true;
    }
    while (!bytes.empty()) {
        if (buffer_.size() == OutputBufferBytes && !flushBuffer()) {
            failed_ = true;
            return false;
        }
        const size_t n = std::min(bytes.size(), OutputBufferBytes - buffer_.size());
        buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n));
        bytes = bytes.subspan(n);
    }
    return true;
}

bool OutputFile::writeAt(uint64_t offset, std::span<const uint8_t> bytes) {
    if (failed_ || !isOpen() ||
        offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) - bytes.size()) {
        failed_ = true;
        return false;
    }
    if ((!buffer_.empty() && !flushBuffer()) || !writeOut(bytes, static_cast<int64_t>(offset))) {
        failed_ = true;
        return false;
    }
    return true;
}

void removeTemporaryFilesNow() noexcept {
    for (TemporarySlot& slot : registry) {
        int expected = Live;
        if (slot.state.compare_exchange_strong(expected, Removing, std::memory_order_acquire)) {
            removeRegistered(slot);
            slot.state.store(Removed, std::memory_order_release);
        }
    }
}

} // namespace talvex

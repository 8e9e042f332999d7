// The platform file layer: Win32 file handles on Windows, POSIX descriptors elsewhere.
#include "common/files.h"

#include "common/large_blocks.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvex {

namespace {

// Fault injection (tests only). Counters are process-wide and atomic, since the engine may write
// several files from several threads.
std::atomic<int64_t> writeLimit{-1};
std::atomic<int64_t> readLimit{-1};
std::atomic<int64_t> bytesWritten{0};
std::atomic<int64_t> bytesRead{0};
std::atomic<bool> refuseUnnamed{false};
std::atomic<void (*)()> afterWrite{nullptr};
std::atomic<bool> writeLimitIsDiskFull{false};

// How many of `wanted` bytes the fault limit lets through (all of them when no limit is set).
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

// Temporary files are named ".tvx" and 6 random characters: short, so that any target name the
// system accepts leaves room for it, and in lower case, so that names differ on file systems
// that ignore case too.
constexpr size_t TemporaryNameChars = 10;

// Writes a random temporary name of `length` characters (1 to TemporaryNameChars) and its
// terminator into `name`: ".tvx" and random characters, or random characters only when it is
// too short for the prefix to leave a few.
void makeTemporaryName(char* name, size_t length) {
    static std::atomic<uint64_t> counter{0};
    // splitmix64 over the clock, the process and a counter: different in every process and call.
    uint64_t x =
        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1) * 0x9E3779B97F4A7C15u);
#ifdef _WIN32
    x ^= static_cast<uint64_t>(GetCurrentProcessId()) << 40;
#else
    x ^= static_cast<uint64_t>(getpid()) << 40;
#endif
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

// The named temporary files that are open, for removeTemporaryFilesNow: fixed storage and
// lock-free atomics only, so that a signal handler may walk it while any thread changes it. A
// slot is Filling while its owner writes it, Live while the file it names may be removed,
// Removing while a handler removes it, and Removed after.
enum SlotState : int { Free, Filling, Live, Removing, Removed };
static_assert(std::atomic<int>::is_always_lock_free);

struct TemporarySlot {
    std::atomic<int> state{Free};
#ifdef _WIN32
    char path[MAX_PATH];
#else
    int folder = -1;
    char name[TemporaryNameChars + 1];
#endif
};

// More than the files a process writes at once; a file that finds no free slot is written all
// the same, only without this safety net.
constexpr int RegistrySlots = 128;
TemporarySlot registry[RegistrySlots];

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

// What an output file gathers before it writes: enough to keep the writes few, and small enough
// to stay in the processor's cache as it is filled again and again; a larger one would have its
// pages faulted in for every file written, once per 4 KiB, a cost a small picture notices.
constexpr size_t OutputBufferBytes = size_t{256} << 10;

// The system's reason for the call that has just failed (errno, or GetLastError on Windows).
FileError lastSystemError() {
#ifdef _WIN32
    switch (GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
        return FileError::NotFound;
    case ERROR_ACCESS_DENIED:
        return FileError::PermissionDenied;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return FileError::NoSpace;
    case ERROR_FILE_TOO_LARGE:
        return FileError::TooLarge;
    case ERROR_WRITE_PROTECT:
        return FileError::ReadOnly;
    case ERROR_CANT_RESOLVE_FILENAME:
        return FileError::TooManyLinks;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return FileError::Exists;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW: // "The file name is too long."
        return FileError::NameTooLong;
    case ERROR_TOO_MANY_OPEN_FILES:
        return FileError::TooManyOpenFiles;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_NOT_READY:
    case ERROR_IO_DEVICE:
    case ERROR_NETNAME_DELETED:
    case ERROR_UNEXP_NET_ERR:
        return FileError::InputOutput;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_DRIVE_LOCKED:
        return FileError::Busy;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        return FileError::InvalidArgument;
    case ERROR_DEV_NOT_EXIST:
        return FileError::NoSuchDevice;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        return FileError::OutOfMemory;
    default:
        return FileError::Other;
    }
#else
    switch (errno) {
    case ENOENT:
        return FileError::NotFound;
    case EISDIR:
        return FileError::IsDirectory;
    case ENOTDIR:
        return FileError::NotADirectory;
    case EACCES:
    case EPERM:
        return FileError::PermissionDenied;
    case ENOSPC:
    case EDQUOT:
        return FileError::NoSpace;
    case EFBIG:
        return FileError::TooLarge;
    case EROFS:
        return FileError::ReadOnly;
    case ELOOP:
        return FileError::TooManyLinks;
    case EEXIST:
        return FileError::Exists;
    case ENAMETOOLONG:
        return FileError::NameTooLong;
    case EMFILE:
    case ENFILE:
        return FileError::TooManyOpenFiles;
    case EIO:
        return FileError::InputOutput;
    case EBUSY:
        return FileError::Busy;
    case ETXTBSY:
        return FileError::TextBusy;
    case EINVAL:
        return FileError::InvalidArgument;
    case ENXIO:
    case ENODEV:
        return FileError::NoSuchDevice;
    case ENOMEM:
        return FileError::OutOfMemory;
    default:
        return FileError::Other;
    }
#endif
}

// What a write cut short by the fault limit reports: a full disk when the test asked for one.
FileError writeLimitError() {
    return writeLimitIsDiskFull.load() ? FileError::NoSpace : FileError::Other;
}

} // namespace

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

// ---------------------------------------------------------------------------------------------
#ifdef _WIN32

InputFile::~InputFile() {
    close();
}

bool InputFile::open(const char* path) {
    close();
    error_ = FileError::None;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_READONLY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error_ = lastSystemError();
        // The system refuses to open a folder this way as if access were denied.
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            error_ = FileError::IsDirectory;
        }
        return false;
    }
    handle_ = h;
    return true;
}

int64_t InputFile::size() const {
    LARGE_INTEGER size;
    if (handle_ == nullptr || !GetFileSizeEx(static_cast<HANDLE>(handle_), &size)) {
        return -1;
    }
    return size.QuadPart;
}

size_t InputFile::read(std::span<uint8_t> bytes) {
    if (handle_ == nullptr) {
        return 0;
    }
    const size_t wanted = allowedBytes(readLimit, bytesRead, bytes.size());
    size_t done = 0;
    while (done < wanted) {
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(wanted - done, 1u << 30));
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), bytes.data() + done, ask, &got, nullptr)) {
            // A pipe whose writer has closed it says so by a "broken pipe": that is its end.
            const DWORD error = GetLastError();
            if (error != ERROR_BROKEN_PIPE && error != ERROR_HANDLE_EOF) {
                error_ = lastSystemError();
            }
            break;
        }
        if (got == 0) {
            break;
        }
        done += got;
    }
    if (done == wanted && wanted < bytes.size()) {
        error_ = FileError::Other; // cut short by the fault limit
    }
    return done;
}

bool InputFile::seek(int64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = offset;
    return handle_ != nullptr && offset >= 0 &&
           SetFilePointerEx(static_cast<HANDLE>(handle_), to, nullptr, FILE_BEGIN) != 0;
}

void InputFile::close() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

bool InputFile::isOpen() const {
    return handle_ != nullptr;
}

bool InputFile::openStandardInput() {
    close();
    HANDLE own = nullptr;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, GetStdHandle(STD_INPUT_HANDLE), process, &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return false;
    }
    handle_ = own;
    return true;
}

bool InputFile::isRegular() const {
    return handle_ != nullptr && GetFileType(static_cast<HANDLE>(handle_)) == FILE_TYPE_DISK;
}

bool isSpecialFile(const char* path) {
    // Pipes and devices are named in the device namespace ("\\.\pipe\NAME", "\\.\CON").
    return std::strncmp(path, "\\\\.\\", 4) == 0;
}

namespace {

HANDLE standardHandle(StandardStream stream) {
    return GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

// The words of the C library for the failures a write to a pipe, a file or a device meets.
std::string writeErrorText(DWORD error) {
    switch (error) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return std::strerror(ENOSPC);
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        return std::strerror(EPIPE);
    case ERROR_INVALID_HANDLE:
        return std::strerror(EBADF);
    default:
        return "system error " + std::to_string(error);
    }
}

} // namespace

bool StandardWriter::writeOut(std::span<const uint8_t> bytes) {
    const HANDLE handle = standardHandle(stream_);
    size_t done = 0;
    while (done < bytes.size()) {
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(handle, bytes.data() + done, ask, &put, nullptr) || put == 0) {
            const DWORD error = GetLastError();
            error_ = writeErrorText(error == ERROR_SUCCESS ? ERROR_HANDLE_DISK_FULL : error);
            return false;
        }
        done += put;
    }
    return true;
}

bool StandardWriter::isTerminal() const {
    DWORD mode = 0;
    return GetConsoleMode(standardHandle(stream_), &mode) != 0;
}

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const char* targetPath, const char* modelPath, ExistingTarget existing) {
    discard();
    failed_ = false;
    error_ = FileError::None;
    if (targetPath == nullptr || *targetPath == '\0') {
        error_ = FileError::NotFound;
        return false;
    }
    // Replacing the input it was made from would destroy it.
    if (modelPath != nullptr && sameFile(targetPath, modelPath)) {
        error_ = FileError::Other;
        return false;
    }
    const DWORD attributes = GetFileAttributesA(targetPath);
    // The temporary file has a short name of its own: a target's name that the system cannot
    // take is told now, not by the move once everything is written.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const FileError why = lastSystemError();
        if (why == FileError::NameTooLong || why == FileError::InvalidArgument) {
            error_ = why;
            return false;
        }
    }
    keep_ = existing == ExistingTarget::Keep;
    if (keep_ && attributes != INVALID_FILE_ATTRIBUTES) {
        error_ = FileError::Exists;
        return false;
    }
    // Only a new or a plain file is replaced: moving over a folder or a device must not be tried.
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
        error_ = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? FileError::IsDirectory
                                                              : FileError::NotRegularFile;
        return false;
    }
    target_ = targetPath;
    // A replaced file's attributes carry over to the new one (a read-only one is not replaced:
    // the move refuses it).
    constexpr DWORD Kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE |
                           FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    return createTemporary(attributes == INVALID_FILE_ATTRIBUTES ? 0 : attributes & Kept);
}

bool OutputFile::createTemporary(unsigned long attributes) {
    const size_t nameStart = target_.find_last_of("\\/:") + 1;
    const std::string folder = target_.substr(0, nameStart);
    // Near the length limit of a path the name shrinks to the target's own length, so that a
    // target the system accepts always has room for its temporary file.
    size_t length = TemporaryNameChars;
    if (folder.size() + length > MAX_PATH - 1) {
        length = std::clamp<size_t>(target_.size() - nameStart, 1, TemporaryNameChars);
    }
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[TemporaryNameChars + 1];
        makeTemporaryName(name, length);
        temporary_ = folder + name;
        // Shared for deletion, so that removeTemporaryFilesNow can remove it while it is open.
        HANDLE h =
            CreateFileA(temporary_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                        CREATE_NEW, attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = h;
            // Marked for deletion until commit: if the process ends before, killed or not, the
            // system removes the file when it closes the handle.
            FILE_DISPOSITION_INFO dispose{TRUE};
            deleteOnClose_ =
                !refuseUnnamed.load() &&
                SetFileInformationByHandle(h, FileDispositionInfo, &dispose, sizeof dispose) != 0;
            if (temporary_.size() < MAX_PATH) {
                slot_ = registerTemporary([this](TemporarySlot& slot) {
                    std::memcpy(slot.path, temporary_.c_str(), temporary_.size() + 1);
                });
            }
            buffer_.clear();
            buffer_.reserve(OutputBufferBytes);
            return true;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            noted(false);
            break;
        }
    }
    temporary_.clear();
    return false;
}

bool OutputFile::isOpen() const {
    return handle_ != nullptr;
}

bool OutputFile::writeOut(std::span<const uint8_t> bytes, int64_t offset) {
    size_t done = 0;
    const size_t allowed = allowedBytes(writeLimit, bytesWritten, bytes.size());
    while (done < allowed) {
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(allowed - done, 1u << 30));
        DWORD put = 0;
        OVERLAPPED at{};
        if (offset >= 0) {
            const uint64_t position = static_cast<uint64_t>(offset) + done;
            at.Offset = static_cast<DWORD>(position);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
        }
        if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data() + done, ask, &put,
                       offset >= 0 ? &at : nullptr) ||
            put == 0) {
            noted(false);
            break;
        }
        done += put;
    }
    if (done == allowed && allowed < bytes.size() && error_ == FileError::None) {
        error_ = writeLimitError();
    }
    if (auto hook = afterWrite.load()) {
        hook();
    }
    return done == bytes.size();
}

bool OutputFile::commit() {
    if (handle_ == nullptr) {
        return false;
    }
    bool ok = !failed_ && flushBuffer();
    ok = ok && noted(FlushFileBuffers(static_cast<HANDLE>(handle_)) != 0);
    if (ok && deleteOnClose_) {
        FILE_DISPOSITION_INFO keep{FALSE};
        ok = noted(SetFileInformationByHandle(static_cast<HANDLE>(handle_), FileDispositionInfo,
                                              &keep, sizeof keep) != 0);
        deleteOnClose_ = !ok;
    }
    ok = CloseHandle(static_cast<HANDLE>(handle_)) && ok;
    handle_ = nullptr;
    // Without MOVEFILE_REPLACE_EXISTING the move itself refuses a target that exists by now.
    if (ok) {
        const DWORD replace = keep_ ? 0 : MOVEFILE_REPLACE_EXISTING;
        ok = noted(MoveFileExA(temporary_.c_str(), target_.c_str(),
                               replace | MOVEFILE_WRITE_THROUGH) != 0);
    }
    if (ok) {
        temporary_.clear();
    }
    discard();
    return ok;
}

void OutputFile::removeTemporary() {
    if (!temporary_.empty()) {
        // Closing the handle has removed a file that was still marked for deletion.
        if (!deleteOnClose_) {
            DeleteFileA(temporary_.c_str());
        }
        temporary_.clear();
    }
}

void OutputFile::discard() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    removeTemporary();
    unregisterTemporary(slot_);
    deleteOnClose_ = false;
    keep_ = false;
    buffer_.clear();
}

int64_t fileSize(const char* path) {
    // Opened, not only looked up: a file that cannot be read is not measured.
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return -1;
    }
    LARGE_INTEGER size;
    const bool ok = GetFileSizeEx(h, &size) != 0;
    CloseHandle(h);
    return ok ? size.QuadPart : -1;
}

bool pathExists(const char* path) {
    return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
}

bool sameFile(const char* first, const char* second) {
    auto identify = [](const char* path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            return false;
        }
        const bool ok = GetFileInformationByHandle(h, &info) != 0;
        CloseHandle(h);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION a;
    BY_HANDLE_FILE_INFORMATION b;
    return identify(first, a) && identify(second, b) &&
           a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
           a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
}

bool removeFile(const char* path) {
    return DeleteFileA(path) != 0;
}

namespace {

BOOL WINAPI onConsoleEvent(DWORD event) {
    int code = 128 + 15; // closing the console, logging off, shutting down: as a termination
    if (event == CTRL_C_EVENT) {
        code = 128 + 2;
    } else if (event == CTRL_BREAK_EVENT) {
        code = 128 + 21;
    }
    removeTemporaryFilesNow();
    _exit(code);
}

} // namespace

void removeTemporaryFilesWhenStopped() {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// ---------------------------------------------------------------------------------------------
#else

InputFile::~InputFile() {
    close();
}

bool InputFile::open(const char* path) {
    close();
    error_ = FileError::None;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error_ = lastSystemError();
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        error_ = S_ISDIR(st.st_mode) ? FileError::IsDirectory : lastSystemError();
        ::close(fd);
        return false;
    }
#ifdef POSIX_FADV_SEQUENTIAL
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    fd_ = fd;
    return true;
}

int64_t InputFile::size() const {
    struct stat st;
    if (fd_ < 0 || fstat(fd_, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

size_t InputFile::read(std::span<uint8_t> bytes) {
    if (fd_ < 0) {
        return 0;
    }
    const size_t wanted = allowedBytes(readLimit, bytesRead, bytes.size());
    size_t done = 0;
    while (done < wanted) {
        const ssize_t got =
            ::read(fd_, bytes.data() + done, std::min<size_t>(wanted - done, 1u << 30));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            error_ = lastSystemError();
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    if (done == wanted && wanted < bytes.size()) {
        error_ = FileError::Other; // cut short by the fault limit
    }
    return done;
}

bool InputFile::seek(int64_t offset) {
    return fd_ >= 0 && offset >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) == offset;
}

void InputFile::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool InputFile::isOpen() const {
    return fd_ >= 0;
}

bool InputFile::openStandardInput() {
    close();
    fd_ = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    return fd_ >= 0;
}

bool InputFile::isRegular() const {
    struct stat st;
    return fd_ >= 0 && fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

bool isSpecialFile(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

bool StandardWriter::writeOut(std::span<const uint8_t> bytes) {
    const int fd = stream_ == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO;
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            error_ = std::strerror(put < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

bool StandardWriter::isTerminal() const {
    return ::isatty(stream_ == StandardStream::Output ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

namespace {

// The folder part of `path` with its last slash ("" when it has none).
std::string folderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The text of the symbolic link at `path`; false when it cannot be read.
bool readLink(const std::string& path, std::string& text) {
    text.resize(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), text.data(), text.size());
        if (n < 0) {
            return false;
        }
        if (static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return true;
        }
        text.resize(text.size() * 2);
    }
}

// Follows `path` through symbolic links (a relative one from the folder of the link that holds
// it) to what it finally names; `exists` says whether that is there, and `st` then describes it.
// False for a loop, a chain longer than the system's own limit, a link that cannot be read, or
// one that the system would not follow for us either.
bool followLinks(const char* path, std::string& resolved, struct stat& st, bool& exists) {
    constexpr int MostHops = 40;
    resolved = path;
    for (int hop = 0; hop <= MostHops; ++hop) {
        if (::lstat(resolved.c_str(), &st) != 0) {
            exists = false;
            return errno == ENOENT;
        }
        if (!S_ISLNK(st.st_mode)) {
            exists = true;
            return true;
        }
        // The system's own rule against links planted in a shared folder such as /tmp: in a
        // sticky folder that everyone may write, only a link of our own or of the folder's owner
        // is followed.
        const std::string folder = folderOf(resolved);
        struct stat holder;
        if (st.st_uid != geteuid() &&
            (::stat(folder.empty() ? "." : folder.c_str(), &holder) != 0 ||
             ((holder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH) &&
              holder.st_uid != st.st_uid))) {
            errno = EACCES; // as the system itself refuses such a link
            return false;
        }
        std::string text;
        if (!readLink(resolved, text) || text.empty()) {
            return false;
        }
        resolved = text[0] == '/' ? text : folder + text;
    }
    return false;
}

// The name under which the system reaches an open file, and through which linkat gives an
// unnamed file its first name.
struct DescriptorPath {
    char text[32];
    explicit DescriptorPath(int fd) { std::snprintf(text, sizeof text, "/proc/self/fd/%d", fd); }
};

// Whether an unnamed file can be given a name later: /proc must be there to reach it by.
bool canBeNamed(int fd) {
    struct stat viaProc;
    struct stat direct;
    return ::stat(DescriptorPath(fd).text, &viaProc) == 0 && ::fstat(fd, &direct) == 0 &&
           viaProc.st_dev == direct.st_dev && viaProc.st_ino == direct.st_ino;
}

int registerName(int folder, const std::string& name) {
    return registerTemporary([&](TemporarySlot& slot) {
        slot.folder = folder;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
    });
}

} // namespace

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const char* targetPath, const char* modelPath, ExistingTarget existing) {
    discard();
    failed_ = false;
    error_ = FileError::None;
    if (targetPath == nullptr || *targetPath == '\0') {
        error_ = FileError::NotFound;
        return false;
    }
    // Replacing the input it was made from would destroy it.
    if (modelPath != nullptr && sameFile(targetPath, modelPath)) {
        error_ = FileError::Other;
        return false;
    }
    // Anything at the target is kept, a dangling link too; commit checks again, as it names it.
    keep_ = existing == ExistingTarget::Keep;
    if (keep_ && pathExists(targetPath)) {
        error_ = FileError::Exists;
        return false;
    }
    // A symbolic link stays: what it points to is replaced, in that file's folder.
    std::string resolved;
    struct stat st;
    bool exists = false;
    errno = 0;
    if (!followLinks(targetPath, resolved, st, exists)) {
        // A link we may not follow, a loop or a chain too long; or a path the system refused.
        error_ = errno == 0 || errno == ENOENT ? FileError::TooManyLinks : lastSystemError();
        return false;
    }
    // Only a new or a regular file is replaced. The finished file is renamed over the target, so
    // an output named /dev/null (or a link to a device, a pipe, a folder) would otherwise swap a
    // plain file in for the special one instead of writing to it.
    if (exists && !S_ISREG(st.st_mode)) {
        error_ = S_ISDIR(st.st_mode) ? FileError::IsDirectory : FileError::NotRegularFile;
        return false;
    }
    const size_t nameStart = resolved.rfind('/') + 1; // 0 when there is no slash
    target_ = resolved.substr(nameStart);
    if (target_.empty()) {
        error_ = FileError::IsDirectory; // "folder/" names a folder, never a file
        return false;
    }
    const std::string folder = nameStart == 0 ? std::string(".") : resolved.substr(0, nameStart);
    // Read access lets the folder be flushed after the rename; without it, a path-only handle
    // still serves to create and rename in it.
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    folderSyncs_ = folder_ >= 0;
    if (folder_ < 0) {
        folder_ = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (!noted(folder_ >= 0)) {
        return false;
    }
    replaces_ = exists;

    // The permission bits of the finished file: those of the file it replaces, else those of the
    // model, else the usual ones (0666 less the umask, which open applies). The file is created
    // with no more than them, so it is never more open than the result, even for a moment.
    int mode = -1;
    struct stat model;
    if (exists) {
        mode = static_cast<int>(st.st_mode & 07777);
    } else if (modelPath != nullptr && ::stat(modelPath, &model) == 0) {
        mode = static_cast<int>(model.st_mode & 0777);
    }
    const int createMode = mode < 0 ? 0666 : (mode & 0777);
    if (!refuseUnnamed.load()) {
        fd_ = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, createMode);
        if (fd_ >= 0 && !canBeNamed(fd_)) {
            ::close(fd_);
            fd_ = -1;
        }
        unnamed_ = fd_ >= 0;
    }
    // File systems without unnamed files (EOPNOTSUPP, or EISDIR and EINVAL from kernels that do
    // not know the flag) get a named one.
    if (fd_ < 0 && !noted(createNamed(createMode))) {
        discard();
        return false;
    }
    // The owner and group of a replaced file stay where the system lets us set them (always for
    // root, a group of our own otherwise); set first, as a change of owner clears set-id bits.
    struct stat made;
    if (exists && ::fstat(fd_, &made) == 0 &&
        (st.st_uid != made.st_uid || st.st_gid != made.st_gid)) {
        if (::fchown(fd_, st.st_uid, st.st_gid) != 0 && st.st_gid != made.st_gid) {
            if (::fchown(fd_, static_cast<uid_t>(-1), st.st_gid) != 0) {
                // Best effort: the new file keeps the group it was made with.
            }
        }
    }
    if (mode >= 0 && !noted(::fchmod(fd_, static_cast<mode_t>(mode)) == 0)) {
        discard();
        return false;
    }
    mode_ = mode;
    buffer_.clear();
    buffer_.reserve(OutputBufferBytes);
    return true;
}

bool OutputFile::createNamed(int mode) {
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[TemporaryNameChars + 1];
        makeTemporaryName(name, TemporaryNameChars);
        const int fd = ::openat(folder_, name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = name;
            slot_ = registerName(folder_, temporary_);
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool OutputFile::nameUnnamed() {
    const DescriptorPath source(fd_);
    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        char name[TemporaryNameChars + 1];
        makeTemporaryName(name, TemporaryNameChars);
        if (::linkat(AT_FDCWD, source.text, folder_, name, AT_SYMLINK_FOLLOW) == 0) {
            temporary_ = name;
            slot_ = registerName(folder_, temporary_);
            unnamed_ = false;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool OutputFile::moveWithoutReplacing() {
    if (::renameat2(folder_, temporary_.c_str(), folder_, target_.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false; // EEXIST when something is there
    }
    // A file system whose rename cannot refuse (FUSE without it, NFS): a second name made by
    // link, which never replaces either, then the temporary name removed.
    if (::linkat(folder_, temporary_.c_str(), folder_, target_.c_str(), 0) == 0) {
        removeTemporary();
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) {
        return false;
    }
    // Nor hard links: the target looked for just before the rename, the best such a file
    // system allows (another writer could still come between the two).
    struct stat st;
    if (::fstatat(folder_, target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return errno == ENOENT &&
           ::renameat(folder_, temporary_.c_str(), folder_, target_.c_str()) == 0;
}

bool OutputFile::isOpen() const {
    return fd_ >= 0;
}

bool OutputFile::writeOut(std::span<const uint8_t> bytes, int64_t offset) {
    size_t done = 0;
    const size_t allowed = allowedBytes(writeLimit, bytesWritten, bytes.size());
    while (done < allowed) {
        const ssize_t put = offset >= 0
                                ? ::pwrite(fd_, bytes.data() + done, allowed - done,
                                           static_cast<off_t>(offset + static_cast<int64_t>(done)))
                                : ::write(fd_, bytes.data() + done, allowed - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            noted(false);
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (done == allowed && allowed < bytes.size() && error_ == FileError::None) {
        error_ = writeLimitError();
    }
    if (auto hook = afterWrite.load()) {
        hook();
    }
    return done == bytes.size();
}

bool OutputFile::commit() {
    if (fd_ < 0) {
        return false;
    }
    // On the disk before it has the target's name: after a crash the target holds either the old
    // file or the whole new one.
    bool ok = !failed_ && flushBuffer();
    // A write by an ordinary user clears the set-user-id and set-group-id bits: they are set again.
    if (ok && mode_ >= 0 && (mode_ & 06000) != 0) {
        ok = noted(::fchmod(fd_, static_cast<mode_t>(mode_)) == 0);
    }
    ok = ok && noted(::fsync(fd_) == 0);
    bool placed = false;
    if (ok && unnamed_) {
        // A new target gets the file's first name at once, with no temporary name at all; one
        // to replace gets a short-lived temporary name to be renamed from. The link never
        // replaces anything: a file that has come to the target since open is kept, or, when
        // replacing is allowed, replaced by that rename.
        placed = !replaces_ && ::linkat(AT_FDCWD, DescriptorPath(fd_).text, folder_,
                                        target_.c_str(), AT_SYMLINK_FOLLOW) == 0;
        ok = noted(placed || (!keep_ && nameUnnamed()));
    }
    ok = noted(::close(fd_) == 0) && ok;
    fd_ = -1;
    if (ok && !placed) {
        ok = noted(keep_ ? moveWithoutReplacing()
                         : ::renameat(folder_, temporary_.c_str(), folder_, target_.c_str()) == 0);
        if (ok) {
            temporary_.clear();
        }
    }
    if (!ok && placed) {
        ::unlinkat(folder_, target_.c_str(), 0);
    }
    // The new name on the disk too. Best effort: the file is complete and in place already, and
    // some file systems cannot flush a folder.
    if (ok && folderSyncs_ && ::fsync(folder_) != 0) {
        // Nothing to undo.
    }
    discard();
    return ok;
}

void OutputFile::removeTemporary() {
    if (!temporary_.empty()) {
        ::unlinkat(folder_, temporary_.c_str(), 0);
        temporary_.clear();
    }
}

void OutputFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    removeTemporary();
    unregisterTemporary(slot_);
    if (folder_ >= 0) {
        ::close(folder_);
        folder_ = -1;
    }
    unnamed_ = false;
    replaces_ = false;
    keep_ = false;
    folderSyncs_ = false;
    mode_ = -1;
    buffer_.clear();
}

int64_t fileSize(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0 || S_ISDIR(st.st_mode)) {
        return -1;
    }
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ::close(fd);
    return static_cast<int64_t>(st.st_size);
}

bool pathExists(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

bool sameFile(const char* first, const char* second) {
    struct stat a;
    struct stat b;
    return ::stat(first, &a) == 0 && ::stat(second, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

bool removeFile(const char* path) {
    return ::unlink(path) == 0;
}

namespace {

void onStopSignal(int signal) {
    removeTemporaryFilesNow();
    if (signal == SIGPIPE) {
        // A closed pipe ends the process by the signal itself, with no message, as it would
        // have without this handler: the signal is raised again with its default action, and
        // comes as soon as it is unblocked.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigaction(SIGPIPE, &byDefault, nullptr);
        raise(SIGPIPE);
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        sigprocmask(SIG_UNBLOCK, &pipe, nullptr);
    }
    _exit(128 + signal);
}

} // namespace

void removeTemporaryFilesWhenStopped() {
    // A write past the file size limit then fails with EFBIG ("File too large"), and the
    // command says so, instead of the process ending with the temporary file in place.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, nullptr);

    std::vector<int> signals = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,   SIGPIPE,
                                SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM, SIGPROF};
#ifdef SIGPOLL
    signals.push_back(SIGPOLL);
#endif
#ifdef SIGPWR
    signals.push_back(SIGPWR);
#endif
#ifdef SIGSTKFLT
    signals.push_back(SIGSTKFLT);
#endif
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        signals.push_back(signal);
    }
#endif
    for (const int signal : signals) {
        // A signal ignored from the start stays ignored: under nohup a hang-up must not stop us,
        // nor Ctrl+C a command started in the background by a shell without job control.
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigfillset(&action.sa_mask); // a second signal waits while the first one cleans up
        sigaction(signal, &action, nullptr);
    }
}

#endif

// ---------------------------------------------------------------------------------------------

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

bool OutputFile::readAt(uint64_t offset, std::span<uint8_t> bytes) {
    if (failed_ || !isOpen() || (!buffer_.empty() && !flushBuffer())) {
        failed_ = true;
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const uint64_t position = offset + done;
#ifdef _WIN32
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD got = 0;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        if (!ReadFile(static_cast<HANDLE>(handle_), bytes.data() + done, ask, &got, &at) ||
            got == 0) {
            return false;
        }
#else
        const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                                    static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
#endif
        done += static_cast<size_t>(got);
    }
    return true;
}

void removeTemporaryFilesNow() noexcept {
    for (TemporarySlot& slot : registry) {
        int expected = Live;
        if (slot.state.compare_exchange_strong(expected, Removing, std::memory_order_acquire)) {
#ifdef _WIN32
            DeleteFileA(slot.path);
#else
            ::unlinkat(slot.folder, slot.name, 0);
#endif
            slot.state.store(Removed, std::memory_order_release);
        }
    }
}

} // namespace talvex

// The platform file layer: Win32 file handles on Windows, POSIX descriptors elsewhere.
#include "common/files.h"

#include "common/large_blocks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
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

// A name for the temporary file beside the target, unique within the process.
std::string temporaryNameFor(const std::string& target, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
#ifdef _WIN32
    const unsigned long pid = GetCurrentProcessId();
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    char suffix[64];
    std::snprintf(suffix, sizeof suffix, ".%lu-%u-%u.part", pid, counter.fetch_add(1), attempt);
    return target + suffix;
}

constexpr size_t OutputBufferBytes = 1 << 20;

} // namespace

void setFileFaultsForTesting(const FileFaults& faults) {
    writeLimit = faults.writeLimit;
    readLimit = faults.readLimit;
    bytesWritten = 0;
    bytesRead = 0;
}

bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, int64_t maxBytes) {
    bytes.clear();
    InputFile file;
    if (!file.open(path)) {
        return false;
    }
    const int64_t size = file.size();
    if (size < 0 || size > maxBytes || !tryResize(bytes, static_cast<size_t>(size))) {
        bytes.clear();
        return false;
    }
    if (file.read(bytes) != bytes.size()) {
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
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN | FILE_ATTRIBUTE_READONLY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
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
        if (!ReadFile(static_cast<HANDLE>(handle_), bytes.data() + done, ask, &got, nullptr) ||
            got == 0) {
            break;
        }
        done += got;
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

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const char* targetPath, const char* /*modelPath*/) {
    discard();
    target_ = targetPath;
    failed_ = false;
    // Only a new or a plain file is replaced: renaming over a folder must not be tried.
    const DWORD attributes = GetFileAttributesA(targetPath);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        temporary_ = temporaryNameFor(target_, attempt);
        HANDLE h = CreateFileA(temporary_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            handle_ = h;
            buffer_.clear();
            buffer_.reserve(OutputBufferBytes);
            return true;
        }
        if (GetLastError() != ERROR_FILE_EXISTS) {
            break;
        }
    }
    temporary_.clear();
    return false;
}

bool OutputFile::writeOut(std::span<const uint8_t> bytes) {
    size_t done = 0;
    const size_t allowed = allowedBytes(writeLimit, bytesWritten, bytes.size());
    while (done < allowed) {
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(allowed - done, 1u << 30));
        DWORD put = 0;
        if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data() + done, ask, &put, nullptr) ||
            put == 0) {
            break;
        }
        done += put;
    }
    return done == bytes.size();
}

bool OutputFile::commit() {
    if (handle_ == nullptr) {
        return false;
    }
    bool ok = !failed_ && flushBuffer();
    ok = FlushFileBuffers(static_cast<HANDLE>(handle_)) && ok;
    ok = CloseHandle(static_cast<HANDLE>(handle_)) && ok;
    handle_ = nullptr;
    if (ok) {
        ok = MoveFileExA(temporary_.c_str(), target_.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (!ok) {
        DeleteFileA(temporary_.c_str());
    }
    temporary_.clear();
    return ok;
}

void OutputFile::discard() {
    if (handle_ != nullptr) {
        CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
    if (!temporary_.empty()) {
        DeleteFileA(temporary_.c_str());
        temporary_.clear();
    }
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

// ---------------------------------------------------------------------------------------------
#else

InputFile::~InputFile() {
    close();
}

bool InputFile::open(const char* path) {
    close();
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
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
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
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

OutputFile::~OutputFile() {
    discard();
}

bool OutputFile::open(const char* targetPath, const char* /*modelPath*/) {
    discard();
    target_ = targetPath;
    failed_ = false;
    // Only a new or a regular file is replaced. The finished file is renamed over the target, so
    // an output named /dev/null (or a link to a device, a pipe, a folder) would otherwise swap a
    // plain file in for the special one instead of writing to it.
    struct stat st;
    if (::stat(targetPath, &st) == 0 && !S_ISREG(st.st_mode)) {
        return false;
    }
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        temporary_ = temporaryNameFor(target_, attempt);
        const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            buffer_.clear();
            buffer_.reserve(OutputBufferBytes);
            return true;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    temporary_.clear();
    return false;
}

bool OutputFile::writeOut(std::span<const uint8_t> bytes) {
    size_t done = 0;
    const size_t allowed = allowedBytes(writeLimit, bytesWritten, bytes.size());
    while (done < allowed) {
        const ssize_t put = ::write(fd_, bytes.data() + done, allowed - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            break;
        }
        done += static_cast<size_t>(put);
    }
    return done == bytes.size();
}

bool OutputFile::commit() {
    if (fd_ < 0) {
        return false;
    }
    bool ok = !failed_ && flushBuffer();
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
    if (ok) {
        ok = ::rename(temporary_.c_str(), target_.c_str()) == 0;
    }
    if (!ok) {
        ::unlink(temporary_.c_str());
    }
    temporary_.clear();
    return ok;
}

void OutputFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
        temporary_.clear();
    }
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

#endif

// ---------------------------------------------------------------------------------------------

bool OutputFile::flushBuffer() {
    const bool ok = writeOut(buffer_);
    buffer_.clear();
    return ok;
}

bool OutputFile::write(std::span<const uint8_t> bytes) {
    if (failed_ || temporary_.empty()) {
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

void removeTemporaryFilesNow() noexcept {}

} // namespace talvex

// The file layer on Windows: Win32 file handles, the console's control handler.
#include "common/files.h"

#include "common/files_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <windows.h>

namespace talvex {

namespace file_layer {

static_assert(TemporaryPathChars == MAX_PATH);

FileError lastSystemError() {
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
}

uint64_t processNumber() {
    return static_cast<uint64_t>(GetCurrentProcessId());
}

void removeRegistered(const TemporarySlot& slot) noexcept {
    DeleteFileA(slot.path);
}

} // namespace file_layer

using namespace file_layer;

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

size_t InputFile::readFrom(int64_t offset, std::span<uint8_t> bytes) const {
    if (handle_ == nullptr) {
        return 0;
    }
    const size_t wanted = allowedBytes(readLimit, bytesRead, bytes.size());
    size_t done = 0;
    while (done < wanted) {
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(wanted - done, 1u << 30));
        // A positional read's offset goes with it: the handle's own position plays no part.
        OVERLAPPED at{};
        const uint64_t from = static_cast<uint64_t>(offset) + done;
        at.Offset = static_cast<DWORD>(from);
        at.OffsetHigh = static_cast<DWORD>(from >> 32);
        DWORD got = 0;
        if (!ReadFile(static_cast<HANDLE>(handle_), bytes.data() + done, ask, &got,
                      offset < 0 ? nullptr : &at)) {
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
        HANDLE h = CreateFileA(temporary_.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                               FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL, nullptr);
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

bool OutputFile::readAt(uint64_t offset, std::span<uint8_t> bytes) {
    if (failed_ || !isOpen() || (!buffer_.empty() && !flushBuffer())) {
        failed_ = true;
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const uint64_t position = offset + done;
        const DWORD ask = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
        DWORD got = 0;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(position);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        if (!ReadFile(static_cast<HANDLE>(handle_), bytes.data() + done, ask, &got, &at) ||
            got == 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace talvex

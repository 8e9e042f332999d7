// File times through the system's own calls: stat and utimensat, or GetFileAttributesEx and
// SetFileTime, to the full precision the file system keeps.
#include "file_times.h"

#ifdef _WIN32
#include <windows.h>

#include <memory>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace talvex::cli {

#ifdef _WIN32

namespace {

uint64_t fromFiletime(const FILETIME& time) {
    // The high half is widened to 64 bits before the shift, since shifting a 32-bit value by 32 is
    // undefined; high 1 and low 5 give 4294967301.
    return (uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

FILETIME toFiletime(uint64_t time) {
    FILETIME result;
    result.dwLowDateTime = static_cast<DWORD>(time);
    result.dwHighDateTime = static_cast<DWORD>(time >> 32);
    return result;
}

struct HandleCloser {
    void operator()(void* handle) const { CloseHandle(handle); }
};

} // namespace

std::optional<FileTimes> readFileTimes(const char* path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExA(path, GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    return FileTimes{fromFiletime(data.ftLastAccessTime), fromFiletime(data.ftLastWriteTime)};
}

bool setFileTimes(const char* path, const FileTimes& times) {
    // Asks only for the right to change attributes and shares the file for reading, writing and
    // deletion, so other programs' open handles need not block it.
    HANDLE raw = CreateFileA(path, FILE_WRITE_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileA reports failure as INVALID_HANDLE_VALUE, not null, so this must be tested before
    // the unique_ptr takes the handle: it would close any non-null value.
    if (raw == INVALID_HANDLE_VALUE) {
        return false;
    }
    const std::unique_ptr<void, HandleCloser> file(raw);
    const FILETIME access = toFiletime(times.access);
    const FILETIME modify = toFiletime(times.modify);
    // The null leaves the creation time as it is.
    return SetFileTime(file.get(), nullptr, &access, &modify) != 0;
}

#else

std::optional<FileTimes> readFileTimes(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) {
        return std::nullopt;
    }
    return FileTimes{st.st_atim, st.st_mtim};
}

bool setFileTimes(const char* path, const FileTimes& times) {
    // utimensat takes the access time first, then the modification time; swapping them would
    // compile and silently exchange the two.
    const timespec both[2] = {times.access, times.modify};
    return ::utimensat(AT_FDCWD, path, both, 0) == 0;
}

#endif

} // namespace talvex::cli

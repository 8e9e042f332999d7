// A file's access and modification times, read from an input and given to its output, so that a
// compressed or restored photograph keeps the date it was taken or last edited.
#pragma once

#include <optional>

#ifdef _WIN32
#include <cstdint>
#else
#include <ctime>
#endif

namespace talvex::cli {

struct FileTimes {
#ifdef _WIN32
    uint64_t access = 0; // FILETIME values: 100 ns since 1601
    uint64_t modify = 0;
#else
    timespec access{};
    timespec modify{};
#endif
};

// The times of the file at `path` (of the file a symbolic link points to); none when it cannot
// be asked.
std::optional<FileTimes> readFileTimes(const char* path);

// Sets the times of the file at `path` (through symbolic links); false when the system refuses.
bool setFileTimes(const char* path, const FileTimes& times);

} // namespace talvex::cli

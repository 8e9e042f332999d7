// The small platform file layer that every subsystem reads and writes files through: Win32 file
// handles on Windows, POSIX descriptors elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// A file opened for reading. Closed by its destructor.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens an existing file for sequential reading (shared for reading by others).
    bool open(const char* path);
    // The file's length in bytes, or -1 when it cannot be measured.
    int64_t size() const;
    // Reads up to bytes.size() bytes; returns how many came (0 at the end or on an error).
    // Loops over short system reads, so less than asked means the file ended or failed.
    size_t read(std::span<uint8_t> bytes);
    // Moves the read position to `offset` bytes from the start; false when it cannot.
    bool seek(int64_t offset);
    void close();
    bool isOpen() const;

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// Reads a whole file into `bytes`. False when it cannot be opened, is larger than `maxBytes`, or
// a read fails or comes back short.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, int64_t maxBytes);

// A file being written. Bytes go to a temporary file in the target's folder; commit() flushes and
// closes it and only then moves it over the target, so that a failed write never leaves a partial
// output nor touches an existing file at the target. Without commit(), the destructor removes the
// temporary file.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file beside `targetPath`. False when it cannot be created, when the
    // path is empty, or when the target exists and is not a regular file (a folder, a device such
    // as /dev/null). A file that replaces an existing one keeps that one's permission bits; a new
    // file takes those of `modelPath` when it is given (the input it was made from).
    bool open(const char* targetPath, const char* modelPath = nullptr);
    // Appends bytes; false (and every later call false) once any write failed.
    bool write(std::span<const uint8_t> bytes);
    // Flushes, closes and renames over the target. False if any step failed; the temporary file
    // is then removed and the target is left as it was.
    bool commit();
    // Drops the temporary file; the target is untouched.
    void discard();
    // Whether a write has failed.
    bool failed() const { return failed_; }

private:
    // Writes `bytes` out whole; false when the system took fewer.
    bool writeOut(std::span<const uint8_t> bytes);
    bool flushBuffer();

    std::string target_;
    std::string temporary_;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// The size of a file in bytes, or -1 when it cannot be opened for reading. 64-bit, so files of
// 2 GiB and more are measured right.
int64_t fileSize(const char* path);

// Whether anything exists at `path` (a file of any kind, a folder, a symbolic link even when it
// dangles), whatever its permissions.
bool pathExists(const char* path);

// Whether two paths name the same existing file, however they are spelled: the same device and
// inode (on Windows, the same volume and file index).
bool sameFile(const char* first, const char* second);

// Removes the named temporary files of every OutputFile of the process that is still open. Safe
// to call from a signal handler or a console control handler; the files are not closed.
void removeTemporaryFilesNow() noexcept;

// Removes a file if it exists; used by tests and tools.
bool removeFile(const char* path);

// Test seam for fault injection: when set, OutputFile::write fails once the total bytes written
// through all OutputFiles of the process exceed the limit, and InputFile::read stops once the
// total read exceeds its limit, as a full disk or a failing medium would. -1 turns a limit off.
struct FileFaults {
    int64_t writeLimit = -1;
    int64_t readLimit = -1;
};
void setFileFaultsForTesting(const FileFaults& faults);

} // namespace talvex

// The small platform file layer that every subsystem reads and writes files through: Win32 file
// handles on Windows, POSIX descriptors elsewhere.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace talvex {

// Why the system refused to open, read or write a file, in the words it uses for it.
enum class FileError {
    None,
    NotFound,         // the file, or a folder on its path, is not there
    IsDirectory,      // a folder where a file is wanted
    NotADirectory,    // a file where a folder on the path is wanted
    NotRegularFile,   // a device, a pipe or a socket where a file is to be replaced
    PermissionDenied, // the file or its folder may not be read or written
    NoSpace,          // the disk (or the user's quota on it) is full
    TooLarge,         // the file would pass the largest size the system or the process allows
    ReadOnly,         // the file system may not be written
    TooManyLinks,     // a loop of symbolic links, or a chain too long to follow
    Exists,           // something is at a target that is not to be replaced
    NameTooLong,      // a name on the path, or the whole path, is longer than the system takes
    TooManyOpenFiles, // the process, or the system, has as many files open as it may
    InputOutput,      // the medium failed: a bad sector, a device or a network share gone
    Busy,             // the file or its device is in use (on Windows, locked by another program)
    TextBusy,         // a program that is running, whose file may not be written
    InvalidArgument,  // a name the file system does not take ("a?b" on Windows), or the like
    NoSuchDevice,     // a socket, or a device that is not there
    OutOfMemory,      // the memory to hold what was read, or the system's own, could not be had
    TooLong,          // an input read whole gave more bytes than its SizeBound allows
    Other,            // any other failure of the medium or the system
};
// The text of a FileError in the system's words, such as "No such file or directory"; "" for
// None.
const char* fileErrorText(FileError error);
// Why `path` cannot be opened for reading, FileError::None when it can.
FileError inputFileError(const char* path);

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
    size_t read(std::span<uint8_t> bytes) { return readFrom(-1, bytes); }
    // Moves the read position to `offset` bytes from the start; false when it cannot.
    bool seek(int64_t offset);
    // Reads up to bytes.size() bytes from `offset` on; returns how many came, as read() does.
    // Several threads may read one file so at once. For a file read only so: where read() would
    // go on from afterwards differs between systems.
    size_t readAt(uint64_t offset, std::span<uint8_t> bytes) const {
        return readFrom(static_cast<int64_t>(offset), bytes);
    }
    void close();
    bool isOpen() const;
    // Opens standard input (a handle of its own: closing it leaves standard input open).
    bool openStandardInput();
    // Whether the open file is a regular one, whose size() says how much it holds; a pipe, a
    // FIFO or a device is not, and is read until it ends instead.
    bool isRegular() const;
    // Why the last open or read failed (None when neither has).
    FileError error() const { return error_.load(); }

private:
    // Both reads: at `offset`, or from the read position when it is negative.
    size_t readFrom(int64_t offset, std::span<uint8_t> bytes) const;

    mutable std::atomic<FileError> error_{FileError::None};
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

// How long an input read whole may be, given its first bytes: the largest total that an input
// starting with `head` can have (a header that gives the picture's size bounds the rest). Called
// first with no bytes at all, then after each part read with all the bytes read so far; it may
// only tighten as more arrive. A pipe or a device that gives more is not read any further.
using SizeBound = std::function<int64_t(std::span<const uint8_t> head)>;

// Reads a whole file into `bytes`: FileError::None when it did. A file that is not a regular one
// (a pipe, /dev/stdin, a FIFO, a character device) is read until it ends, never by the size the
// system reports for it. Fails with the system's reason when the file cannot be opened or a read
// fails (a read error is never taken for the end), with FileError::Other when a regular file
// ends before its size, and with FileError::TooLong as soon as the file is known to hold more
// than `bound` allows: by its size for a regular file, else once the bytes read pass the bound.
// `bytes` then holds what was read up to there (a little more than the bound allowed); after
// any other failure it is empty.
FileError readWholeFile(const char* path, std::vector<uint8_t>& bytes, const SizeBound& bound);
// Reads standard input until it ends, from wherever it stands, as readWholeFile reads a pipe.
FileError readStandardInput(std::vector<uint8_t>& bytes, const SizeBound& bound);
// The same with a fixed bound: false on any failure, a file larger than `maxBytes` included.
bool readWholeFile(const char* path, std::vector<uint8_t>& bytes, int64_t maxBytes);
bool readStandardInput(std::vector<uint8_t>& bytes, int64_t maxBytes);
// Whether something exists at `path` that is neither a regular file nor a folder: a pipe, a
// FIFO, a character device such as /dev/stdin (links followed). Such an input is read whole.
bool isSpecialFile(const char* path);

// Standard output or standard error written straight through: the bytes as given (binary on
// every system), with no temporary file and no rename. Held in a buffer until flush() or until
// it is full; the destructor writes nothing, so a caller that wants the bytes out flushes.
enum class StandardStream { Output, Error };
class StandardWriter {
public:
    explicit StandardWriter(StandardStream stream) : stream_(stream) {}
    StandardWriter(const StandardWriter&) = delete;
    StandardWriter& operator=(const StandardWriter&) = delete;

    // Appends bytes; false (and every later call false) once a write failed.
    bool write(std::span<const uint8_t> bytes);
    // Writes out what is held; false once any write failed.
    bool flush();
    bool failed() const { return !error_.empty(); }
    // The system's words for the first failure ("No space left on device"), empty while none.
    const std::string& error() const { return error_; }
    // Whether the stream is a terminal (on Windows, a console).
    bool isTerminal() const;

private:
    bool writeOut(std::span<const uint8_t> bytes);

    StandardStream stream_;
    std::vector<uint8_t> buffer_;
    std::string error_;
};

// A file being written. Bytes go to a temporary file in the target's folder; commit() flushes it
// to the disk and only then moves it over the target, so that a failed or interrupted write
// never leaves a partial output nor touches an existing file at the target. Without commit(),
// the destructor removes the temporary file.
//
// On Linux the temporary file has no name while it is written (O_TMPFILE), so that nothing is
// left behind even when the process is killed; it gets a short name (".tvx" and 6 random
// characters) only for the moment it is renamed over an existing target. Where the file system
// cannot make unnamed files, it has that short name from the start, and removeTemporaryFilesNow()
// is what removes it when the process is stopped by a signal. On Windows the temporary file has
// such a short name (shorter still where the target's path is near MAX_PATH, so that it is never
// the longer of the two) and is marked for deletion until commit, so that the system removes it
// when the process ends before, killed or not.
//
// A target that is a symbolic link (or a chain of them) is not replaced itself: the file it
// finally points to is, in that file's folder, and a dangling link gets the file it names. (On
// Windows, links are left to the system's own move.)
//
// Replacing a file makes a new one, so the other hard links of the old file keep the old
// contents.
//
// Opened with ExistingTarget::Keep, the file replaces nothing: open() fails when anything is at
// the target (a dangling symbolic link too), and so does commit() when something has come there
// since, another writer's output included (FileError::Exists). The check is made by the system
// in the step that gives the file its name (a link that never replaces, a rename that refuses
// to), so that of two writers of one target exactly one wins.
enum class ExistingTarget {
    Replace, // replaced at commit, as saving over a file means
    Keep,    // never replaced
};
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Creates the temporary file for `targetPath`. False when it cannot be created, when the path
    // is empty, when the target exists and is not a regular file (a folder, a device such as
    // /dev/null), or when the target is the same file as `modelPath`. A file that replaces an
    // existing one keeps that one's permission bits (and, where the system lets us, its owner
    // and group; on Windows its hidden, system and archive attributes); a new file takes those of
    // `modelPath` when it is given (the input it was made from), else the usual ones. With
    // ExistingTarget::Keep, also false (FileError::Exists) when anything is at the target.
    bool open(const char* targetPath, const char* modelPath = nullptr,
              ExistingTarget existing = ExistingTarget::Replace);
    // Appends bytes; false (and every later call false) once any write failed.
    bool write(std::span<const uint8_t> bytes);
    // Writes bytes at `offset` from the file's start, after what write() has buffered, leaving a
    // gap (zeros) wherever nothing is written; false (and every later call false) once any write
    // failed. For files written in pieces out of order, such as a bitmap whose last rows come
    // first; write() is not used after it.
    bool writeAt(uint64_t offset, std::span<const uint8_t> bytes);
    // Reads back bytes written so far, at `offset` from the file's start (what write() has
    // buffered is written out first); false when they are not all there or cannot be read.
    bool readAt(uint64_t offset, std::span<uint8_t> bytes);
    // Flushes to the disk, moves the file over the target and flushes the folder. False if any
    // step before the move failed, or the move itself (with ExistingTarget::Keep, because
    // something is at the target by now); the temporary file is then removed and the target is
    // left as it was.
    bool commit();
    // Drops the temporary file; the target is untouched.
    void discard();
    // Whether a write has failed.
    bool failed() const { return failed_; }
    // Why open, a write or commit failed (None when none has).
    FileError error() const { return error_; }

private:
    // When `ok` is false and no reason is known yet, records the system's reason for the step
    // that just failed. Returns `ok`.
    bool noted(bool ok);
    FileError error_ = FileError::None;
    // Writes `bytes` out whole, at the file's position or at `offset` when it is 0 or more;
    // false when the system took fewer.
    bool writeOut(std::span<const uint8_t> bytes, int64_t offset = -1);
    bool flushBuffer();
    bool isOpen() const;
    // Removes the temporary file by its name, if it has one.
    void removeTemporary();

    std::vector<uint8_t> buffer_;
    bool failed_ = false;
    bool keep_ = false; // opened with ExistingTarget::Keep
    int slot_ = -1;     // this file's entry for removeTemporaryFilesNow, -1 when it has none
#ifdef _WIN32
    bool createTemporary(unsigned long attributes);

    std::string target_;         // the path as given
    std::string temporary_;      // the temporary file's path, empty when there is none
    bool deleteOnClose_ = false; // the system removes the temporary file when it is closed
    void* handle_ = nullptr;
#else
    // Creates a temporary file with a short random name; gives an unnamed one such a name.
    bool createNamed(int mode);
    bool nameUnnamed();
    // Gives the named temporary file the target's name unless something has that name.
    bool moveWithoutReplacing();

    std::string target_;    // the target's name within folder_
    std::string temporary_; // the temporary file's name within folder_, empty while it has none
    int folder_ = -1;       // the target's folder
    bool folderSyncs_ = false;
    bool unnamed_ = false;  // fd_ is an O_TMPFILE file that has no name yet
    bool replaces_ = false; // the target existed when the file was opened
    int mode_ = -1;         // the permission bits it gets, -1 for those it was made with
    int fd_ = -1;
#endif
};

// The size of a file in bytes, or -1 when it cannot be opened for reading. 64-bit, so files of
// 2 GiB and more are measured right. No test of whether a file exists: pathExists is.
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

// For a program that writes files, at its start: every signal that would end the process and
// can be caught (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2,
// SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, the real-time ones) first removes the temporary files
// (removeTemporaryFilesNow), then ends the process with 128 + its number, as shells report it; a
// broken pipe ends it by SIGPIPE itself, quietly, as it would have. A signal ignored from the
// start (nohup) stays ignored. SIGXFSZ is ignored, so that a write past the process's file size
// limit (ulimit -f) fails as FileError::TooLarge instead of ending the process. Signals of a
// crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) are left as they are. On
// Windows: Ctrl+C (130), Ctrl+Break (149), and closing the console, logging off or shutting down
// (143), through the console's control handler.
void removeTemporaryFilesWhenStopped();

// Removes a file if it exists; used by tests and tools.
bool removeFile(const char* path);

// Test seam for fault injection: when set, OutputFile::write fails once the total bytes written
// through all OutputFiles of the process exceed the limit, and InputFile::read stops once the
// total read exceeds its limit, as a full disk or a failing medium would. -1 turns a limit off.
// The write that fails so reports FileError::NoSpace when `writeLimitIsDiskFull`, else
// FileError::Other, and the read FileError::Other.
// `refuseUnnamedTemporaries` makes the system look as if it could not make temporary files that
// vanish by themselves (unnamed ones on Linux, ones marked for deletion on Windows), so that
// OutputFile falls back to a plain named one. `afterWrite`, when set, is called each
// time bytes of an OutputFile have reached its temporary file (a test stops the process there).
struct FileFaults {
    int64_t writeLimit = -1;
    int64_t readLimit = -1;
    bool refuseUnnamedTemporaries = false;
    void (*afterWrite)() = nullptr;
    bool writeLimitIsDiskFull = false;
};
void setFileFaultsForTesting(const FileFaults& faults);

} // namespace talvex

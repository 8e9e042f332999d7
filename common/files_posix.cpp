// The file layer on Linux and other POSIX systems: descriptors, unnamed temporary files
// (O_TMPFILE), the stopping signals.
#include "common/files.h"

#include "common/files_internal.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvex {

namespace file_layer {

FileError lastSystemError() {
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
}

uint64_t processNumber() {
    return static_cast<uint64_t>(getpid());
}

void removeRegistered(const TemporarySlot& slot) noexcept {
    ::unlinkat(slot.folder, slot.name, 0);
}

} // namespace file_layer

using namespace file_layer;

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

size_t InputFile::readFrom(int64_t offset, std::span<uint8_t> bytes) const {
    if (fd_ < 0) {
        return 0;
    }
    const size_t wanted = allowedBytes(readLimit, bytesRead, bytes.size());
    size_t done = 0;
    while (done < wanted) {
        uint8_t* const into = bytes.data() + done;
        const size_t ask = std::min<size_t>(wanted - done, 1u << 30);
        const ssize_t got =
            offset < 0
                ? ::read(fd_, into, ask)
                : ::pread(fd_, into, ask, static_cast<off_t>(offset + static_cast<int64_t>(done)));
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
bool OutputFile::readAt(uint64_t offset, std::span<uint8_t> bytes) {
    if (failed_ || !isOpen() || (!buffer_.empty() && !flushBuffer())) {
        failed_ = true;
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const uint64_t position = offset + done;
        const ssize_t got =
            ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(position));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace talvex

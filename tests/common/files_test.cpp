// The file layer's outputs, inputs read whole and questions about paths: what exists, which
// names are one file, and OutputFile's promises — a short temporary name in the target's folder,
// nothing left behind, symbolic links kept, permission bits kept or taken from the model, the
// model never replaced, an existing target kept when asked; the system's reasons in its words.
#include "common/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace talvex {
namespace {

namespace fs = std::filesystem;

// Everything in `folder` and below it, by relative name, to show what was left behind.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> result;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        result.push_back(entry.path().lexically_relative(folder).generic_string());
    }
    std::sort(result.begin(), result.end());
    return result;
}

// A fresh folder under the system's temporary folder, removed with everything in it.
class Folder {
public:
    Folder() {
        std::random_device seed;
        const fs::path base = fs::temp_directory_path();
        do {
            path_ = base / ("talvex-files-" + std::to_string(seed()));
        } while (!fs::create_directory(path_));
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string path() const { return path_.string(); }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::vector<std::string> names() const { return namesIn(path_); }

private:
    fs::path path_;
};

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::span<const uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Writes `text` to `target` through an OutputFile; false at the first step that fails.
bool writeOutput(const std::string& target, const std::string& text, const char* model = nullptr) {
    OutputFile file;
    return file.open(target.c_str(), model) && file.write(bytesOf(text)) && file.commit();
}

// Clears any injected fault when a test ends, however it ends.
struct FaultScope {
    explicit FaultScope(const FileFaults& faults) { setFileFaultsForTesting(faults); }
    ~FaultScope() { setFileFaultsForTesting({}); }
};

SizeBound fixedBound(int64_t bytes) {
    return [bytes](std::span<const uint8_t>) { return bytes; };
}

TEST(PathExists, SeesFilesAndFoldersAndNotMissingOnes) {
    Folder folder;
    writeText(folder.file("file"), "x");
    fs::create_directory(folder.file("sub"));
    EXPECT_TRUE(pathExists(folder.file("file").c_str()));
    EXPECT_TRUE(pathExists(folder.file("sub").c_str()));
    EXPECT_FALSE(pathExists(folder.file("missing").c_str()));
    EXPECT_FALSE(pathExists(folder.file("missing/file").c_str()));
#ifndef _WIN32
    ASSERT_EQ(::symlink("missing", folder.file("dangling").c_str()), 0);
    EXPECT_TRUE(pathExists(folder.file("dangling").c_str())) << "a dangling link is there";
#endif
}

#ifndef _WIN32

// A file nobody may open still exists. Root may open anything, so the question is asked by a
// child that drops to an ordinary user; it also checks that the file really cannot be opened,
// which is what made a check by opening call it absent.
TEST(PathExists, SeesAFileThatCannotBeOpened) {
    Folder folder;
    const std::string locked = folder.file("locked.kvz");
    writeText(locked, "old");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    ASSERT_EQ(::chmod(folder.path().c_str(), 0755), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(10);
        }
        InputFile input;
        const bool opens = input.open(locked.c_str());
        _exit((pathExists(locked.c_str()) ? 1 : 0) | (opens ? 2 : 0));
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "the fixture must not be openable";
    EXPECT_EQ(WEXITSTATUS(status) & 1, 1) << "yet it exists";
}

#endif

TEST(SameFile, TrueForEveryNameOfOneFileAndFalseOtherwise) {
    Folder folder;
    const std::string a = folder.file("a.bmp");
    writeText(a, "picture");
    writeText(folder.file("b.bmp"), "picture");
    fs::create_directory(folder.file("sub"));
    fs::create_hard_link(a, folder.file("hard.bmp"));
#ifndef _WIN32
    ASSERT_EQ(::symlink("a.bmp", folder.file("link.bmp").c_str()), 0);
    ASSERT_EQ(::symlink("../link.bmp", folder.file("sub/chain.bmp").c_str()), 0);
#endif
    const struct {
        std::string first;
        std::string second;
        bool same;
    } cases[] = {
        {a, a, true},
        {a, folder.path() + "/./a.bmp", true},
        {a, folder.path() + "/sub/../a.bmp", true},
        {a, folder.file("hard.bmp"), true},
#ifdef _WIN32
        {a, folder.file("A.BMP"), true},
        {a, folder.path() + "/a.bmp", true},
#else
        {a, folder.file("link.bmp"), true},
        {folder.file("sub/chain.bmp"), folder.file("hard.bmp"), true},
#endif
        {a, folder.file("b.bmp"), false},
        {a, folder.file("missing.bmp"), false},
        {folder.file("missing.bmp"), folder.file("missing.bmp"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " and " + c.second);
        EXPECT_EQ(sameFile(c.first.c_str(), c.second.c_str()), c.same);
        EXPECT_EQ(sameFile(c.second.c_str(), c.first.c_str()), c.same);
    }
#ifndef _WIN32
    // Relative spellings, from the folder itself.
    const fs::path before = fs::current_path();
    fs::current_path(folder.path());
    EXPECT_TRUE(sameFile("./a.bmp", "a.bmp"));
    EXPECT_TRUE(sameFile("sub/../link.bmp", "hard.bmp"));
    fs::current_path(before);
#endif
}

TEST(OutputFile, ReplacesTheTargetOnlyAtCommitAndLeavesNothingElse) {
    Folder folder;
    const std::string target = folder.file("out.kvz");
    writeText(target, "old");
    OutputFile file;
    ASSERT_TRUE(file.open(target.c_str()));
    ASSERT_TRUE(file.write(bytesOf("new")));
    EXPECT_EQ(readText(target), "old");
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readText(target), "new");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.kvz"});

    OutputFile dropped;
    ASSERT_TRUE(dropped.open(target.c_str()));
    ASSERT_TRUE(dropped.write(bytesOf("never")));
    dropped.discard();
    EXPECT_EQ(readText(target), "new");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.kvz"});
}

// Targets that must be refused before any byte is written, with the folder left as it was.
TEST(OutputFile, RefusesAnEmptyPathAFolderAndItsModel) {
    Folder folder;
    const std::string model = folder.file("in.bmp");
    writeText(model, "the input");
    fs::create_directory(folder.file("sub"));
    fs::create_hard_link(model, folder.file("hard.bmp"));
#ifndef _WIN32
    ASSERT_EQ(::symlink("in.bmp", folder.file("link.bmp").c_str()), 0);
#endif
    const std::vector<std::string> before = folder.names();
    const struct {
        const char* name;
        std::string target;
        const char* model;
    } cases[] = {
        {"empty path", "", nullptr},
        {"empty path with a model", "", model.c_str()},
        {"a folder", folder.file("sub"), nullptr},
        {"the model itself", model, model.c_str()},
        {"the model by another spelling", folder.path() + "/./in.bmp", model.c_str()},
        {"a hard link to the model", folder.file("hard.bmp"), model.c_str()},
#ifndef _WIN32
        {"a symbolic link to the model", folder.file("link.bmp"), model.c_str()},
        {"a device", "/dev/null", nullptr},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OutputFile file;
        EXPECT_FALSE(file.open(c.target.c_str(), c.model));
        EXPECT_FALSE(file.write(bytesOf("x")));
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(folder.names(), before);
        EXPECT_EQ(readText(model), "the input");
    }
}

// The file layer says why a file cannot be opened for reading or writing, in the system's words.
TEST(FileError, OpeningSaysWhyAFileCannotBeReadOrWritten) {
    Folder folder;
    writeText(folder.file("file"), "text");
    fs::create_directory(folder.file("sub"));
#ifndef _WIN32
    ASSERT_EQ(::symlink("gone", folder.file("dangling").c_str()), 0);
    ASSERT_EQ(::symlink("loop", folder.file("loop").c_str()), 0);
#endif
    struct Case {
        const char* name;
        std::string path;
        FileError reading; // InputFile::open
        FileError writing; // OutputFile::open
        const char* readingText;
    };
    std::vector<Case> cases = {
        {"missing", folder.file("none"), FileError::NotFound, FileError::None,
         "No such file or directory"},
        {"in a missing folder", folder.file("none/x"), FileError::NotFound, FileError::NotFound,
         "No such file or directory"},
        {"a folder", folder.file("sub"), FileError::IsDirectory, FileError::IsDirectory,
         "Is a directory"},
#ifndef _WIN32
        {"under a file", folder.file("file/x"), FileError::NotADirectory, FileError::NotADirectory,
         "Not a directory"},
        {"a dangling link", folder.file("dangling"), FileError::NotFound, FileError::None,
         "No such file or directory"},
        {"a loop of links", folder.file("loop"), FileError::TooManyLinks, FileError::TooManyLinks,
         "Too many levels of symbolic links"},
        {"a device", "/dev/null", FileError::None, FileError::NotRegularFile, ""},
#endif
    };
#ifndef _WIN32
    // Root reads and writes whatever the permission bits say.
    if (geteuid() != 0) {
        writeText(folder.file("locked"), "text");
        fs::permissions(folder.file("locked"), fs::perms::none);
        fs::create_directory(folder.file("shut"));
        fs::permissions(folder.file("shut"), fs::perms::owner_read | fs::perms::owner_exec);
        cases.push_back({"without read permission", folder.file("locked"),
                         FileError::PermissionDenied, FileError::None, "Permission denied"});
        cases.push_back({"in a folder without write permission", folder.file("shut/x"),
                         FileError::NotFound, FileError::PermissionDenied,
                         "No such file or directory"});
    }
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputFile input;
        EXPECT_EQ(input.open(c.path.c_str()), c.reading == FileError::None);
        EXPECT_EQ(input.error(), c.reading);
        EXPECT_EQ(inputFileError(c.path.c_str()), c.reading);
        EXPECT_STREQ(fileErrorText(input.error()), c.readingText);
        OutputFile output;
        EXPECT_EQ(output.open(c.path.c_str()), c.writing == FileError::None);
        EXPECT_EQ(output.error(), c.writing);
    }
    OutputFile empty;
    EXPECT_FALSE(empty.open(""));
    EXPECT_STREQ(fileErrorText(empty.error()), "No such file or directory");
}

// A write that fails says why, and keeps saying it through commit; the fault limit looks like a
// full disk only when the test asks for one.
TEST(FileError, AFailedWriteSaysWhy) {
    Folder folder;
    for (const bool full : {true, false}) {
        SCOPED_TRACE(full);
        setFileFaultsForTesting({.writeLimit = 3, .writeLimitIsDiskFull = full});
        OutputFile file;
        ASSERT_TRUE(file.open(folder.file("out").c_str()));
        EXPECT_EQ(file.error(), FileError::None);
        // Buffered until commit, which finds the disk full.
        const bool written = file.write(bytesOf("more than three bytes"));
        const bool committed = file.commit();
        setFileFaultsForTesting({});
        EXPECT_TRUE(written);
        EXPECT_FALSE(committed);
        const FileError expected = full ? FileError::NoSpace : FileError::Other;
        EXPECT_EQ(file.error(), expected);
        EXPECT_STREQ(fileErrorText(file.error()),
                     full ? "No space left on device" : "Input/output error");
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.error(), expected);
        EXPECT_FALSE(fs::exists(folder.file("out")));
    }
}

// A name longer than any the system takes is called that, for reading and writing alike, and
// not a failure of the medium.
TEST(FileError, ANameTooLongIsCalledThat) {
    Folder folder;
    const std::string path = folder.file(std::string(256, 'n'));
    InputFile input;
    EXPECT_FALSE(input.open(path.c_str()));
    EXPECT_EQ(input.error(), FileError::NameTooLong);
    EXPECT_STREQ(fileErrorText(input.error()), "File name too long");
    std::vector<uint8_t> bytes;
    EXPECT_EQ(readWholeFile(path.c_str(), bytes, fixedBound(100)), FileError::NameTooLong);
    for (const ExistingTarget existing : {ExistingTarget::Replace, ExistingTarget::Keep}) {
        OutputFile output;
        EXPECT_FALSE(output.open(path.c_str(), nullptr, existing));
        EXPECT_EQ(output.error(), FileError::NameTooLong);
    }
    EXPECT_TRUE(folder.names().empty());
}

#ifndef _WIN32

// More of the system's reasons, in its own words (those of strerror): a process that has all the
// files open that it may, and a socket where a file is wanted.
TEST(FileError, SaysTheSystemsOwnWords) {
    Folder folder;
    const std::string file = folder.file("file");
    writeText(file, "text");
    // In a child whose limit of open files is the lowest descriptor free: none more can be had.
    const pid_t pid = fork();
    if (pid == 0) {
        const int lowest = ::dup(STDERR_FILENO);
        ::close(lowest);
        const rlimit limit{static_cast<rlim_t>(lowest), static_cast<rlim_t>(lowest)};
        InputFile input;
        OutputFile output;
        const bool limited = setrlimit(RLIMIT_NOFILE, &limit) == 0;
        const bool refused = limited && !input.open(file.c_str()) &&
                             input.error() == FileError::TooManyOpenFiles &&
                             !output.open(folder.file("out").c_str()) &&
                             output.error() == FileError::TooManyOpenFiles;
        _exit(refused ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not refused as too many";
    EXPECT_STREQ(fileErrorText(FileError::TooManyOpenFiles), std::strerror(EMFILE));

    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listening, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = folder.file("socket");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(listening, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    InputFile input;
    EXPECT_FALSE(input.open(socketPath.c_str()));
    EXPECT_EQ(input.error(), FileError::NoSuchDevice);
    EXPECT_STREQ(fileErrorText(input.error()), std::strerror(ENXIO));
    ::close(listening);

    for (const auto& [error, number] : {std::pair{FileError::Exists, EEXIST},
                                        {FileError::NameTooLong, ENAMETOOLONG},
                                        {FileError::InputOutput, EIO},
                                        {FileError::Busy, EBUSY},
                                        {FileError::TextBusy, ETXTBSY},
                                        {FileError::InvalidArgument, EINVAL},
                                        {FileError::OutOfMemory, ENOMEM}}) {
        EXPECT_STREQ(fileErrorText(error), std::strerror(number));
    }
}

#endif

// Pieces written at their places, out of order and after buffered bytes, make the file they
// spell; a piece cut short by a full disk fails the file, which never appears.
TEST(OutputFile, WritesPiecesAtTheirPlaces) {
    Folder folder;
    const std::string target = folder.file("out");
    OutputFile file;
    ASSERT_TRUE(file.open(target.c_str()));
    ASSERT_TRUE(file.write(bytesOf("he")));
    ASSERT_TRUE(file.writeAt(8, bytesOf("rld")));
    ASSERT_TRUE(file.writeAt(2, bytesOf("llo wo")));
    ASSERT_TRUE(file.commit());
    EXPECT_EQ(readText(target), "hello world");

    setFileFaultsForTesting({.writeLimit = 5, .writeLimitIsDiskFull = true});
    OutputFile cut;
    ASSERT_TRUE(cut.open(folder.file("cut").c_str()));
    const bool first = cut.writeAt(4, bytesOf("tail"));
    const bool second = cut.writeAt(0, bytesOf("head"));
    const bool committed = cut.commit();
    setFileFaultsForTesting({});
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_FALSE(committed);
    EXPECT_EQ(cut.error(), FileError::NoSpace);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out"});
}

// Positional reads stop at the end and serve several threads of one file at once.
TEST(InputFile, ReadsAtOffsetsFromManyThreads) {
    Folder folder;
    std::string text(300000, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        text[i] = static_cast<char>(i * 7 + i / 251);
    }
    writeText(folder.file("in"), text);
    InputFile file;
    ASSERT_TRUE(file.open(folder.file("in").c_str()));
    std::vector<uint8_t> piece(5);
    ASSERT_EQ(file.readAt(10, piece), 5u);
    EXPECT_EQ(std::string(piece.begin(), piece.end()), text.substr(10, 5));
    EXPECT_EQ(file.readAt(text.size() - 2, piece), 2u);
    EXPECT_EQ(file.readAt(text.size() + 10, piece), 0u);
    EXPECT_EQ(file.error(), FileError::None);

    std::vector<std::thread> readers;
    std::vector<int> wrong(8, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
        readers.emplace_back([&, t] {
            std::vector<uint8_t> chunk(4096);
            for (size_t at = t * 977; at + chunk.size() <= text.size(); at += 8 * 4096) {
                if (file.readAt(at, chunk) != chunk.size() ||
                    std::memcmp(chunk.data(), text.data() + at, chunk.size()) != 0) {
                    ++wrong[t];
                }
            }
        });
    }
    for (auto& reader : readers) {
        reader.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

// The temporary file's name is short, so that every name the system takes for the target works.
TEST(OutputFile, WritesTargetsWithTheLongestNames) {
    Folder folder;
#ifdef _WIN32
    // Paths of up to MAX_PATH - 1 characters: the temporary file's path is no longer than the
    // target's, even in a folder so deep that ten characters more would not fit.
    std::string deep = folder.path();
    while (deep.size() < MAX_PATH - 1 - 8) {
        deep += "\\" + std::string(std::min<size_t>(MAX_PATH - 1 - 8 - deep.size(), 60), 'd');
    }
    std::error_code error;
    fs::create_directories(deep, error);
    ASSERT_FALSE(error) << deep.size() << "-character folder: " << error.message();
    const std::string prefix = fs::relative(deep, folder.path()).string() + "\\";
    const size_t room = MAX_PATH - 1 - deep.size() - 1;
    const std::vector<std::string> names = {
        prefix + std::string(room, 'n'), prefix + std::string(room - 4, 'n'),
        std::string(MAX_PATH - 1 - folder.file("").size(), 'n')};
    for (const std::string& name : names) {
        SCOPED_TRACE(std::to_string(folder.file(name).size()) + " characters");
        ASSERT_TRUE(writeOutput(folder.file(name), "first"));
        ASSERT_TRUE(writeOutput(folder.file(name), "second")) << "replacing it too";
        EXPECT_EQ(readText(folder.file(name)), "second");
        fs::remove(folder.file(name));
    }
    EXPECT_EQ(fs::directory_iterator(deep), fs::directory_iterator()) << "nothing left behind";
#else
    for (size_t length : {245, 251, 255}) {
        SCOPED_TRACE(std::to_string(length) + " characters");
        const std::string name = std::string(length - 4, 'n') + ".kvz";
        ASSERT_TRUE(writeOutput(folder.file(name), "first"));
        ASSERT_TRUE(writeOutput(folder.file(name), "second")) << "replacing it too";
        EXPECT_EQ(readText(folder.file(name)), "second");
        EXPECT_EQ(folder.names(), std::vector<std::string>{name});
        fs::remove(folder.file(name));
    }
#endif
}

// A named temporary file (where the system has no unnamed ones) is removed by
// removeTemporaryFilesNow while it is open; its commit then fails and the target stays.
TEST(OutputFile, NamedTemporaryFilesAreRemovedByRemoveTemporaryFilesNow) {
    Folder folder;
    const std::string existing = folder.file("old.kvz");
    writeText(existing, "old");
    FaultScope named({-1, -1, true, nullptr});
    OutputFile replacing;
    OutputFile fresh;
    ASSERT_TRUE(replacing.open(existing.c_str()));
    ASSERT_TRUE(fresh.open(folder.file("new.kvz").c_str()));
    ASSERT_TRUE(replacing.write(bytesOf("replacement")));
    ASSERT_TRUE(fresh.write(bytesOf("fresh")));
    const std::vector<std::string> during = folder.names();
    ASSERT_EQ(during.size(), 3u) << "the fixture must make two named temporary files";
    for (const std::string& name : during) {
        if (name != "old.kvz") {
            EXPECT_EQ(name.size(), 10u) << name;
            EXPECT_EQ(name.rfind(".tvx", 0), 0u) << name;
        }
    }
    removeTemporaryFilesNow();
#ifndef _WIN32
    // On Windows a file that is still open leaves its folder when it is closed.
    EXPECT_EQ(folder.names(), std::vector<std::string>{"old.kvz"});
#endif
    EXPECT_FALSE(replacing.commit());
    EXPECT_FALSE(fresh.commit());
    EXPECT_EQ(folder.names(), std::vector<std::string>{"old.kvz"});
    EXPECT_EQ(readText(existing), "old");
}

// What ExistingTarget::Keep promises, in `folder`: of two writers of one new output the first to
// commit wins and the other is refused, its bytes gone; a file at the target at open is refused
// there, and one that comes between open and commit is kept; the default still replaces.
void expectKeepsTargets(const std::string& folder) {
    const std::string target = (fs::path(folder) / "out.kvz").string();
    const std::vector<std::string> justTheTarget = {"out.kvz"};
    {
        OutputFile first;
        OutputFile second;
        ASSERT_TRUE(first.open(target.c_str(), nullptr, ExistingTarget::Keep));
        ASSERT_TRUE(second.open(target.c_str(), nullptr, ExistingTarget::Keep));
        ASSERT_TRUE(first.write(bytesOf("first")));
        ASSERT_TRUE(second.write(bytesOf("second")));
        EXPECT_TRUE(first.commit());
        EXPECT_FALSE(second.commit());
        EXPECT_EQ(second.error(), FileError::Exists);
        EXPECT_STREQ(fileErrorText(second.error()), "File exists");
        EXPECT_EQ(readText(target), "first");
        EXPECT_EQ(namesIn(folder), justTheTarget);
    }
    {
        OutputFile late;
        EXPECT_FALSE(late.open(target.c_str(), nullptr, ExistingTarget::Keep));
        EXPECT_EQ(late.error(), FileError::Exists);
        EXPECT_FALSE(late.commit());
        EXPECT_EQ(readText(target), "first");
        EXPECT_EQ(namesIn(folder), justTheTarget);
    }
    fs::remove(target);
    {
        OutputFile file;
        ASSERT_TRUE(file.open(target.c_str(), nullptr, ExistingTarget::Keep));
        ASSERT_TRUE(file.write(bytesOf("mine")));
        writeText(target, "came meanwhile");
        EXPECT_FALSE(file.commit());
        EXPECT_EQ(file.error(), FileError::Exists);
        EXPECT_EQ(readText(target), "came meanwhile");
        EXPECT_EQ(namesIn(folder), justTheTarget);
    }
    EXPECT_TRUE(writeOutput(target, "replaced"));
    EXPECT_EQ(readText(target), "replaced");
    EXPECT_EQ(namesIn(folder), justTheTarget);
#ifndef _WIN32
    // A dangling link is something at the target too: the file it names is not made.
    const std::string link = (fs::path(folder) / "link.kvz").string();
    ASSERT_EQ(::symlink("gone.kvz", link.c_str()), 0);
    OutputFile throughLink;
    EXPECT_FALSE(throughLink.open(link.c_str(), nullptr, ExistingTarget::Keep));
    EXPECT_EQ(throughLink.error(), FileError::Exists);
    EXPECT_EQ(namesIn(folder), (std::vector<std::string>{"link.kvz", "out.kvz"}));
    fs::remove(link);
#endif
}

// With an unnamed temporary file (where the system makes one) and with a named one.
TEST(OutputFile, KeepingTheTargetNeverReplacesIt) {
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "named temporary file" : "unnamed temporary file");
        FaultScope scope({.refuseUnnamedTemporaries = named});
        Folder folder;
        expectKeepsTargets(folder.path());
    }
}

// ---------------------------------------------------------------------------------------------
// Inputs read whole: a regular file, a FIFO and standard input, to their end or to their bound.

// A pipe that stands in for standard input while this lives, fed by a thread: `text`, then, if
// `endless`, zeros for as long as the pipe is open (a source that never ends); else the pipe is
// closed after the text.
class FedStandardInput {
public:
    FedStandardInput(const std::string& text, bool endless) {
#ifdef _WIN32
        HANDLE writing = nullptr;
        if (!CreatePipe(&reading_, &writing, nullptr, 0)) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        saved_ = GetStdHandle(STD_INPUT_HANDLE);
        SetStdHandle(STD_INPUT_HANDLE, reading_);
        writer_ = std::thread([writing, text, endless] {
            feed(text, endless, [writing](const char* data, size_t size) {
                DWORD put = 0;
                return WriteFile(writing, data, static_cast<DWORD>(size), &put, nullptr) != 0 &&
                       put == size;
            });
            CloseHandle(writing);
        });
#else
        int ends[2];
        if (::pipe(ends) != 0) {
            ADD_FAILURE() << "no pipe";
            return;
        }
        previousPipeAction_ =
            std::signal(SIGPIPE, SIG_IGN); // the writer learns of the end by EPIPE
        saved_ = ::dup(STDIN_FILENO);
        ::dup2(ends[0], STDIN_FILENO);
        ::close(ends[0]);
        const int writing = ends[1];
        writer_ = std::thread([writing, text, endless] {
            feed(text, endless, [writing](const char* data, size_t size) {
                return ::write(writing, data, size) == static_cast<ssize_t>(size);
            });
            ::close(writing);
        });
#endif
    }
    FedStandardInput(const FedStandardInput&) = delete;
    FedStandardInput& operator=(const FedStandardInput&) = delete;
    // Standard input back, which closes the pipe's reading end, so that an endless writer stops.
    ~FedStandardInput() {
#ifdef _WIN32
        SetStdHandle(STD_INPUT_HANDLE, saved_);
        CloseHandle(reading_);
        if (writer_.joinable()) {
            writer_.join();
        }
#else
        ::dup2(saved_, STDIN_FILENO);
        ::close(saved_);
        if (writer_.joinable()) {
            writer_.join();
        }
        std::signal(SIGPIPE, previousPipeAction_);
#endif
    }

    // Writes `text`, then zeros while `put` succeeds if `endless`.
    template <typename Put> static void feed(const std::string& text, bool endless, Put put) {
        if (!text.empty() && !put(text.data(), text.size())) {
            return;
        }
        const std::string zeros(4096, '\0');
        while (endless && put(zeros.data(), zeros.size())) {
        }
    }

private:
    std::thread writer_;
#ifdef _WIN32
    HANDLE reading_ = nullptr;
    HANDLE saved_ = nullptr;
#else
    int saved_ = -1;
    void (*previousPipeAction_)(int) = SIG_DFL;
#endif
};

#ifndef _WIN32

// A FIFO in `folder` fed by a thread as FedStandardInput feeds its pipe, for readWholeFile.
class FedFifo {
public:
    FedFifo(const std::string& path, const std::string& text, bool endless) : path_(path) {
        if (::mkfifo(path.c_str(), 0600) != 0) {
            ADD_FAILURE() << "no FIFO";
            return;
        }
        previousPipeAction_ = std::signal(SIGPIPE, SIG_IGN);
        writer_ = std::thread([path, text, endless] {
            const int writing = ::open(path.c_str(), O_WRONLY | O_CLOEXEC); // waits for a reader
            if (writing < 0) {
                return;
            }
            FedStandardInput::feed(text, endless, [writing](const char* data, size_t size) {
                return ::write(writing, data, size) == static_cast<ssize_t>(size);
            });
            ::close(writing);
        });
    }
    FedFifo(const FedFifo&) = delete;
    FedFifo& operator=(const FedFifo&) = delete;
    ~FedFifo() {
        if (writer_.joinable()) {
            // A writer still waiting for a reader (the read under test never opened the FIFO)
            // is let through: it finds the FIFO closed at once and stops.
            const int unblock = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (unblock >= 0) {
                ::close(unblock);
            }
            writer_.join();
        }
        std::signal(SIGPIPE, previousPipeAction_);
    }

private:
    std::string path_;
    std::thread writer_;
    void (*previousPipeAction_)(int) = SIG_DFL;
};

#endif

// The bound of a small format whose first 4 bytes give, little-endian, how many follow: none
// yet known while fewer than 4 have come.
int64_t lengthHeaderBound(std::span<const uint8_t> head) {
    if (head.size() < 4) {
        return std::numeric_limits<int64_t>::max();
    }
    return 4 + int64_t{head[0]} + (int64_t{head[1]} << 8) + (int64_t{head[2]} << 16) +
           (int64_t{head[3]} << 24);
}

// Every kind of input read whole ends where it ends, or is stopped as soon as it passes its
// bound (a fixed one, or one that its first bytes tighten), even when it never ends; the fixed
// bound's overloads agree.
TEST(ReadWhole, StopsAtTheEndOrPastTheBound) {
    const std::string fourBytes("\x04\0\0\0", 4);
    const struct {
        const char* name;
        std::string text; // what the input gives
        bool endless;     // then zeros until the reader stops
        SizeBound bound;
        FileError expected;
        size_t mostRead; // with TooLong, at most so many bytes read
    } cases[] = {
        {"fits its bound", "abcdef", false, fixedBound(6), FileError::None, 0},
        {"empty", "", false, fixedBound(0), FileError::None, 0},
        {"one byte past its bound", "abcdefg", false, fixedBound(6), FileError::TooLong, 7},
        {"as long as its header says", fourBytes + "wxyz", false, lengthHeaderBound,
         FileError::None, 0},
        {"longer than its header says", fourBytes + "wxyz!", false, lengthHeaderBound,
         FileError::TooLong, 9},
        {"endless, fixed bound", "", true, fixedBound(4096), FileError::TooLong, 4097},
        {"endless, bound from its header", fourBytes + "wxyz", true, lengthHeaderBound,
         FileError::TooLong, size_t{64} << 10},
    };
    Folder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto expectRead = [&](FileError error, const std::vector<uint8_t>& bytes) {
            EXPECT_EQ(error, c.expected) << fileErrorText(error);
            if (c.expected == FileError::None) {
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.text);
            } else {
                EXPECT_LE(bytes.size(), c.mostRead);
            }
        };
        std::vector<uint8_t> bytes;
        {
            SCOPED_TRACE("standard input");
            FedStandardInput input(c.text, c.endless);
            expectRead(readStandardInput(bytes, c.bound), bytes);
        }
#ifndef _WIN32
        {
            SCOPED_TRACE("FIFO");
            const std::string fifo = folder.file("fifo");
            {
                FedFifo input(fifo, c.text, c.endless);
                expectRead(readWholeFile(fifo.c_str(), bytes, c.bound), bytes);
            }
            fs::remove(fifo);
        }
#endif
        if (!c.endless) {
            SCOPED_TRACE("regular file");
            const std::string file = folder.file("file");
            writeText(file, c.text);
            expectRead(readWholeFile(file.c_str(), bytes, c.bound), bytes);
            const int64_t most = c.bound(bytesOf(c.text));
            EXPECT_EQ(readWholeFile(file.c_str(), bytes, most), c.expected == FileError::None);
            EXPECT_EQ(bytes.size(), c.expected == FileError::None ? c.text.size() : 0u);
            FedStandardInput input(c.text, false);
            EXPECT_EQ(readStandardInput(bytes, most), c.expected == FileError::None);
        }
    }
#ifndef _WIN32
    // A device that never ends.
    std::vector<uint8_t> zeros;
    EXPECT_EQ(readWholeFile("/dev/zero", zeros, fixedBound(1000)), FileError::TooLong);
    EXPECT_GT(zeros.size(), 1000u);
    EXPECT_LE(zeros.size(), 1001u);
#endif
}

#ifndef _WIN32

// A read that fails is a failure with the system's reason, never the input's end: standard input
// that is a folder (`talvex test - < /tmp`).
TEST(ReadWhole, AReadThatFailsIsNotTheEnd) {
    Folder folder;
    const int saved = ::dup(STDIN_FILENO);
    const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    ::dup2(directory, STDIN_FILENO);
    ::close(directory);
    std::vector<uint8_t> bytes = {1, 2, 3};
    const FileError error = readStandardInput(bytes, fixedBound(1000));
    const bool read = readStandardInput(bytes, 1000);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    EXPECT_EQ(error, FileError::IsDirectory);
    EXPECT_STREQ(fileErrorText(error), std::strerror(EISDIR));
    EXPECT_FALSE(read);
    EXPECT_TRUE(bytes.empty());
}

#endif

#ifdef _WIN32

// Started again as a child by the test below (the variable names its target), the test program
// writes into an OutputFile past its buffer, says so with a file beside the target, and waits to
// be killed; it never reaches the test framework.
const bool writesUntilKilled = [] {
    const char* target = std::getenv("TALVEX_WRITE_UNTIL_KILLED");
    if (target == nullptr) {
        return false;
    }
    OutputFile file;
    const std::string block(3 << 20, 'x');
    if (file.open(target) && file.write(bytesOf(block))) {
        writeText(std::string(target) + ".writing", "");
        Sleep(INFINITE);
    }
    ExitProcess(2);
}();

// Killed while it writes, a process leaves no temporary file: the system removes it on closing.
TEST(OutputFile, ProcessKilledWhileWritingLeavesNoTemporaryFile) {
    Folder folder;
    const std::string target = folder.file("out.kvz");
    writeText(target, "old");
    char program[MAX_PATH];
    ASSERT_GT(GetModuleFileNameA(nullptr, program, MAX_PATH), 0u);
    ASSERT_TRUE(SetEnvironmentVariableA("TALVEX_WRITE_UNTIL_KILLED", target.c_str()));
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const bool started = CreateProcessA(program, nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                                        nullptr, &startup, &child) != 0;
    SetEnvironmentVariableA("TALVEX_WRITE_UNTIL_KILLED", nullptr);
    ASSERT_TRUE(started);
    bool writing = false;
    for (int wait = 0; wait < 600 && !writing; ++wait) {
        writing = pathExists((target + ".writing").c_str());
        if (!writing && WaitForSingleObject(child.hProcess, 100) == WAIT_OBJECT_0) {
            break;
        }
    }
    const size_t whileWriting = folder.names().size();
    TerminateProcess(child.hProcess, 9);
    WaitForSingleObject(child.hProcess, INFINITE);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_TRUE(writing) << "the child must stop mid-write";
    EXPECT_EQ(whileWriting, 3u) << "the fixture must show the temporary file";
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"out.kvz", "out.kvz.writing"}));
    EXPECT_EQ(readText(target), "old");
}

// A replaced file keeps its hidden, system and archive attributes.
TEST(OutputFile, ReplacedFileKeepsItsAttributes) {
    Folder folder;
    const std::string target = folder.file("out.kvz");
    writeText(target, "old");
    ASSERT_TRUE(SetFileAttributesA(target.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    ASSERT_TRUE(writeOutput(target, "new"));
    EXPECT_EQ(readText(target), "new");
    const DWORD kept = GetFileAttributesA(target.c_str());
    EXPECT_EQ(kept & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM),
              DWORD{FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM});
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.kvz"});
}

#else

// While an unnamed temporary file is written, the folder shows nothing new.
TEST(OutputFile, TemporaryFileHasNoNameWhereTheSystemAllowsIt) {
    Folder folder;
    const int probe = ::open(folder.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe < 0) {
        GTEST_SKIP() << "this file system makes no unnamed files";
    }
    ::close(probe);
    writeText(folder.file("old.kvz"), "old");
    for (const char* name : {"old.kvz", "new.kvz"}) {
        SCOPED_TRACE(name);
        OutputFile file;
        ASSERT_TRUE(file.open(folder.file(name).c_str()));
        ASSERT_TRUE(file.write(bytesOf("new")));
        EXPECT_EQ(folder.names(), std::vector<std::string>{"old.kvz"});
        ASSERT_TRUE(file.commit());
    }
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"new.kvz", "old.kvz"}));
}

// A FUSE file system (bindfs over a folder of ours) at a mount point of its own: one that makes
// no unnamed files and whose rename cannot refuse to replace, as some user-space and network
// file systems are. Unmounted when it goes; `why` says what was missing when it could not be had.
class FuseFolder {
public:
    FuseFolder() {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse is not there or not usable";
            return;
        }
        const int status = run({"bindfs", source_.path(), point_.path()});
        if (status == 127) {
            why_ = "bindfs is not installed (scripts/setup installs it)";
            return;
        }
        struct statfs st;
        constexpr long FuseMagic = 0x65735546;
        if (status != 0 || ::statfs(point_.path().c_str(), &st) != 0 || st.f_type != FuseMagic) {
            why_ = "FUSE file systems cannot be mounted here";
            if (status == 0) {
                unmount();
            }
            return;
        }
        mounted_ = true;
    }
    FuseFolder(const FuseFolder&) = delete;
    FuseFolder& operator=(const FuseFolder&) = delete;
    ~FuseFolder() {
        if (mounted_) {
            unmount();
        }
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }
    std::string path() const { return point_.path(); }

private:
    // Runs a program found on PATH, its output discarded: its exit status, 127 when it is not
    // there, -1 when it did not end normally.
    static int run(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            ::dup2(null, STDERR_FILENO);
            ::execvp(argv[0], argv.data());
            _exit(127);
        }
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
            return -1;
        }
        return WEXITSTATUS(status);
    }
    void unmount() {
        if (run({"fusermount", "-u", point_.path()}) != 0) {
            ::umount2(point_.path().c_str(), MNT_DETACH);
        }
    }

    Folder source_;
    Folder point_; // declared after source_, so removed before it: once unmounted
    bool mounted_ = false;
    std::string why_;
};

// Where the system has neither unnamed files nor a rename that refuses to replace, an output is
// still written, replaced and kept as on any other file system, and leaves nothing behind.
TEST(OutputFile, WritesAndKeepsTargetsOnAFileSystemWithoutUnnamedFiles) {
    FuseFolder folder;
    if (!folder.mounted()) {
        GTEST_SKIP() << folder.why();
    }
    const int probe = ::open(folder.path().c_str(), O_TMPFILE | O_WRONLY, 0600);
    if (probe >= 0) {
        ::close(probe);
    }
    EXPECT_LT(probe, 0) << "the fixture must make no unnamed files";
    const std::string target = folder.path() + "/new.kvz";
    ASSERT_TRUE(writeOutput(target, "first"));
    ASSERT_TRUE(writeOutput(target, "second"));
    EXPECT_EQ(readText(target), "second");
    fs::remove(target);
    expectKeepsTargets(folder.path());
}

std::string linkText(const std::string& path) {
    std::error_code error;
    return fs::read_symlink(path, error).string();
}

// A link that is written through stays a link, and the file it leads to gets the new contents,
// in that file's own folder.
TEST(OutputFile, WritesThroughSymbolicLinksAndKeepsThem) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> links; // link, its text
        const char* target;                                     // the path written to
        const char* file;                                       // what must get the contents
        bool existed;
    };
    const Case cases[] = {
        {"relative link", {{"out.kvz", "real.kvz"}}, "out.kvz", "real.kvz", true},
        {"link into another folder",
         {{"out.kvz", "far/real.kvz"}},
         "out.kvz",
         "far/real.kvz",
         true},
        {"chain, each link relative to its own folder",
         {{"out.kvz", "far/step.kvz"}, {"far/step.kvz", "../near/real.kvz"}},
         "out.kvz",
         "near/real.kvz",
         true},
        {"link in a subfolder",
         {{"near/out.kvz", "../far/real.kvz"}},
         "near/out.kvz",
         "far/real.kvz",
         true},
        {"dangling link", {{"out.kvz", "far/new.kvz"}}, "out.kvz", "far/new.kvz", false},
        {"dangling chain",
         {{"out.kvz", "near/step.kvz"}, {"near/step.kvz", "new.kvz"}},
         "out.kvz",
         "near/new.kvz",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Folder folder;
        fs::create_directory(folder.file("far"));
        fs::create_directory(folder.file("near"));
        for (const char* real : {"real.kvz", "far/real.kvz", "near/real.kvz"}) {
            writeText(folder.file(real), "old");
        }
        for (const auto& [link, text] : c.links) {
            ASSERT_EQ(::symlink(text, folder.file(link).c_str()), 0);
        }
        const std::vector<std::string> before = folder.names();
        ASSERT_TRUE(writeOutput(folder.file(c.target), "new"));
        EXPECT_EQ(readText(folder.file(c.file)), "new");
        for (const auto& [link, text] : c.links) {
            EXPECT_EQ(linkText(folder.file(link)), text) << link;
        }
        std::vector<std::string> expected = before;
        if (!c.existed) {
            expected.push_back(c.file);
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(folder.names(), expected);
        for (const char* real : {"real.kvz", "far/real.kvz", "near/real.kvz"}) {
            if (std::string(real) != c.file) {
                EXPECT_EQ(readText(folder.file(real)), "old") << real;
            }
        }
    }
}

TEST(OutputFile, RefusesLinksTheSystemWouldNotFollow) {
    Folder folder;
    ASSERT_EQ(::symlink("b", folder.file("a").c_str()), 0);
    ASSERT_EQ(::symlink("a", folder.file("b").c_str()), 0);
    OutputFile loop;
    EXPECT_FALSE(loop.open(folder.file("a").c_str()));
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"a", "b"}));
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a link away";
    }
    // In a folder like /tmp (sticky, everyone may write), a link someone else planted there is
    // not followed; our own is.
    const std::string shared = folder.file("shared");
    const std::string victim = folder.file("victim.kvz");
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    writeText(victim, "precious");
    ASSERT_EQ(::symlink("../victim.kvz", folder.file("shared/planted.kvz").c_str()), 0);
    ASSERT_EQ(::lchown(folder.file("shared/planted.kvz").c_str(), 65534, 65534), 0);
    OutputFile planted;
    EXPECT_FALSE(planted.open(folder.file("shared/planted.kvz").c_str()));
    EXPECT_EQ(readText(victim), "precious");
    ASSERT_EQ(::lchown(folder.file("shared/planted.kvz").c_str(), 0, 0), 0);
    EXPECT_TRUE(writeOutput(folder.file("shared/planted.kvz"), "ours"));
    EXPECT_EQ(readText(victim), "ours");
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// A replaced file keeps its bits; a new one takes the model's, else 0666 less the umask.
TEST(OutputFile, PermissionBitsComeFromTheReplacedFileOrTheModel) {
    Folder folder;
    const mode_t oldMask = ::umask(022);
    const struct {
        const char* name;
        int existingMode; // -1: no file there yet
        int modelMode;    // -1: no model
        mode_t expected;
    } cases[] = {
        {"replaced 600 file", 0600, -1, 0600},
        {"replaced 600 file, model 644", 0600, 0644, 0600},
        {"replaced 444 file", 0444, -1, 0444},
        {"replaced 2750 file", 02750, -1, 02750},
        {"new file, model 640", -1, 0640, 0640},
        {"new file, model 666 beyond the umask", -1, 0666, 0666},
        {"new file, no model", -1, -1, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = folder.file("out.kvz");
        const std::string model = folder.file("in.bmp");
        fs::remove(target);
        if (c.existingMode >= 0) {
            writeText(target, "old");
            ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(c.existingMode)), 0);
        }
        writeText(model, "input");
        ASSERT_EQ(::chmod(model.c_str(), c.modelMode >= 0 ? c.modelMode : 0600), 0);
        ASSERT_TRUE(writeOutput(target, "new", c.modelMode >= 0 ? model.c_str() : nullptr));
        EXPECT_EQ(readText(target), "new");
        EXPECT_EQ(modeOf(target), c.expected);
    }
    ::umask(oldMask);
}

TEST(OutputFile, ReplacedFileKeepsItsOwnerWhenRunAsRoot) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "only root may give a file away";
    }
    Folder folder;
    const std::string target = folder.file("out.kvz");
    writeText(target, "old");
    ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    ASSERT_TRUE(writeOutput(target, "new"));
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

#endif

} // namespace
} // namespace talvex

// The file layer's outputs and questions about paths: what exists, which names are one file, and
// OutputFile's promises — a short temporary name in the target's folder, nothing left behind,
// symbolic links kept, permission bits kept or taken from the model, the model never replaced.
#include "common/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace talvex {
namespace {

namespace fs = std::filesystem;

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
    // Everything in the folder and below it, by relative name, to show what was left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::recursive_directory_iterator(path_)) {
            result.push_back(entry.path().lexically_relative(path_).generic_string());
        }
        std::sort(result.begin(), result.end());
        return result;
    }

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

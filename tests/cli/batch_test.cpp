// Batches on the command line, run in process: folders walked with --recursive, the times (and
// permission bits) an output takes from its input, inputs removed with --rm only when their
// output holds them, and the summary line at the end of a batch. Runs natively and under Wine.
#include "bitmap/bitmap.h"
#include "cli_test_support.h"
#include "commands.h"
#include "common/files.h"
#include "engine/engine.h"
#include "progress.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace talvex::cli {
namespace {

namespace fs = std::filesystem;
using talvex::testing::TempDir;

using testing::Outcome;
using testing::run;

// The lines of `text`, without their line ends.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// The pixels a .kvz file restores to, decoded in memory.
Raster decoded(const std::string& kvz) {
    Raster raster;
    EXPECT_TRUE(restore(talvex::testing::readBytes(kvz), raster).ok()) << kvz;
    return raster;
}

void expectSamePicture(const Raster& actual, const Raster& expected, const std::string& what) {
    EXPECT_EQ(actual.width, expected.width) << what;
    EXPECT_EQ(actual.height, expected.height) << what;
    EXPECT_TRUE(actual.bytes == expected.bytes) << what;
}

class BatchTest : public ::testing::Test {
protected:
    // A bitmap at `name` under the folder, of a picture of its own.
    Raster addBitmap(const std::string& name) {
        const int serial = ++serial_;
        const Raster picture = talvex::testing::makeNoisyRaster(16 + serial, 5, serial);
        talvex::testing::writeBmpFile(dir.file(name), picture);
        return picture;
    }

    TempDir dir;

private:
    int serial_ = 0;
};

// --recursive takes every file of the command's kind under a folder, in any letter case, in the
// order of their paths byte by byte (not the order the system lists them, nor one that ignores
// case or walks a folder's files before its subfolders); it passes over other files, and a
// symbolic link to a folder, in silence, and takes a link to a file as that file.
TEST_F(BatchTest, RecursiveTakesTheFilesOfTheCommandsKindInPathOrder) {
    fs::create_directories(dir.file("top/sub/deeper"));
    fs::create_directories(dir.file("outside"));
    std::map<std::string, Raster> pictures;
    for (const char* name : {"top/a.bmp", "top/B.BMP", "top/sub-x.Bmp", "top/sub/c.bmp",
                             "top/sub/deeper/d.bMp", "outside/x.bmp"}) {
        pictures[name] = addBitmap(name);
    }
    talvex::testing::writeBytes(dir.file("top/notes.txt"), {'h', 'i'});
    talvex::testing::writeBytes(dir.file("top/sub/bmp"), {'n', 'o'});
#ifndef _WIN32
    fs::create_directory_symlink(dir.file("outside"), dir.file("top/sub/folder-link"));
    fs::create_directory_symlink(dir.file("top"), dir.file("top/sub/deeper/loop"));
    fs::create_symlink(dir.file("outside/x.bmp"), dir.file("top/sub/linked.bmp"));
    fs::create_symlink(dir.file("nowhere.bmp"), dir.file("top/dangling.bmp"));
#endif
    const std::string top = dir.file("top");

    const Outcome compressed = run({"compress", "-r", "-q", "-j", "3", top});
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    EXPECT_EQ(compressed.err, "");
    EXPECT_FALSE(fs::exists(dir.file("outside/x.kvz"))); // the link to the folder not followed
    EXPECT_FALSE(fs::exists(dir.file("top/notes.txt.kvz")));
    EXPECT_FALSE(fs::exists(dir.file("top/sub/bmp.kvz")));

    // Each output's extension in the letter case of its input's.
    std::vector<std::string> expected = {"top/B.KVZ", "top/a.kvz", "top/sub-x.Kvz", "top/sub/c.kvz",
                                         "top/sub/deeper/d.kVz"};
#ifndef _WIN32
    expected.push_back("top/sub/linked.kvz");
#endif
    std::vector<std::string> oks;
    for (const std::string& name : expected) {
        oks.push_back((fs::path(top).parent_path() / name).make_preferred().string() + ": OK");
    }
    const Outcome tested = run({"test", "--recursive", "-j", "2", top});
    EXPECT_EQ(tested.status, 0) << tested.err;
    EXPECT_EQ(lines(tested.out), oks);
    // Each compressed file is that of its own bitmap.
    expectSamePicture(decoded(dir.file("top/sub/c.kvz")), pictures["top/sub/c.bmp"], "c");
    expectSamePicture(decoded(dir.file("top/B.KVZ")), pictures["top/B.BMP"], "B");
}

#ifdef _WIN32
// Under a folder, every name the system lists is opened in the ANSI code page the file layer
// opens files in ("café.bmp" in code page 1252); a name that the code page cannot spell, a
// file's or a folder's, is said and left, never taken for another file ("aā.bmp" is not
// "aa.bmp"), and the other files are worked on.
TEST_F(BatchTest, RecursiveNamesGoThroughTheAnsiCodePage) {
    const fs::path top = fs::path(dir.file("top"));
    if (!cli::testing::holdsNonAsciiNames(fs::path(dir.file("")))) {
        GTEST_SKIP() << "names outside ASCII cannot be made here (a host in the C locale)";
    }
    fs::create_directories(top / L"\u65e5\u672c");
    std::map<std::wstring, Raster> pictures;
    for (const wchar_t* name : {L"caf\u00e9.bmp", L"\u65e5\u672c.bmp", L"a\u0101.bmp", L"aa.bmp",
                                L"\u65e5\u672c\\x.bmp"}) {
        pictures[name] = addBitmap("made.bmp");
        fs::rename(dir.file("made.bmp"), top / name);
    }
    const Outcome compressed = run({"compress", "-r", "-q", top.string()});
    EXPECT_EQ(compressed.status, 1);
    const std::string codePage = std::to_string(GetACP());
    const std::string file = ": the name has characters outside the ANSI code page (" + codePage +
                             "); rename the file to work on it\n";
    const std::string folder = ": the name has characters outside the ANSI code page (" + codePage +
                               "); rename the folder to work on its files\n";
    EXPECT_EQ(compressed.err, "talvex: " + top.string() + "\\??" + folder +
                                  "talvex: " + top.string() + "\\??.bmp" + file +
                                  "talvex: " + top.string() + "\\a?.bmp" + file);
    // Read back by their wide names, as the test knows them.
    const auto decodedAt = [](const fs::path& kvz) {
        std::ifstream in(kvz, std::ios::binary);
        const std::vector<uint8_t> bytes(std::istreambuf_iterator<char>(in), {});
        Raster raster;
        EXPECT_TRUE(restore(bytes, raster).ok()) << kvz.string();
        return raster;
    };
    expectSamePicture(decodedAt(top / L"caf\u00e9.kvz"), pictures[L"caf\u00e9.bmp"], "cafe");
    expectSamePicture(decodedAt(top / L"aa.kvz"), pictures[L"aa.bmp"], "aa");
    EXPECT_FALSE(fs::exists(top / L"a\u0101.kvz"));
    EXPECT_FALSE(fs::exists(top / L"\u65e5\u672c.kvz"));
}
#endif

// Without --recursive a folder is an error for that argument alone; the other inputs are still
// handled. With it, --output cannot stand for the files of a folder.
TEST_F(BatchTest, FolderWithoutRecursiveFailsThatArgumentAlone) {
    fs::create_directories(dir.file("folder"));
    addBitmap("folder/inside.bmp");
    addBitmap("photo.bmp");
    ASSERT_EQ(run({"compress", "-q", dir.file("photo.bmp")}).status, 0);
    removeFile(dir.file("photo.bmp").c_str());
    const std::string folder = dir.file("folder");
    const struct {
        const char* command;
        std::string other;
        std::string made;
    } cases[] = {
        {"compress", dir.file("folder/inside.bmp"), dir.file("folder/inside.kvz")},
        {"restore", dir.file("photo.kvz"), dir.file("photo.bmp")},
        {"test", dir.file("photo.kvz"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const Outcome outcome = run({c.command, "-q", folder, c.other});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "talvex: " + folder + ": Is a directory\n");
        EXPECT_EQ(outcome.out, "");
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::exists(c.made));
        }
    }
    const Outcome output = run({"compress", "-r", "-o", dir.file("one.kvz"), folder});
    EXPECT_EQ(output.status, 2);
    EXPECT_EQ(output.err, "talvex: compress: --output needs exactly one input file, not a folder\n"
                          "try 'talvex --help'\n");
    EXPECT_FALSE(fs::exists(dir.file("one.kvz")));
}

// A compressed or restored file keeps the modification time of its input, to the precision of
// the file system, and its access time as it was before the input was read; so does an output
// that replaces an existing file.
TEST_F(BatchTest, OutputKeepsTheInputsTimes) {
    const std::string bmp = dir.file("photo.bmp");
    const std::string kvz = dir.file("photo.kvz");
    const Raster picture = addBitmap("photo.bmp");
    fs::last_write_time(bmp, fs::file_time_type::clock::now() - std::chrono::hours(24 * 400) +
                                 std::chrono::milliseconds(7'777));
    const fs::file_time_type taken = fs::last_write_time(bmp); // as precise as the setting is
#ifndef _WIN32
    // An access time a year before the modification.
    struct stat before;
    ASSERT_EQ(stat(bmp.c_str(), &before), 0);
    timespec times[2] = {before.st_mtim, before.st_mtim};
    times[0].tv_sec -= 365 * 24 * 3600;
    ASSERT_EQ(utimensat(AT_FDCWD, bmp.c_str(), times, 0), 0);
#endif
    const auto expectTimesOf = [&](const std::string& output) {
        SCOPED_TRACE(output);
        EXPECT_EQ(fs::last_write_time(output), taken);
#ifndef _WIN32
        struct stat st;
        ASSERT_EQ(stat(output.c_str(), &st), 0);
        EXPECT_EQ(st.st_atim.tv_sec, times[0].tv_sec);
        EXPECT_EQ(st.st_atim.tv_nsec, times[0].tv_nsec);
#endif
    };

    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    expectTimesOf(kvz);
    ASSERT_TRUE(removeFile(bmp.c_str()));
    ASSERT_EQ(run({"restore", "-q", kvz}).status, 0);
    expectTimesOf(bmp);
    talvex::testing::writeBytes(dir.file("old.kvz"), {'o', 'l', 'd'});
    ASSERT_EQ(run({"compress", "-q", "-f", "-o", dir.file("old.kvz"), bmp}).status, 0);
    expectTimesOf(dir.file("old.kvz"));
    Raster restored; // read last: reading sets the access time
    ASSERT_TRUE(readBmp(bmp.c_str(), restored));
    expectSamePicture(restored, picture, "restored");
}

#ifndef _WIN32
// A new compressed or restored file takes its input's permission bits, so that a private
// photograph does not become readable by all once compressed.
TEST_F(BatchTest, NewOutputTakesTheInputsPermissionBits) {
    const std::string bmp = dir.file("photo.bmp");
    const std::string kvz = dir.file("photo.kvz");
    addBitmap("photo.bmp");
    fs::permissions(bmp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    EXPECT_EQ(fs::status(kvz).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_TRUE(removeFile(bmp.c_str()));
    fs::permissions(kvz, fs::perms::owner_read | fs::perms::group_read | fs::perms::group_write);
    ASSERT_EQ(run({"restore", "-q", kvz}).status, 0);
    EXPECT_EQ(fs::status(bmp).permissions(),
              fs::perms::owner_read | fs::perms::group_read | fs::perms::group_write);
}
#endif

// --rm removes an input only once its output is complete and checked: never after a failure,
// never when the output was already there and not replaced, never when the output is the input,
// and never when another input of the batch writes the same output.
TEST_F(BatchTest, RemoveInputsOnlyWhenTheirOutputHoldsThem) {
    const Raster first = addBitmap("first.bmp");
    const Raster second = addBitmap("second.BMP");
    addBitmap("taken.bmp");
    talvex::testing::writeBytes(dir.file("taken.kvz"), {'o', 'l', 'd'});
    talvex::testing::writeBytes(dir.file("broken.bmp"), {'B', 'M', 'n', 'o'});
    std::vector<std::string> words = {"compress", "--rm", "-q", "-j", "2"};
    for (const char* name : {"first.bmp", "broken.bmp", "taken.bmp", "second.BMP"}) {
        words.push_back(dir.file(name));
    }
    const Outcome compressed = run(words);
    EXPECT_EQ(compressed.status, 1);
    EXPECT_EQ(compressed.err, "talvex: " + dir.file("broken.bmp") + ": not a BMP file\n" +
                                  "talvex: " + dir.file("taken.kvz") +
                                  ": already exists; use --force to overwrite\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"broken.bmp", "first.kvz", "second.KVZ",
                                                     "taken.bmp", "taken.kvz"}));
    EXPECT_EQ(talvex::testing::readBytes(dir.file("taken.kvz")),
              (std::vector<uint8_t>{'o', 'l', 'd'}));
    expectSamePicture(decoded(dir.file("first.kvz")), first, "first");
    expectSamePicture(decoded(dir.file("second.KVZ")), second, "second");

    // Restored, each bitmap is read back before its .kvz goes; a damaged file stays, and so does
    // one whose bitmap is already there.
    std::vector<uint8_t> half = talvex::testing::readBytes(dir.file("first.kvz"));
    half.resize(half.size() / 2);
    talvex::testing::writeBytes(dir.file("half.kvz"), half);
    const Outcome restored =
        run({"restore", "--rm", "-q", dir.file("first.kvz"), dir.file("half.kvz"),
             dir.file("taken.kvz"), dir.file("second.KVZ")});
    EXPECT_EQ(restored.status, 1);
    EXPECT_EQ(restored.err, "talvex: " + dir.file("half.kvz") +
                                ": damaged (record 2 runs 7 bytes past the end of the file)\n" +
                                "talvex: " + dir.file("taken.bmp") +
                                ": already exists; use --force to overwrite\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"broken.bmp", "first.bmp", "half.kvz",
                                                     "second.BMP", "taken.bmp", "taken.kvz"}));
    Raster back;
    ASSERT_TRUE(readBmp(dir.file("second.BMP").c_str(), back));
    expectSamePicture(back, second, "second restored");

    // An output that is the input: refused, the input kept.
    const Outcome same =
        run({"compress", "--rm", "-f", "-o", dir.file("first.bmp"), dir.file("first.bmp")});
    EXPECT_EQ(same.status, 1);
    EXPECT_TRUE(fs::exists(dir.file("first.bmp")));
    // Two inputs with the same output ("first" has no extension: first.kvz is its output too):
    // the second would replace what the first's removal relies on, so it is left as it is,
    // even with --force.
    addBitmap("first");
    const Outcome twice =
        run({"compress", "--rm", "-f", "-q", dir.file("first.bmp"), dir.file("first")});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "talvex: " + dir.file("first") + ": has the same output as " +
                             dir.file("first.bmp") + "; left as it is\n");
    EXPECT_FALSE(fs::exists(dir.file("first.bmp")));
    EXPECT_TRUE(fs::exists(dir.file("first")));
    expectSamePicture(decoded(dir.file("first.kvz")), first, "first again");
}

// A batch of several files ends with one line on the standard error stream: how many files,
// how many were done and failed, the bytes of the inputs done and of their outputs. Not with
// -q, and not for a single file.
TEST_F(BatchTest, BatchEndsWithASummaryOfWhatItDid) {
    std::vector<std::string> bitmaps;
    int64_t bitmapBytes = 0;
    for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
        addBitmap(name);
        bitmaps.push_back(dir.file(name));
        bitmapBytes += static_cast<int64_t>(fs::file_size(bitmaps.back()));
    }
    std::vector<std::string> words = {"compress", "-j", "2", dir.file("none.bmp")};
    words.insert(words.end(), bitmaps.begin(), bitmaps.end());
    const Outcome compressed = run(words);
    EXPECT_EQ(compressed.status, 1);
    int64_t kvzBytes = 0;
    for (const char* name : {"a.kvz", "b.kvz", "c.kvz"}) {
        kvzBytes += static_cast<int64_t>(fs::file_size(dir.file(name)));
    }
    const std::vector<std::string> err = lines(compressed.err);
    ASSERT_EQ(err.size(), 2u) << compressed.err;
    const std::string counts = "talvex: 4 files, 3 done, 1 failed; " + formatBytes(bitmapBytes) +
                               " in, " + formatBytes(kvzBytes) + " out (ratio ";
    EXPECT_EQ(err[1].rfind(counts, 0), 0u) << err[1];
    EXPECT_TRUE(std::regex_match(err[1].substr(counts.size()),
                                 std::regex("[0-9]+\\.[0-9]{2}\\) in [0-9]+\\.[0-9] s")))
        << err[1];

    const Outcome tested = run({"test", dir.file("a.kvz"), dir.file("b.kvz")});
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(lines(tested.err).back().rfind("talvex: 2 files, 2 sound, 0 failed; ", 0), 0u)
        << tested.err;
    const Outcome failedAll = run({"restore", dir.file("none.kvz"), dir.file("nothing.kvz")});
    EXPECT_EQ(lines(failedAll.err)
                  .back()
                  .rfind("talvex: 2 files, 0 done, 2 failed; 0 B in, 0 B "
                         "out in ",
                         0),
              0u)
        << failedAll.err;
    for (const std::vector<std::string>& quiet :
         {std::vector<std::string>{"test", "-q", dir.file("a.kvz"), dir.file("none.kvz")},
          std::vector<std::string>{"test", dir.file("a.kvz")}}) {
        const Outcome outcome = run(quiet);
        EXPECT_EQ(outcome.err.find(" files, "), std::string::npos) << outcome.err;
    }
}

#ifndef _WIN32
// A file read whole (a FIFO here, as a pipe would be) counts in the summary like any other.
TEST_F(BatchTest, SummaryCountsFilesReadWhole) {
    addBitmap("plain.bmp");
    const std::string fifo = dir.file("piped.bmp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<uint8_t> bitmap = talvex::testing::readBytes(dir.file("plain.bmp"));
    std::thread writer([&] { talvex::testing::writeBytes(fifo, bitmap); });
    const Outcome compressed = run({"compress", fifo, dir.file("plain.bmp")});
    writer.join();
    EXPECT_EQ(compressed.status, 0) << compressed.err;
    const int64_t kvzBytes = static_cast<int64_t>(fs::file_size(dir.file("piped.kvz")) +
                                                  fs::file_size(dir.file("plain.kvz")));
    EXPECT_EQ(lines(compressed.err)
                  .back()
                  .rfind("talvex: 2 files, 2 done, 0 failed; " +
                             formatBytes(2 * static_cast<int64_t>(bitmap.size())) + " in, " +
                             formatBytes(kvzBytes) + " out",
                         0),
              0u)
        << compressed.err;
}
#endif

TEST(Progress, BytesAreShownAsPeopleReadThem) {
    const struct {
        int64_t bytes;
        const char* text;
    } cases[] = {
        {0, "0 B"},
        {999, "999 B"},
        {1000, "1.00 kB"},
        {4567, "4.57 kB"},
        {99'949, "99.9 kB"},
        {999'949, "999.9 kB"},
        {999'950, "1.00 MB"},
        {612'000'000, "612.0 MB"},
        {1'800'000'000, "1.80 GB"},
        {9'995'000'000, "10.0 GB"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatBytes(c.bytes), c.text) << c.bytes;
    }
}

} // namespace
} // namespace talvex::cli

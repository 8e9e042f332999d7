// The commands of the `talvex` tool run in process, on files in a temporary folder: what they
// print, what they leave on disk and what they return. Runs natively and under Wine.
#include "cli_test_support.h"
#include "commands.h"
#include "common/files.h"
#include "engine/engine.h"
#include "frontend/frontend.h"
#include "progress.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace talvex::cli {
namespace {

using talvex::testing::TempDir;

using testing::Outcome;
using testing::run;

// `err` without the summary line that ends a batch of several files.
std::string withoutSummary(const std::string& err) {
    static const std::regex summary("talvex: [0-9]+ files, [^\n]* s\n$");
    return std::regex_replace(err, summary, "");
}

class CommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        picture = talvex::testing::makeNoisyRaster(19, 7);
        talvex::testing::writeBmpFile(bmp, picture);
    }
    std::vector<uint8_t> bytes(const std::string& path) const {
        return talvex::testing::readBytes(path);
    }
    // A copy of `source` at `name` with one byte in the middle of record 1 flipped: a fault the
    // layout checks cannot see.
    std::string withFlippedByte(const std::string& source, const std::string& name) const {
        std::vector<uint8_t> file = bytes(source);
        KvzInfo info;
        inspectKvz(file, info);
        const KvzRecordInfo& record = info.records.at(0);
        file.at(static_cast<size_t>(record.offset + record.storedBytes / 2)) ^= 0x10;
        talvex::testing::writeBytes(dir.file(name), file);
        return dir.file(name);
    }

    TempDir dir;
    Raster picture;
    std::string bmp = dir.file("photo.BMP");
    std::string kvz = dir.file("photo.KVZ"); // the name compress gives photo.BMP
};

// The line a compress or a restore prints for a file done: the input and the output, their
// sizes, the bitmap's bytes over the compressed file's, the depth.
std::string doneLine(const std::string& input, const std::string& output, int32_t depth) {
    const int64_t in = fileSize(input.c_str());
    const int64_t out = fileSize(output.c_str());
    const bool compressing = fileKindByName(input) == FileKind::Bitmap;
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f",
                  compressing ? static_cast<double>(in) / static_cast<double>(out)
                              : static_cast<double>(out) / static_cast<double>(in));
    return input + " -> " + output + ": " + formatBytes(in) + " -> " + formatBytes(out) +
           " (ratio " + ratio + "), depth " + std::to_string(depth) + "\n";
}

// Each file done is one line by default; -v gives the window's report instead, and -q nothing.
TEST_F(CommandsTest, CompressRestoreCompareRoundTrip) {
    const Outcome compressed = run({"compress", "-d", "2", bmp});
    ASSERT_EQ(compressed.status, 0) << compressed.err;
    EXPECT_EQ(compressed.err, "");
    double ratio = 0.0;
    double reduction = 0.0;
    ASSERT_TRUE(compressImage(bmp.c_str(), dir.file("same.kvz").c_str(), ratio, 2, reduction));
    EXPECT_EQ(bytes(kvz), bytes(dir.file("same.kvz")));
    EXPECT_EQ(compressed.out, doneLine(bmp, kvz, 2));
    const Outcome verbose = run({"compress", "-v", "-f", "-d", "2", bmp});
    EXPECT_EQ(verbose.out, compressReport(bmp.c_str(), kvz.c_str(), ratio, reduction) + "\n");

    const std::string restored = dir.file("back.bmp");
    const Outcome restoredRun = run({"restore", "-o", restored, kvz});
    ASSERT_EQ(restoredRun.status, 0) << restoredRun.err;
    EXPECT_EQ(restoredRun.out, doneLine(kvz, restored, 2));
    const Outcome restoredVerbose = run({"decompress", "--verbose", "-f", "-o", restored, kvz});
    EXPECT_EQ(restoredVerbose.out, restoreReport(kvz.c_str(), restored.c_str(),
                                                 restoreRatio(kvz.c_str(), restored.c_str())) +
                                       "\n");
    EXPECT_EQ(run({"restore", "-q", "-f", "-o", restored, kvz}).out, "");

    const Outcome compared = run({"compare", bmp, restored});
    EXPECT_EQ(compared.status, 0);
    EXPECT_EQ(compared.out, " Pixel data is identical   \n");
}

// The output's name is the input's with the other kind's extension, each letter in the case of
// the one it replaces, so that a file compressed and restored comes back under its own name
// (and a folder never ends with both photo.BMP and photo.bmp).
TEST_F(CommandsTest, DefaultOutputNamesKeepTheCaseOfEachLetter) {
    const std::pair<const char*, const char*> cases[] = {
        {"lower.bmp", "lower.kvz"},
        {"UPPER.BMP", "UPPER.KVZ"},
        {"Mixed.Bmp", "Mixed.Kvz"},
        {"odd.bMP", "odd.kVZ"},
    };
    for (const auto& [bitmap, compressed] : cases) {
        SCOPED_TRACE(bitmap);
        talvex::testing::writeBmpFile(dir.file(bitmap), picture);
        const std::vector<uint8_t> original = bytes(dir.file(bitmap));
        ASSERT_EQ(run({"compress", "-q", "--rm", dir.file(bitmap)}).status, 0);
        EXPECT_FALSE(bytes(dir.file(compressed)).empty());
        ASSERT_EQ(run({"restore", "-q", "--rm", dir.file(compressed)}).status, 0);
        EXPECT_EQ(bytes(dir.file(bitmap)), original);
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"Mixed.Bmp", "UPPER.BMP", "lower.bmp",
                                                     "odd.bMP", "photo.BMP"}));
}

TEST_F(CommandsTest, DefaultOutputNamesWithoutTheExtension) {
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    EXPECT_FALSE(bytes(kvz).empty());
    talvex::testing::writeBytes(dir.file("plain"), talvex::testing::bmpBytes(picture));
    ASSERT_EQ(run({"compress", "-q", dir.file("plain")}).status, 0);
    EXPECT_FALSE(bytes(dir.file("plain.kvz")).empty());
    talvex::testing::writeBytes(dir.file("plain-kvz"), bytes(dir.file("plain.kvz")));
    ASSERT_EQ(run({"restore", "-q", dir.file("plain-kvz")}).status, 0);
    EXPECT_FALSE(bytes(dir.file("plain-bmp")).empty()); // no dot needed, as in the dialog
    talvex::testing::writeBytes(dir.file("plain.data"), bytes(dir.file("plain.kvz")));
    ASSERT_EQ(run({"restore", "-q", dir.file("plain.data")}).status, 0);
    EXPECT_FALSE(bytes(dir.file("plain.data.bmp")).empty());
}

TEST_F(CommandsTest, ExistingOutputRefusedUnlessForced) {
    talvex::testing::writeBytes(kvz, {'o', 'l', 'd'});
    const Outcome refused = run({"compress", bmp});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "talvex: " + kvz + ": already exists; use --force to overwrite\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(bytes(kvz), (std::vector<uint8_t>{'o', 'l', 'd'}));

    const Outcome forced = run({"compress", "--force", "-q", bmp});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_GT(bytes(kvz).size(), 9u);
}

#ifndef _WIN32
// Anything at the output's path counts as an existing output, even what cannot be read: a file
// without read permission (which only root could read), a symbolic link that points nowhere.
TEST_F(CommandsTest, UnreadableOrDanglingOutputIsNotReplacedUnlessForced) {
    namespace fs = std::filesystem;
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    const std::string locked = dir.file("locked");
    talvex::testing::writeBytes(locked, {'o', 'l', 'd'});
    fs::permissions(locked, fs::perms::none);
    const std::string dangling = dir.file("dangling");
    fs::create_symlink(dir.file("nowhere"), dangling);
    for (const std::string& output : {locked, dangling}) {
        for (const std::string& input : {bmp, kvz}) {
            const char* command = input == bmp ? "compress" : "restore";
            SCOPED_TRACE(std::string(command) + " " + output);
            const Outcome refused = run({command, "-o", output, input});
            EXPECT_EQ(refused.status, 1);
            EXPECT_EQ(refused.err,
                      "talvex: " + output + ": already exists; use --force to overwrite\n");
        }
    }
    EXPECT_EQ(fs::status(locked).permissions() & fs::perms::all, fs::perms::none);
    EXPECT_EQ(fs::file_size(locked), 3u);
    EXPECT_TRUE(fs::is_symlink(dangling));
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"dangling", "locked", "photo.BMP", "photo.KVZ"}));
    const Outcome forced = run({"compress", "-q", "-f", "-o", locked, bmp});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(bytes(locked), bytes(kvz));
}
#endif

// An output that is the input itself, however it is spelled, is refused before anything is
// written, in one line that says so (not "already exists", which --force would not get past);
// the input is left as it was, byte for byte.
TEST_F(CommandsTest, OutputThatIsTheInputIsRefused) {
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    const std::vector<uint8_t> bitmap = bytes(bmp);
    const std::vector<uint8_t> compressed = bytes(kvz);
    struct Case {
        std::vector<std::string> words;
        std::string input;
    };
    std::vector<Case> cases = {
        {{"compress", "-f", "-o", bmp, bmp}, bmp},
        {{"compress", "-o", dir.file("./photo.BMP"), bmp}, bmp},
        {{"compress", "--depth=auto", "-f", "-o", bmp, bmp}, bmp},
        {{"restore", "-f", "-o", kvz, kvz}, kvz},
    };
    std::vector<std::string> names = {"photo.BMP", "photo.KVZ"};
#ifndef _WIN32
    const std::string link = dir.file("link.bmp");
    std::filesystem::create_symlink(bmp, link);
    cases.push_back({{"compress", "-f", "-o", link, bmp}, bmp});
    cases.push_back({{"compress", "-f", "-o", bmp, link}, link});
    names.insert(names.begin(), "link.bmp");
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[c.words.size() - 2] + " <- " + c.words.back());
        const Outcome refused = run(c.words);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "talvex: " + c.input + ": the output is the input file\n");
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(bytes(bmp), bitmap);
        EXPECT_EQ(bytes(kvz), compressed);
        EXPECT_EQ(dir.names(), names);
    }
}

TEST_F(CommandsTest, MissingInputFailsLeavesNoOutputAndGoesOn) {
    const std::string missing = dir.file("missing.bmp");
    const Outcome result = run({"compress", "-q", missing, bmp});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "talvex: " + missing + ": No such file or directory\n");
    EXPECT_TRUE(bytes(dir.file("missing.kvz")).empty());
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"photo.BMP", "photo.KVZ"}));
}

// A restore that fails says what is wrong with the file and writes nothing: an existing output
// keeps its bytes, and no new file appears.
TEST_F(CommandsTest, FailedRestoreSaysWhyAndWritesNothing) {
    ASSERT_EQ(run({"compress", "-q", "-d", "1", "--no-checksum", bmp}).status, 0);
    std::vector<uint8_t> half = bytes(kvz);
    half.resize(half.size() / 2);
    talvex::testing::writeBytes(dir.file("half.kvz"), half);
    std::vector<uint8_t> badDepth = bytes(kvz);
    badDepth[0] = 9 ^ 0xA7;
    talvex::testing::writeBytes(dir.file("depth.kvz"), badDepth);
    talvex::testing::writeBytes(dir.file("old.bmp"), {'o', 'l', 'd'});
    const std::vector<std::string> names = dir.names();
    const struct {
        std::string input;
        std::string error;
    } cases[] = {
        {dir.file("half.kvz"), "damaged (record 3 runs 107 bytes past the end of the file)"},
        {dir.file("depth.kvz"), "not a .kvz file (depth 9 is outside 0 ... 3)"},
        {dir.file("none.kvz"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        for (const std::string& output : {dir.file("old.bmp"), dir.file("new.bmp")}) {
            SCOPED_TRACE(c.input + " -> " + output);
            const Outcome result = run({"restore", "-f", "-o", output, c.input});
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, "talvex: " + c.input + ": " + c.error + "\n");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(bytes(dir.file("old.bmp")), (std::vector<uint8_t>{'o', 'l', 'd'}));
            EXPECT_EQ(dir.names(), names);
        }
    }
}

TEST_F(CommandsTest, UnwritableOutputSaysSo) {
    const std::string output = dir.file("no/such/out.kvz");
    const Outcome result = run({"compress", "-o", output, bmp});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "talvex: " + output + ": No such file or directory\n");
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    const std::string bitmap = dir.file("no/such/out.bmp");
    const Outcome restored = run({"restore", "-o", bitmap, kvz});
    EXPECT_EQ(restored.status, 1);
    EXPECT_EQ(restored.err, "talvex: " + bitmap + ": No such file or directory\n");
}

// Clears an injected file fault when a test ends, however it ends.
struct FaultScope {
    explicit FaultScope(const FileFaults& faults) { setFileFaultsForTesting(faults); }
    ~FaultScope() { setFileFaultsForTesting({}); }
};

// A copy of `bitmap` with `change` made to its bytes.
std::vector<uint8_t> changed(std::vector<uint8_t> bitmap,
                             const std::function<void(std::vector<uint8_t>&)>& change) {
    change(bitmap);
    return bitmap;
}

// Every failure is one line that names the file concerned (the input or the output) and the
// cause: the system's reason for a file it cannot open or write, the reader's for a bitmap it
// refuses, the damaged part of a compressed file.
TEST_F(CommandsTest, EveryFailureNamesTheFileAndTheCause) {
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    const std::string plain = dir.file("plain.kvz");
    ASSERT_EQ(run({"compress", "-q", "--no-checksum", "-d", "0", "-o", plain, bmp}).status, 0);
    const std::vector<uint8_t> bitmap = bytes(bmp);
    const auto write = [&](const std::string& name, const std::vector<uint8_t>& content) {
        talvex::testing::writeBytes(dir.file(name), content);
        return dir.file(name);
    };
    const std::string folder = dir.file("folder");
    std::filesystem::create_directory(folder);
    // Bitmaps the reader refuses, one for each of its checks.
    const std::string bits32 = write("bits32.bmp", changed(bitmap, [](auto& b) { b[28] = 32; }));
    const std::string rle = write("rle.bmp", changed(bitmap, [](auto& b) { b[30] = 1; }));
    const std::string cut = write("cut.bmp", changed(bitmap, [](auto& b) { b.pop_back(); }));
    const std::string empty =
        write("empty.bmp", changed(bitmap, [](auto& b) { b[22] = 0, b.resize(54); }));
    const std::string os2 = write("os2.bmp", changed(bitmap, [](auto& b) { b[14] = 12; }));
    const std::string text = write("text.bmp", {'t', 'e', 'x', 't'});
    // Compressed files damaged in one part each: the layout, a block, the check.
    std::vector<uint8_t> compressed = bytes(plain);
    KvzInfo info;
    ASSERT_TRUE(inspectKvz(compressed, info));
    const std::string shortKvz = write("short.kvz", {compressed.begin(), compressed.end() - 1});
    // The last block one byte short, its length word saying so: laid out right, but it does not
    // decode.
    std::vector<uint8_t> shortBlock(compressed.begin(), compressed.end() - 1);
    const auto lengthAt = static_cast<size_t>(info.records.back().offset);
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) {
        length |= static_cast<uint32_t>(shortBlock[lengthAt + i]) << (8 * i);
    }
    length = maskWord(maskWord(length) - 1);
    for (int i = 0; i < 4; ++i) {
        shortBlock[lengthAt + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    const std::string undecodable = write("undecodable.kvz", shortBlock);
    const std::string mismatch = withFlippedByte(kvz, "mismatch.kvz");
    const std::string out = dir.file("out");

    struct Case {
        std::vector<std::string> words;
        std::string path; // the file named
        std::string text;
    };
    std::vector<Case> cases = {
        {{"compress", "-o", out, dir.file("none.bmp")},
         dir.file("none.bmp"),
         "No such file or directory"},
        {{"compress", "-o", out, folder}, folder, "Is a directory"},
        {{"compress", "-o", out, bits32},
         bits32,
         "32 bits per pixel; only 24-bit bitmaps are supported"},
        {{"compress", "-o", out, rle}, rle, "compressed bitmaps are not supported"},
        {{"compress", "-o", out, cut}, cut, "the file is shorter than its header says"},
        {{"compress", "-o", out, empty}, empty, "the picture has no pixels"},
        {{"compress", "-o", out, os2}, os2, "an info header of 12 bytes is not supported"},
        {{"compress", "-o", out, text}, text, "not a BMP file"},
        {{"compress", "-d", "auto", "-o", out, text}, text, "not a BMP file"},
        {{"compress", "-o", dir.file("none/out.kvz"), bmp},
         dir.file("none/out.kvz"),
         "No such file or directory"},
        // A folder as the output is no file to replace, with --force or without.
        {{"compress", "-o", folder, bmp}, folder, "Is a directory"},
        {{"compress", "-f", "-o", folder, bmp}, folder, "Is a directory"},
        {{"compress", "-f", "-d", "auto", "-o", folder, bmp}, folder, "Is a directory"},
        {{"restore", "-o", out, dir.file("none.kvz")},
         dir.file("none.kvz"),
         "No such file or directory"},
        {{"restore", "-o", out, folder}, folder, "Is a directory"},
        {{"restore", "-o", folder, kvz}, folder, "Is a directory"},
        {{"restore", "-f", "-o", folder, kvz}, folder, "Is a directory"},
        {{"restore", "-o", out, shortKvz},
         shortKvz,
         "damaged (record 3 runs 1 bytes past the end of the file)"},
        {{"restore", "-o", out, undecodable}, undecodable, "damaged (record 3 does not decode)"},
        {{"test", undecodable}, undecodable, "damaged (record 3 does not decode)"},
        {{"restore", "-o", out, mismatch},
         mismatch,
         "damaged (the file's checksum does not match)"},
        {{"test", folder}, folder, "Is a directory"},
        {{"info", folder}, folder, "Is a directory"},
        {{"compare", bmp, rle}, rle, "compressed bitmaps are not supported"},
        {{"compare", folder, bmp}, folder, "Is a directory"},
    };
#ifndef _WIN32
    // A link that points nowhere cannot be read, even by root (which may read a file of mode 0).
    const std::string dangling = dir.file("dangling.bmp");
    std::filesystem::create_symlink(dir.file("gone.bmp"), dangling);
    cases.push_back({{"compress", "-o", out, dangling}, dangling, "No such file or directory"});
    if (geteuid() != 0) {
        const std::string locked = write("locked.bmp", bitmap);
        std::filesystem::permissions(locked, std::filesystem::perms::none);
        cases.push_back({{"compress", "-o", out, locked}, locked, "Permission denied"});
        cases.push_back({{"test", locked}, locked, "Permission denied"});
        const std::string shut = dir.file("shut");
        std::filesystem::create_directory(shut);
        std::filesystem::permissions(shut, std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_exec);
        cases.push_back(
            {{"compress", "-o", shut + "/out.kvz", bmp}, shut + "/out.kvz", "Permission denied"});
        cases.push_back(
            {{"restore", "-o", shut + "/out.bmp", kvz}, shut + "/out.bmp", "Permission denied"});
    }
#endif
    const std::vector<std::string> names = dir.names();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.front() + " " + c.words.back());
        const Outcome result = run(c.words);
        EXPECT_NE(result.status, 0);
        EXPECT_EQ(result.err, "talvex: " + c.path + ": " + c.text + "\n");
        EXPECT_EQ(dir.names(), names);
    }
}

// A write that fails for want of room blames the output and says so; one that fails otherwise is
// not called a full disk.
TEST_F(CommandsTest, FullDiskIsNamedOnTheOutput) {
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    const std::string bitmap = dir.file("back.bmp");
    const std::string compressed = dir.file("again.kvz");
    const std::vector<std::string> names = dir.names();
    for (const bool full : {true, false}) {
        const std::string cause = full ? "No space left on device" : "Input/output error";
        SCOPED_TRACE(cause);
        const FaultScope faults({.writeLimit = 10, .writeLimitIsDiskFull = full});
        const Outcome restored = run({"restore", "-o", bitmap, kvz});
        EXPECT_EQ(restored.status, 1);
        EXPECT_EQ(restored.err, "talvex: " + bitmap + ": " + cause + "\n");
        for (const char* depth : {"1", "auto"}) {
            SCOPED_TRACE(depth);
            const Outcome again = run({"compress", "-d", depth, "-o", compressed, bmp});
            EXPECT_EQ(again.status, 1);
            EXPECT_EQ(again.err, "talvex: " + compressed + ": " + cause + "\n");
        }
        EXPECT_EQ(dir.names(), names);
    }
}

TEST_F(CommandsTest, CompareTellsIdenticalDifferentUnreadable) {
    Raster other = picture;
    other.bytes[5] ^= 1;
    talvex::testing::writeBmpFile(dir.file("other.bmp"), other);
    talvex::testing::writeBmpFile(dir.file("topdown.bmp"), picture, true);
    talvex::testing::writeBytes(dir.file("text.bmp"), {'n', 'o'});

    const Outcome same = run({"compare", bmp, dir.file("topdown.bmp")});
    EXPECT_EQ(same.status, 0);
    EXPECT_EQ(same.out, " Pixel data is identical   \n");
    const Outcome different = run({"compare", bmp, dir.file("other.bmp")});
    EXPECT_EQ(different.status, 1);
    EXPECT_EQ(different.out, " Pixel data is different   \n");
    const Outcome unreadable = run({"compare", bmp, dir.file("text.bmp")});
    EXPECT_EQ(unreadable.status, 2);
    EXPECT_EQ(unreadable.out, "");
    EXPECT_EQ(unreadable.err, "talvex: " + dir.file("text.bmp") + ": not a BMP file\n");
    const Outcome firstUnreadable = run({"compare", dir.file("text.bmp"), dir.file("none.bmp")});
    EXPECT_EQ(firstUnreadable.status, 2);
    EXPECT_EQ(firstUnreadable.err, "talvex: " + dir.file("text.bmp") + ": not a BMP file\n");
}

// compare -q says nothing and answers by its exit status alone, as cmp -s does; a file it cannot
// read is still told.
TEST_F(CommandsTest, CompareQuietAnswersByStatusAlone) {
    Raster other = picture;
    other.bytes[5] ^= 1;
    talvex::testing::writeBmpFile(dir.file("other.bmp"), other);
    const struct {
        std::vector<std::string> words;
        int status;
        std::string err;
    } cases[] = {
        {{"compare", "-q", bmp, bmp}, 0, ""},
        {{"compare", bmp, "--quiet", dir.file("other.bmp")}, 1, ""},
        {{"compare", "-q", bmp, dir.file("none.bmp")},
         2,
         "talvex: " + dir.file("none.bmp") + ": No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.back());
        const Outcome result = run(c.words);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, c.err);
    }
}

#ifndef _WIN32
// A FIFO is read once, whole, as a pipe is: compare does not wait on it for a second reader.
TEST_F(CommandsTest, CompareReadsAFifoWhole) {
    const std::string fifo = dir.file("piped.bmp");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const bool same : {true, false}) {
        Raster sent = picture;
        sent.bytes[0] ^= same ? 0 : 1;
        std::thread writer(
            [&] { talvex::testing::writeBytes(fifo, talvex::testing::bmpBytes(sent)); });
        const Outcome result = run({"compare", fifo, bmp});
        writer.join();
        EXPECT_EQ(result.status, same ? 0 : 1) << result.err;
        EXPECT_EQ(result.out,
                  same ? " Pixel data is identical   \n" : " Pixel data is different   \n");
    }
    std::thread writer([&] { talvex::testing::writeBytes(fifo, {'B', 'M', '?'}); });
    const Outcome text = run({"compare", bmp, fifo});
    writer.join();
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.err, "talvex: " + fifo + ": not a BMP file\n");
}
#endif

// An input "-" is not read from a terminal: each command that would read one refuses at once,
// before anything is read or written.
TEST_F(CommandsTest, StandardInputOnATerminalIsRefused) {
    Terminal terminal;
    terminal.inputIsTerminal = true;
    const std::string data = "compressed data";
    const std::string bitmap = "a bitmap";
    const std::pair<std::vector<std::string>, const std::string*> cases[] = {
        {{"test", kvz, "-"}, &data},
        {{"info", "-"}, &data},
        {{"restore", "-o", dir.file("out.bmp"), "-"}, &data},
        {{"compress", "-o", dir.file("out.kvz"), "-"}, &bitmap},
        {{"compare", "-", bmp}, &bitmap},
    };
    const std::vector<std::string> names = dir.names();
    for (const auto& [words, what] : cases) {
        SCOPED_TRACE(words.front());
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ(runCli(words, out, err, terminal), 1);
        EXPECT_EQ(out.str(), "");
        EXPECT_EQ(err.str(), "talvex: refusing to read " + *what +
                                 " from a terminal; name a FILE or redirect\n");
        EXPECT_EQ(dir.names(), names);
    }
    std::ostringstream out;
    std::ostringstream err;
    const std::vector<std::string> fromFile = {"compress", "-q", bmp};
    EXPECT_EQ(runCli(fromFile, out, err, terminal), 0) << err.str();
}

TEST_F(CommandsTest, InfoDescribesRecordsAndConsistency) {
    ASSERT_EQ(run({"compress", "-q", "-d", "1", "--no-checksum", bmp}).status, 0);
    KvzInfo info;
    ASSERT_TRUE(inspectKvz(bytes(kvz), info));
    const Outcome good = run({"info", kvz});
    EXPECT_EQ(good.status, 0);
    std::string expected = "depth: 1\nwidth: 19\nheight: 7\n";
    const char* names[] = {"R plane", "G-R plane", "B-R plane", "rank plane", "code list"};
    for (size_t r = 0; r < 5; ++r) {
        expected += "record " + std::to_string(r + 1) + " (" + names[r] + "): offset " +
                    std::to_string(info.records[r].offset) + ", " +
                    std::to_string(info.records[r].storedBytes) + " bytes, " +
                    std::to_string(info.records[r].count) + " values\n";
    }
    expected += "check: none\nrestores: the pixels only (standard 54-byte bitmap)\n"
                "consistent: yes\n";
    EXPECT_EQ(good.out, expected);

    std::vector<uint8_t> cut = bytes(kvz);
    cut.resize(cut.size() - 1);
    talvex::testing::writeBytes(dir.file("cut.kvz"), cut);
    const Outcome bad = run({"info", dir.file("cut.kvz")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("check: none\n"
                           "restores: the pixels only (standard 54-byte bitmap)\n"
                           "consistent: no (record 5 runs 1 bytes past the end of the file)\n"),
              std::string::npos)
        << bad.out;
    EXPECT_EQ(run({"info", dir.file("none.kvz")}).status, 1);
}

// info on a file whose header does not pass its checks (a bitmap, a few bytes) says it is not a
// .kvz file and why, and prints none of the fields it could not read; one whose header passes
// shows the header and the records that could be located.
TEST_F(CommandsTest, InfoOnAFileThatIsNotKvzPrintsNoFields) {
    const std::pair<std::string, std::vector<uint8_t>> cases[] = {
        {bmp, bytes(bmp)},
        {dir.file("short.kvz"), {1, 2, 3}},
    };
    for (const auto& [path, contents] : cases) {
        talvex::testing::writeBytes(path, contents);
        KvzInfo info;
        inspectKvz(contents, info);
        const Outcome shown = run({"info", path});
        EXPECT_EQ(shown.status, 1);
        EXPECT_EQ(shown.out, "");
        EXPECT_EQ(shown.err, "talvex: " + path + ": not a .kvz file (" + info.problem + ")\n");
    }
    talvex::testing::writeBmpFile(bmp, picture);
    ASSERT_EQ(run({"compress", "-q", "-d", "0", bmp}).status, 0);
    std::vector<uint8_t> cut = bytes(kvz);
    KvzInfo whole;
    inspectKvz(cut, whole);
    cut.resize(static_cast<size_t>(whole.records.at(1).offset + 2)); // inside record 2's length
    talvex::testing::writeBytes(kvz, cut);
    const Outcome partial = run({"info", kvz});
    EXPECT_EQ(partial.status, 1);
    EXPECT_EQ(partial.out.rfind("depth: 0\nwidth: 19\nheight: 7\nrecord 1 (R plane)", 0), 0u);
    EXPECT_EQ(partial.out.find("record 2 ("), std::string::npos) << partial.out;
    EXPECT_NE(partial.out.find("\nconsistent: no (the file ends before record 2)\n"),
              std::string::npos);
}

#ifndef _WIN32
// A device that never ends is read only as far as its first bytes tell what it is not: each
// command names it as its reader does, at once.
TEST_F(CommandsTest, EndlessDeviceIsReadOnlyAsFarAsItsHeaderTells) {
    const struct {
        std::vector<std::string> words;
        std::string error;
    } cases[] = {
        {{"test", "/dev/zero"}, "not a .kvz file (depth 167 is outside 0 ... 3)"},
        {{"info", "/dev/zero"}, "not a .kvz file (depth 167 is outside 0 ... 3)"},
        {{"restore", "-c", "/dev/zero"}, "not a .kvz file (depth 167 is outside 0 ... 3)"},
        {{"compress", "-c", "/dev/zero"}, "not a BMP file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front());
        const Outcome result = run(c.words);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(withoutSummary(result.err), "talvex: /dev/zero: " + c.error + "\n");
    }
}
#endif

// `talvex test` decodes each file in memory and says which are sound and what is wrong with each
// of the others, in the order given even when several are tested at a time; it writes nothing.
TEST_F(CommandsTest, TestNamesEachDamagedFileAndWritesNothing) {
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    const std::string plain = dir.file("plain.kvz");
    ASSERT_EQ(run({"compress", "-q", "--no-checksum", "-d", "3", "-o", plain, bmp}).status, 0);
    std::vector<uint8_t> cut = bytes(plain);
    cut.pop_back();
    talvex::testing::writeBytes(dir.file("cut.kvz"), cut);
    std::vector<uint8_t> badDepth = bytes(plain);
    badDepth[0] = 9 ^ 0xA7;
    talvex::testing::writeBytes(dir.file("depth.kvz"), badDepth);
    const std::vector<std::string> names = dir.names();

    const Outcome tested = run({"test", "-j", "3", "-T", "2", dir.file("cut.kvz"), kvz,
                                dir.file("none.kvz"), plain, dir.file("depth.kvz"), dir.file("")});
    EXPECT_EQ(tested.status, 1);
    EXPECT_EQ(tested.out, kvz + ": OK\n" + plain + ": OK\n");
    EXPECT_EQ(withoutSummary(tested.err),
              "talvex: " + dir.file("cut.kvz") +
                  ": damaged (record 5 runs 1 bytes past the end of the file)\n" +
                  "talvex: " + dir.file("none.kvz") + ": No such file or directory\n" + "talvex: " +
                  dir.file("depth.kvz") + ": not a .kvz file (depth 9 is outside 0 ... 3)\n" +
                  "talvex: " + dir.file("") + ": Is a directory\n");
    EXPECT_EQ(dir.names(), names);

    const Outcome sound = run({"test", "-q", kvz, plain});
    EXPECT_EQ(sound.status, 0) << sound.err;
    EXPECT_EQ(sound.out, "");
    EXPECT_EQ(sound.err, "");
    const Outcome quietBad = run({"test", "-q", kvz, dir.file("cut.kvz")});
    EXPECT_EQ(quietBad.status, 1);
    EXPECT_EQ(quietBad.out, "");
    EXPECT_NE(quietBad.err.find("cut.kvz: damaged"), std::string::npos) << quietBad.err;
}

// --no-checksum writes the plain layout, --verify the same file as without it; each as the
// engine writes it with that option, at the depth it estimates (the default).
TEST_F(CommandsTest, NoChecksumAndVerifyWriteWhatTheEngineWrites) {
    struct Case {
        const char* option;
        bool checksum;
        bool verify;
    };
    for (const Case& c : {Case{"--no-checksum", false, false}, Case{"--verify", true, true},
                          Case{"-q", true, false}}) {
        SCOPED_TRACE(c.option);
        const Outcome compressed = run({"compress", "-f", c.option, bmp});
        ASSERT_EQ(compressed.status, 0) << compressed.err;
        EngineOptions options;
        options.checksum = c.checksum;
        options.verify = c.verify;
        const std::string same = dir.file("same.kvz");
        const EngineResult made =
            compressFile(bmp.c_str(), same.c_str(), {DepthRule::Auto, 0}, options);
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(bytes(kvz), bytes(same));
        if (c.verify) {
            EXPECT_EQ(compressed.out, doneLine(bmp, kvz, made.depth));
        }
    }
}

// What the integrity trailer adds: the files written by default carry it (and --no-checksum's
// do not), and a fault in the records is named as a checksum mismatch by restore, test and
// info, where the plain layout could restore wrong pixels without a word.
TEST_F(CommandsTest, ChecksumMismatchIsNamedWhereverTheFileIsRead) {
    ASSERT_EQ(run({"compress", "-q", bmp}).status, 0);
    const std::string plain = dir.file("plain.kvz");
    ASSERT_EQ(run({"compress", "-q", "--no-checksum", "-o", plain, bmp}).status, 0);
    EXPECT_NE(bytes(kvz), bytes(plain));
    const std::string checked = run({"info", kvz}).out;
    EXPECT_NE(checked.find("\ncheck: holds\noriginal file: "), std::string::npos) << checked;
    EXPECT_NE(checked.find("\nrestores: the original file\nconsistent: yes\n"), std::string::npos);
    EXPECT_NE(run({"info", plain})
                  .out.find("\ncheck: none\nrestores: the pixels only (standard "
                            "54-byte bitmap)\nconsistent: yes\n"),
              std::string::npos);

    const std::string bad = withFlippedByte(kvz, "bad.kvz");
    talvex::testing::writeBytes(dir.file("bad.bmp"), {'o', 'l', 'd'});
    const std::vector<std::string> names = dir.names();
    const Outcome restored = run({"restore", "-f", bad});
    EXPECT_EQ(restored.status, 1);
    EXPECT_EQ(restored.err, "talvex: " + bad + ": damaged (the file's checksum does not match)\n");
    EXPECT_EQ(bytes(dir.file("bad.bmp")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    const Outcome tested = run({"test", kvz, bad});
    EXPECT_EQ(tested.status, 1);
    EXPECT_EQ(tested.out, kvz + ": OK\n");
    EXPECT_EQ(withoutSummary(tested.err),
              "talvex: " + bad + ": damaged (the file's checksum does not match)\n");
    const Outcome inspected = run({"info", bad});
    EXPECT_EQ(inspected.status, 1);
    EXPECT_NE(inspected.out.find("\ncheck: fails\n"), std::string::npos) << inspected.out;
    EXPECT_NE(inspected.out.find("\nconsistent: no ("), std::string::npos) << inspected.out;
    EXPECT_EQ(dir.names(), names);
}

// --depth best keeps the smallest of the files the depths give; this picture's low bits are
// noise, so a depth above 0 is not always the best, and the test holds whichever wins.
TEST_F(CommandsTest, BestDepthKeepsTheSmallestFile) {
    const Outcome chosen = run({"compress", "--depth", "best", bmp});
    ASSERT_EQ(chosen.status, 0) << chosen.err;
    size_t smallest = SIZE_MAX;
    int32_t best = -1;
    for (int32_t depth = 0; depth <= MaxDepth; ++depth) {
        double ratio = 0.0;
        double reduction = 0.0;
        const std::string each = dir.file('d' + std::to_string(depth) + ".kvz");
        ASSERT_TRUE(compressImage(bmp.c_str(), each.c_str(), ratio, depth, reduction));
        if (bytes(each).size() < smallest) {
            smallest = bytes(each).size();
            best = depth;
        }
    }
    const std::string bestFile = dir.file('d' + std::to_string(best) + ".kvz");
    EXPECT_EQ(bytes(kvz), bytes(bestFile));
    double ratio = 0.0;
    double reduction = 0.0;
    ASSERT_TRUE(compressImage(bmp.c_str(), bestFile.c_str(), ratio, best, reduction));
    EXPECT_EQ(chosen.out, doneLine(bmp, kvz, best));
    const Outcome verbose = run({"compress", "-f", "-v", "--depth", "best", bmp});
    EXPECT_EQ(verbose.out, compressReport(bmp.c_str(), kvz.c_str(), ratio, reduction) +
                               "\n Depth chosen: " + std::to_string(best) + "\n");
    // Best and auto on a bitmap that cannot be read fail like any depth, with the same reason.
    for (const char* depth : {"best", "auto"}) {
        const Outcome missing = run({"compress", "--depth", depth, dir.file("none.bmp")});
        EXPECT_EQ(missing.status, 1);
        EXPECT_EQ(missing.err, "talvex: " + dir.file("none.bmp") + ": No such file or directory\n");
    }
}

// A picture of a few colours scattered at random is smallest at depth 3, which auto must find
// whatever the threads and jobs: the file written never depends on them.
TEST_F(CommandsTest, AutoDepthIsTheSameForEveryThreadAndJobCount) {
    std::mt19937 random(7);
    std::vector<uint32_t> palette(64);
    for (uint32_t& colour : palette) {
        colour = random() & 0xFFFFFFu;
    }
    const Raster scattered = talvex::testing::makeRaster(
        96, 96, [&](int32_t, int32_t) { return palette[random() % palette.size()]; });
    std::vector<std::string> inputs;
    for (int i = 0; i < 4; ++i) {
        inputs.push_back(dir.file("scattered" + std::to_string(i) + ".bmp"));
        talvex::testing::writeBmpFile(inputs.back(), scattered);
    }
    const Outcome one =
        run({"compress", "-q", "-d", "auto", "-T", "1", "-o", dir.file("t1.kvz"), inputs[0]});
    const Outcome eight =
        run({"compress", "-q", "-d", "auto", "-T", "8", "-o", dir.file("t8.kvz"), inputs[0]});
    ASSERT_EQ(one.status, 0) << one.err;
    ASSERT_EQ(eight.status, 0) << eight.err;
    std::vector<std::string> jobs = {"compress", "-q", "-d", "auto", "-j", "4"};
    jobs.insert(jobs.end(), inputs.begin(), inputs.end());
    ASSERT_EQ(run(jobs).status, 0);

    double ratio = 0.0;
    double reduction = 0.0;
    const std::string atThree = dir.file("d3.kvz");
    ASSERT_TRUE(compressImage(inputs[0].c_str(), atThree.c_str(), ratio, 3, reduction));
    const std::vector<uint8_t> expected = bytes(atThree);
    EXPECT_EQ(bytes(dir.file("t1.kvz")), expected);
    EXPECT_EQ(bytes(dir.file("t8.kvz")), expected);
    for (const std::string& input : inputs) {
        EXPECT_EQ(bytes(input.substr(0, input.size() - 3) + "kvz"), expected) << input;
    }
}

// Several files at a time give the files of one at a time, print each file's report whole and
// in input order, and one failing file among several fails the run without stopping the rest.
TEST_F(CommandsTest, JobsConvertLikeOneAtATimeInInputOrder) {
    std::vector<std::string> inputs;
    for (int i = 0; i < 5; ++i) {
        inputs.push_back(dir.file('p' + std::to_string(i) + ".bmp"));
        talvex::testing::writeBmpFile(inputs.back(),
                                      talvex::testing::makeNoisyRaster(40 + i, 30, i + 1));
    }
    std::vector<std::string> words = {"compress", "-j", "3", "-T", "2"};
    words.insert(words.end(), inputs.begin(), inputs.end());
    words.insert(words.begin() + 5, dir.file("none.bmp")); // fails first
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(runCli(words, out, err), 1);
    EXPECT_EQ(withoutSummary(err.str()),
              "talvex: " + dir.file("none.bmp") + ": No such file or directory\n");
    std::string expected;
    for (const std::string& input : inputs) {
        const std::string output = input.substr(0, input.size() - 3) + "kvz";
        const EngineResult made =
            compressFile(input.c_str(), dir.file("one.kvz").c_str(), {DepthRule::Auto, 0});
        ASSERT_TRUE(made.ok());
        EXPECT_EQ(bytes(output), bytes(dir.file("one.kvz"))) << input;
        expected += doneLine(input, output, made.depth);
    }
    EXPECT_EQ(out.str(), expected);

    // Restoring them four at a time: refused while the bitmaps exist, then restored exactly.
    std::vector<std::string> restoreWords = {"restore", "--jobs=4", "-q"};
    for (const std::string& input : inputs) {
        restoreWords.push_back(input.substr(0, input.size() - 3) + "kvz");
    }
    std::ostringstream refusedOut;
    std::ostringstream refusedErr;
    EXPECT_EQ(runCli(restoreWords, refusedOut, refusedErr), 1);
    EXPECT_NE(refusedErr.str().find("already exists"), std::string::npos);
    std::vector<std::vector<uint8_t>> sources;
    for (const std::string& input : inputs) {
        sources.push_back(bytes(input));
        ASSERT_TRUE(removeFile(input.c_str()));
    }
    std::ostringstream restoredOut;
    std::ostringstream restoredErr;
    EXPECT_EQ(runCli(restoreWords, restoredOut, restoredErr), 0) << restoredErr.str();
    EXPECT_EQ(restoredOut.str(), "");
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(bytes(inputs[i]), sources[i]) << inputs[i]; // the writer's own layout
    }
}

// Two inputs of one batch that name the same output are converted one after the other even
// with several jobs, so the second is refused as it would be alone, never raced.
TEST_F(CommandsTest, JobsWithTheSameOutputTwiceRefuseTheSecond) {
    // Pictures large enough that the two conversions overlap when run at the same time; "twin"
    // ends in no extension, so its output is twin.bmp's too.
    const std::string first = dir.file("twin.bmp");
    const std::string second = dir.file("twin");
    const std::string output = dir.file("twin.kvz");
    talvex::testing::writeBmpFile(first, talvex::testing::makeNoisyRaster(900, 600, 3));
    talvex::testing::writeBmpFile(second, talvex::testing::makeNoisyRaster(900, 600, 7));
    for (int attempt = 0; attempt < 3; ++attempt) {
        removeFile(output.c_str());
        const Outcome outcome = run({"compress", "-q", "-j", "2", first, second});
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err,
                  "talvex: " + output + ": already exists; use --force to overwrite\n");
        ASSERT_TRUE(
            compressFile(first.c_str(), dir.file("first.kvz").c_str(), {DepthRule::Auto, 0}).ok());
        EXPECT_EQ(bytes(output), bytes(dir.file("first.kvz"))); // the first input's
    }
}

TEST(Commands, HelpVersionAndUsageErrors) {
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: talvex COMMAND", 0), 0u);
    EXPECT_EQ(help.err, "");
    for (const char* option :
         {"--threads N", "--jobs N", "'auto'", "--verify", "--no-checksum", "test [OPTIONS]",
          "-c, --stdout", "named '-' is standard input", "never written to a terminal",
          "--recursive", "--rm", "-k, --keep", "-v, --verbose", "'decompress'", "compare [-q]"}) {
        EXPECT_NE(help.out.find(option), std::string::npos) << option;
    }
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "talvex 1.0.0.1\n");
    const Outcome usage = run({"compress", "--depth", "9", "a.bmp"});
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(
        usage.err,
        "talvex: compress: depth must be 0, 1, 2, 3, auto or best, not '9'\ntry 'talvex --help'\n");
    EXPECT_EQ(run({}).status, 2);
    EXPECT_EQ(run({"help"}).out, help.out);
}

} // namespace
} // namespace talvex::cli

// Faults in the file layer under the engine's real file operations: reads that fail or come
// back short, writes that fail (the injected limit, and natively a real file-size limit, which
// fails write() as a full disk does), allocations that fail under an address-space limit, and a
// process killed while it writes. Every one must leave no partial or temporary output and an
// existing output file as it was; those the engine sees must give false and the failure that
// says why.
#include "fault_support.h"

#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/pictures.h"
#include "engine/engine.h"
#include "engine/record_coding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#endif

namespace talvex::faults {
namespace {

constexpr int32_t Width = 40;
constexpr int32_t Height = 30;

// Clears any injected fault when a test ends, however it ends.
struct FaultScope {
    explicit FaultScope(const FileFaults& faults) { setFileFaultsForTesting(faults); }
    ~FaultScope() { setFileFaultsForTesting({}); }
};

std::vector<uint8_t> compressedPicture(int32_t depth) {
    std::vector<uint8_t> kvz;
    // With the check and the original file, as compressImage writes it by default.
    EXPECT_TRUE(compress(bmpFile(noisyPicture(Width, Height)), {DepthRule::Fixed, depth},
                         talvex::testing::appendTo(kvz))
                    .ok());
    return kvz;
}

struct CompressOutcome {
    EngineResult result; // of compressFile
    bool ok = false;     // of compressImage, with its ratios
    double ratio = -1.0;
    double reduction = -1.0;
};

// The file's compress under `faults`, which says why it failed, then compressImage under the same
// faults afresh, which must fail alike and set its ratios only when it succeeds.
CompressOutcome compressWith(const Scene& scene, int32_t depth, const FileFaults& faults) {
    CompressOutcome outcome;
    EngineOptions options;
    options.threads = 1;
    {
        FaultScope scope(faults);
        outcome.result = compressFile(scene.input.c_str(), scene.output.c_str(),
                                      {DepthRule::Fixed, depth}, options);
    }
    FaultScope scope(faults);
    outcome.ok = compressImage(scene.input.c_str(), scene.output.c_str(), outcome.ratio, depth,
                               outcome.reduction, options);
    EXPECT_EQ(outcome.ok, outcome.result.ok());
    return outcome;
}

bool restoreWith(const Scene& scene, const FileFaults& faults) {
    EngineOptions options;
    options.threads = 1;
    FaultScope scope(faults);
    return restoreImage(scene.input.c_str(), scene.output.c_str(), options);
}

// The read limit counts every byte the process reads: compressImage reads the bitmap's 54
// header bytes for its size, then the whole file for its pixels, and once more for its hash.
TEST(FileFaults, CompressWithShortReadsFailsAsUnreadableBitmapAndKeepsOutput) {
    const std::vector<uint8_t> bmp = bmpFile(noisyPicture(Width, Height));
    const int64_t size = static_cast<int64_t>(bmp.size());
    const struct {
        const char* name;
        int64_t readLimit;
    } cases[] = {
        {"nothing readable", 0},
        {"file header cut", 9},
        {"info header cut", 53},
        {"second read: headers cut", 54 + 30},
        {"second read: first row cut", 54 + 54 + 50},
        {"second read: last byte missing", 54 + size - 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene("in.bmp", bmp, "out.kvz");
        const CompressOutcome outcome = compressWith(scene, 1, {-1, c.readLimit});
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.result.failure, Failure::UnreadableBitmap);
        EXPECT_EQ(outcome.ratio, -1.0);
        EXPECT_EQ(outcome.reduction, -1.0);
        scene.expectUntouched();
    }
    Scene control("in.bmp", bmp, "out.kvz");
    // The headers, the rows twice (for the residuals' ranges, then for the records, each band with
    // the row above it), and the whole file once more for its hash.
    EXPECT_TRUE(compressWith(control, 1, {-1, 4 * size}).ok) << "enough for every read";
}

// Records past the memory budget wait in temporary files beside the output: the file is the
// same byte for byte whatever spills, nothing is left behind, and a spill that cannot be written
// fails the compress as a write would, leaving the output as it was.
TEST(FileFaults, RecordsThatSpillGiveTheSameFileAndLeaveNothing) {
    struct BudgetScope {
        explicit BudgetScope(int64_t bytes) { setRecordBudgetForTesting(bytes); }
        ~BudgetScope() { setRecordBudgetForTesting(-1); }
    };
    const std::vector<uint8_t> bmp = bmpFile(noisyPicture(700, 500));
    const DepthChoice choices[] = {
        {DepthRule::Fixed, 0}, {DepthRule::Fixed, 3}, {DepthRule::Best, 1}, {DepthRule::Auto, 1}};
    for (const DepthChoice& choice : choices) {
        for (const int threads : {1, 8}) {
            SCOPED_TRACE("depth " + std::to_string(choice.depth) + ", " + std::to_string(threads) +
                         " threads");
            EngineOptions options;
            options.threads = threads;
            std::vector<uint8_t> held;
            ASSERT_TRUE(compress(bmp, choice, talvex::testing::appendTo(held), options).ok());
            for (const int64_t budget : {int64_t{0}, int64_t{40000}}) {
                const BudgetScope scope(budget);
                Scene scene("in.bmp", bmp, "out.kvz");
                ASSERT_TRUE(
                    compressFile(scene.input.c_str(), scene.output.c_str(), choice, options).ok());
                EXPECT_EQ(readBytes(scene.output), held);
                EXPECT_EQ(scene.dir.names(), scene.namesBefore);
            }
        }
    }
    const BudgetScope scope(0);
    for (const int64_t limit : {int64_t{1000}, int64_t{100000}}) {
        Scene scene("in.bmp", bmp, "out.kvz");
        const CompressOutcome outcome = compressWith(scene, 2, {.writeLimit = limit});
        EXPECT_EQ(outcome.result.failure, Failure::WriteFailed) << limit;
        scene.expectUntouched();
    }
}

// A restore reads the file where its parts lie: the header, the record lengths and the check,
// each record as it decodes, and the whole file once more, front to back, for its hash. A limit
// anywhere short of that (the hash's read cut too) fails it as an unreadable file.
TEST(FileFaults, RestoreWithShortReadsFailsAndKeepsOutput) {
    for (int32_t depth : {0, 2}) {
        const std::vector<uint8_t> kvz = compressedPicture(depth);
        const int64_t size = static_cast<int64_t>(kvz.size());
        for (int64_t limit : {int64_t{0}, int64_t{4}, int64_t{9}, int64_t{12}, size / 2, size - 1,
                              size + size / 2, 2 * size - 100}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", read limit " +
                         std::to_string(limit));
            Scene scene("in.kvz", kvz, "out.bmp");
            EXPECT_FALSE(restoreWith(scene, {-1, limit}));
            scene.expectUntouched();
        }
        Scene control("in.kvz", kvz, "out.bmp");
        // Twice the file, and the few hundred bytes read twice: the headers and the check.
        EXPECT_TRUE(restoreWith(control, {-1, 2 * size + 1024}));
    }
}

// A write that fails at any point, the last byte included, leaves nothing behind; a limit of
// exactly the file's size is no fault at all.
TEST(FileFaults, CompressWithFailingWritesFailsAsWriteFailedAndKeepsOutput) {
    const std::vector<uint8_t> bmp = bmpFile(noisyPicture(Width, Height));
    for (int32_t depth : {0, 3}) {
        const int64_t size = static_cast<int64_t>(compressedPicture(depth).size());
        for (int64_t limit : {int64_t{0}, int64_t{1}, int64_t{9}, size / 2, size - 1}) {
            SCOPED_TRACE("depth " + std::to_string(depth) + ", write limit " +
                         std::to_string(limit));
            Scene scene("in.bmp", bmp, "out.kvz");
            const CompressOutcome outcome = compressWith(scene, depth, {limit, -1});
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.result.failure, Failure::WriteFailed);
            EXPECT_EQ(outcome.ratio, -1.0);
            scene.expectUntouched();
        }
        Scene control("in.bmp", bmp, "out.kvz");
        EXPECT_TRUE(compressWith(control, depth, {size, -1}).ok);
        EXPECT_EQ(fileSize(control.output.c_str()), size);
    }
}

// A restore at depth 1–3 writes the bitmap's rows twice: first each pixel's high part and rank,
// parked in its three bytes, then, once the code list is checked, its colour. Its writes come to
// the file's size and the rows once more; any limit below that fails it.
TEST(FileFaults, RestoreWithFailingWritesFailsAndKeepsOutput) {
    const std::vector<uint8_t> kvz = compressedPicture(1);
    const int64_t size = static_cast<int64_t>(bmpFile(noisyPicture(Width, Height)).size());
    const int64_t writes = size + (size - 54);
    for (int64_t limit : {int64_t{0}, int64_t{14}, int64_t{54}, size - 1, size, writes - 1}) {
        SCOPED_TRACE("write limit " + std::to_string(limit));
        Scene scene("in.kvz", kvz, "out.bmp");
        EXPECT_FALSE(restoreWith(scene, {limit, -1}));
        scene.expectUntouched();
    }
    Scene control("in.kvz", kvz, "out.bmp");
    EXPECT_TRUE(restoreWith(control, {writes, -1}));
    EXPECT_EQ(readBytes(control.output), bmpFile(noisyPicture(Width, Height)));
}

#ifndef _WIN32

// A real write failure from the system, met by the tool itself: under a file size limit
// (ulimit -f) a write past it fails with EFBIG, as one on a full disk fails with ENOSPC, because
// the tool ignores SIGXFSZ, which would otherwise end it with its output half written. It says
// so, exits 1, and leaves the existing output as it was and nothing else. (/dev/full cannot stand
// in: the output goes to a temporary file beside the target and is renamed over it, so /dev/full
// is never written.)
TEST(FileFaults, FileSizeLimitDuringCompressOrRestoreFailsAndKeepsOutput) {
    const Raster picture = noisyPicture(64, 48);
    const std::vector<uint8_t> kvz = talvex::testing::compressToBytes(picture, 2);
    ASSERT_FALSE(kvz.empty());
    for (const int64_t limit : {int64_t{0}, int64_t{100}, int64_t{1000}}) {
        for (const bool compress : {true, false}) {
            SCOPED_TRACE(std::string(compress ? "compress" : "restore") + ", file size limit " +
                         std::to_string(limit));
            Scene scene(compress ? "in.bmp" : "in.kvz", compress ? bmpFile(picture) : kvz,
                        compress ? "out.kvz" : "out.bmp");
            const ToolResult tool = runTool(
                {compress ? "compress" : "restore", "--force", scene.input, "-o", scene.output},
                {-1, limit, 60});
            ASSERT_TRUE(WIFEXITED(tool.status)) << "ended by signal " << WTERMSIG(tool.status);
            EXPECT_EQ(WEXITSTATUS(tool.status), 1);
            // Not a full disk, and not called one.
            EXPECT_NE(tool.errors.find(scene.output + ": File too large"), std::string::npos)
                << tool.errors;
            scene.expectUntouched();
        }
    }
}

// Allocation failures: a 4096 × 4096 picture (48 MiB of pixels, 64 MiB per plane) under an
// address-space limit. With 16 MiB to spare the raster cannot be had, which compressImage
// reports as an unreadable bitmap; with 100 MiB the raster fits but the planes do not, after
// the output was opened, which it reports as a lack of memory.
TEST(FileFaults, AllocationFailureDuringCompressOrRestoreFailsAndKeepsOutput) {
    if (TALVEX_FAULTS_SANITIZED) {
        GTEST_SKIP() << "address-space limits do not apply under AddressSanitizer";
    }
    const Raster picture = noisyPicture(4096, 4096);
    const std::vector<uint8_t> kvz = talvex::testing::compressToBytes(picture, 1);
    ASSERT_FALSE(kvz.empty());
    constexpr int64_t MiB = int64_t{1} << 20;
    const struct {
        const char* name;
        int64_t extraAddressSpace;
        const char* compressReport;
    } cases[] = {
        // No room for the bands and the coded records: still a lack of memory, not a wrong
        // bitmap. The picture itself is never held, so 100 MiB is room enough for its 48 MiB.
        {"16 MiB to spare", 16 * MiB, "false OutOfMemory: out of memory"},
        {"100 MiB to spare", 100 * MiB, "true None: "},
    };
    // A restore to a file holds the compressed file and a few bands of rows: 16 MiB is short of
    // the file, 100 MiB is room enough.
    const char* const restoreReports[] = {"false OutOfMemory: out of memory", "true None: "};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene compress("in.bmp", bmpFile(picture), "out.kvz");
        const ChildResult compressed = runInChild({c.extraAddressSpace, -1, 120}, [&] {
            const EngineResult result =
                compressFile(compress.input.c_str(), compress.output.c_str(), {DepthRule::Fixed, 1},
                             talvex::testing::onThreads(1));
            return std::string(result.ok() ? "true " : "false ") + failureReport(result);
        });
        EXPECT_TRUE(compressed.exited) << "the child crashed or hung";
        EXPECT_EQ(compressed.report, c.compressReport);
        if (std::string(c.compressReport).starts_with("false")) {
            compress.expectUntouched();
        }

        Scene restore("in.kvz", kvz, "out.bmp");
        const ChildResult restored = runInChild({c.extraAddressSpace, -1, 120}, [&] {
            const EngineResult result = restoreFile(restore.input.c_str(), restore.output.c_str(),
                                                    talvex::testing::onThreads(1));
            return std::string(result.ok() ? "true " : "false ") + failureReport(result);
        });
        EXPECT_TRUE(restored.exited) << "the child crashed or hung";
        // A lack of memory, not a damaged file.
        const char* const expected = restoreReports[&c - cases];
        EXPECT_EQ(restored.report, expected);
        if (std::string(expected).starts_with("false")) {
            restore.expectUntouched();
        }
    }
}

#endif

// The bitmap writer is handed the file it restores from, and refuses to write over it by any of
// its names.
TEST(FileFaults, BitmapWriterRefusesItsModel) {
    TempDir dir;
    const std::string model = dir.file("in.kvz");
    writeBytes(model, OldContents);
    std::filesystem::create_hard_link(model, dir.file("hard.bmp"));
    const Raster picture = noisyPicture(4, 3);
    for (const std::string& target : {model, dir.file("hard.bmp")}) {
        SCOPED_TRACE(target);
        EXPECT_FALSE(writeBmp(target.c_str(), picture, 4, 3, model.c_str()));
        EXPECT_EQ(readBytes(model), OldContents);
    }
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"hard.bmp", "in.kvz"}));
}

#ifndef _WIN32

// A new output is as private as the input it was made from, for compress and restore alike.
TEST(FileFaults, NewOutputTakesThePermissionBitsOfItsInput) {
    const Raster picture = noisyPicture(Width, Height);
    for (const mode_t mode : {mode_t{0600}, mode_t{0640}}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        const std::string bmp = dir.file("in.bmp");
        writeBytes(bmp, bmpFile(picture));
        ASSERT_EQ(chmod(bmp.c_str(), mode), 0);
        double ratio = 0.0;
        double reduction = 0.0;
        ASSERT_TRUE(compressImage(bmp.c_str(), dir.file("out.kvz").c_str(), ratio, 1, reduction));
        ASSERT_TRUE(restoreImage(dir.file("out.kvz").c_str(), dir.file("back.bmp").c_str()));
        struct stat compressed;
        struct stat restored;
        ASSERT_EQ(stat(dir.file("out.kvz").c_str(), &compressed), 0);
        ASSERT_EQ(stat(dir.file("back.bmp").c_str(), &restored), 0);
        EXPECT_EQ(compressed.st_mode & 07777, mode);
        EXPECT_EQ(restored.st_mode & 07777, mode);
    }
}

// A process stopped while it writes its output, then killed or asked to end: the child stops at
// its first write through the file layer's test seam, and says so through a pipe.
int stoppedChannel = -1;

void stopMidWrite() {
    const char byte = 's';
    if (write(stoppedChannel, &byte, 1) == 1) {
        for (;;) {
            pause();
        }
    }
}

struct Interruption {
    bool stopped = false;                  // the child stopped mid-write
    std::vector<std::string> whileStopped; // the folder's names at that moment
    uint64_t ignored = 0;                  // the signals it ignored then, bit N - 1 for signal N
    uint64_t caught = 0;                   // and those it had a handler for
    int status = 0;                        // the child's status after the signals
};

// A mask of signals as /proc/PID/status shows it ("SigIgn:\t0000000001001000").
uint64_t signalMask(const std::string& status, const std::string& field) {
    const size_t at = status.find("\n" + field + ":");
    return at == std::string::npos ? 0
                                   : std::stoull(status.substr(at + field.size() + 2), nullptr, 16);
}

// The text of /proc/PID/status.
std::string procStatus(pid_t pid) {
    std::string text;
    const int fd = open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    if (fd >= 0) {
        close(fd);
    }
    return text;
}

uint64_t bitOf(int signal) {
    return uint64_t{1} << (signal - 1);
}

// Runs `operation` in a child that handles signals as the tool does (`ignored` inherited ignored
// before, as under nohup; 0 for none) and stops at its first write; sends it `signals`, in order.
Interruption interruptMidWrite(const TempDir& dir, bool namedTemporary,
                               std::initializer_list<int> signals,
                               const std::function<void()>& operation, int ignored = 0) {
    Interruption result;
    int channel[2];
    if (pipe(channel) != 0) {
        return result;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        stoppedChannel = channel[1];
        if (ignored != 0) {
            std::signal(ignored, SIG_IGN);
        }
        removeTemporaryFilesWhenStopped();
        alarm(60);
        setFileFaultsForTesting({-1, -1, namedTemporary, stopMidWrite});
        operation();
        _exit(0); // it never wrote
    }
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        return result;
    }
    pollfd ready{channel[0], POLLIN, 0};
    char byte = 0;
    result.stopped = poll(&ready, 1, 60000) == 1 && read(channel[0], &byte, 1) == 1;
    result.whileStopped = dir.names();
    const std::string status = procStatus(pid);
    result.ignored = signalMask(status, "SigIgn");
    result.caught = signalMask(status, "SigCgt");
    for (const int signal : signals) {
        kill(pid, signal);
    }
    waitpid(pid, &result.status, 0);
    close(channel[0]);
    return result;
}

// The names in `now` that are not in `before` (both sorted).
std::vector<std::string> added(const std::vector<std::string>& now,
                               const std::vector<std::string>& before) {
    std::vector<std::string> extra;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                        std::back_inserter(extra));
    return extra;
}

// Killed at any moment, even by SIGKILL, a compress or a restore leaves nothing behind where the
// temporary file has no name; where it has one, the tool's handling of SIGTERM removes it.
TEST(FileFaults, ProcessKilledWhileWritingLeavesNoTemporaryFile) {
    {
        TempDir probe;
        const int fd = open(probe.file("").c_str(), O_TMPFILE | O_WRONLY, 0600);
        if (fd < 0) {
            GTEST_SKIP() << "this file system makes no unnamed files";
        }
        close(fd);
    }
    // Large enough that the output is written in several parts.
    const Raster picture = noisyPicture(1024, 768);
    const std::vector<uint8_t> kvz = talvex::testing::compressToBytes(picture, 0);
    ASSERT_FALSE(kvz.empty());
    const struct {
        const char* name;
        bool namedTemporary;
        int signal;
    } ways[] = {
        {"unnamed temporary, SIGKILL", false, SIGKILL},
        {"unnamed temporary, SIGTERM", false, SIGTERM},
        {"named temporary, SIGTERM", true, SIGTERM},
    };
    for (const auto& way : ways) {
        for (const bool compress : {true, false}) {
            SCOPED_TRACE(std::string(way.name) + (compress ? ", compress" : ", restore"));
            Scene scene(compress ? "in.bmp" : "in.kvz", compress ? bmpFile(picture) : kvz,
                        compress ? "out.kvz" : "out.bmp");
            const Interruption interruption =
                interruptMidWrite(scene.dir, way.namedTemporary, {way.signal}, [&] {
                    EngineOptions options;
                    options.threads = 2;
                    double ratio = 0.0;
                    double reduction = 0.0;
                    if (compress) {
                        compressImage(scene.input.c_str(), scene.output.c_str(), ratio, 0,
                                      reduction, options);
                    } else {
                        restoreImage(scene.input.c_str(), scene.output.c_str(), options);
                    }
                });
            ASSERT_TRUE(interruption.stopped) << "the child must stop mid-write";
            const std::vector<std::string> extra =
                added(interruption.whileStopped, scene.namesBefore);
            if (way.namedTemporary) {
                ASSERT_EQ(extra.size(), 1u) << "the fixture must show a named temporary file";
                EXPECT_EQ(extra[0].rfind(".tvx", 0), 0u) << extra[0];
            } else {
                EXPECT_TRUE(extra.empty()) << extra[0];
            }
            if (way.signal == SIGKILL) {
                EXPECT_TRUE(WIFSIGNALED(interruption.status));
            } else {
                EXPECT_TRUE(WIFEXITED(interruption.status) &&
                            WEXITSTATUS(interruption.status) == 128 + SIGTERM);
            }
            scene.expectUntouched();
        }
    }
}

// Every signal that would end the tool, sent while it writes an output under a named temporary
// file, ends it with 128 + its number (a broken pipe by SIGPIPE itself, quietly, as by default)
// and leaves nothing behind; SIGXFSZ is ignored, and so is a signal ignored from the start.
TEST(FileFaults, SignalsThatEndTheToolLeaveNoTemporaryFile) {
    const std::vector<uint8_t> block(size_t{256} << 10, 'x'); // one write, straight to the file
    std::string target;
    const auto writeOutput = [&] {
        OutputFile file;
        if (file.open(target.c_str())) {
            file.write(block);
        }
    };
    const std::vector<int> ending = {SIGINT,  SIGTERM, SIGHUP,   SIGQUIT,   SIGPIPE,
                                     SIGALRM, SIGUSR1, SIGUSR2,  SIGVTALRM, SIGPROF,
                                     SIGPOLL, SIGPWR,  SIGRTMIN, SIGRTMAX};
    uint64_t endingMask = 0;
    for (const int signal : ending) {
        endingMask |= bitOf(signal);
    }
    for (const int signal : ending) {
        SCOPED_TRACE(strsignal(signal));
        TempDir dir;
        target = dir.file("out.kvz");
        writeBytes(target, OldContents);
        const Interruption interruption = interruptMidWrite(dir, true, {signal}, writeOutput);
        ASSERT_TRUE(interruption.stopped) << "the child must stop mid-write";
        const std::vector<std::string> extra = added(interruption.whileStopped, {"out.kvz"});
        ASSERT_EQ(extra.size(), 1u) << "the fixture must show a named temporary file";
        EXPECT_EQ(extra[0].rfind(".tvx", 0), 0u) << extra[0];
        EXPECT_EQ(interruption.caught & endingMask, endingMask);
        EXPECT_NE(interruption.ignored & bitOf(SIGXFSZ), 0u) << "SIGXFSZ must be ignored";
        if (signal == SIGPIPE) {
            EXPECT_TRUE(WIFSIGNALED(interruption.status) &&
                        WTERMSIG(interruption.status) == SIGPIPE);
        } else {
            EXPECT_TRUE(WIFEXITED(interruption.status) &&
                        WEXITSTATUS(interruption.status) == 128 + signal)
                << interruption.status;
        }
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.kvz"});
        EXPECT_EQ(readBytes(target), OldContents);
    }
    // A hang-up ignored from the start (nohup) stays ignored: the termination after it is what
    // ends the child, though the lower-numbered hang-up would come first if it were handled.
    TempDir dir;
    target = dir.file("out.kvz");
    const Interruption interruption =
        interruptMidWrite(dir, true, {SIGHUP, SIGTERM}, writeOutput, SIGHUP);
    ASSERT_TRUE(interruption.stopped);
    EXPECT_NE(interruption.ignored & bitOf(SIGHUP), 0u);
    EXPECT_TRUE(WIFEXITED(interruption.status) && WEXITSTATUS(interruption.status) == 128 + SIGTERM)
        << interruption.status;
    EXPECT_TRUE(dir.names().empty());
}

#endif

} // namespace
} // namespace talvex::faults

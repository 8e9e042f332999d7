// The operations as the window and the command line run them: which failures are shown as which
// warning, and where warnings go.
#include "common/files.h"
#include "frontend/frontend.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace talvex {
namespace {

using testing::TempDir;

// Collects the warnings shown through it.
struct WarningLog {
    std::vector<std::string> texts;
    // The lambda captures nothing and finds its log through the context pointer, which is this
    // object's own address. A copied WarningLog would therefore still write into the one it was
    // copied from.
    Notifier notifier{[](void* context, const char* text) {
                          static_cast<WarningLog*>(context)->texts.emplace_back(text);
                      },
                      this};
};

TEST(NotifyWarning, GoesToGivenThenDefaultThenStandardError) {
    WarningLog given;
    WarningLog fallback;
    setDefaultNotifier(fallback.notifier);
    notifyWarning(&given.notifier, "one");
    notifyWarning(nullptr, "two");
    // An operation given no notifier warns through the default too.
    double ratio = 0.0;
    double reduction = 0.0;
    EXPECT_FALSE(compressFile("no-such-file.bmp", "no-such-file.kvz", ratio, 1, reduction));
    // `fallback` is a local, so the default has to be cleared before it goes out of scope.
    // Clearing it also leaves the last call below with no notifier at all.
    setDefaultNotifier({});
    EXPECT_EQ(given.texts, std::vector<std::string>{"one"});
    EXPECT_EQ(fallback.texts, (std::vector<std::string>{"two", WrongFileFormatText}));

    ::testing::internal::CaptureStderr();
    // With neither a given nor a default notifier the text goes to standard error, and a line end
    // is added that the notifiers do not get.
    notifyWarning(nullptr, "three");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "three\n");
}

// The engine's failure decides the warning: a bitmap that cannot be read and an output that
// cannot be created are shown, every other failure is left to the caller, and so is any restore.
TEST(Operations, WarnOnlyOfUnreadableBitmapAndOutputThatCannotBeOpened) {
    TempDir dir;
    const Raster picture = testing::makeNoisyRaster(9, 5);
    const std::string bitmap = dir.file("in.bmp");
    testing::writeBmpFile(bitmap, picture);
    std::vector<uint8_t> kvz;
    int64_t lowBitBytes = 0;
    // An assertion rather than an expectation, because the restore cases below need a real
    // compressed file to work on.
    ASSERT_TRUE(compressRaster(picture, 2, kvz, lowBitBytes));
    const std::string compressed = dir.file("in.kvz");
    testing::writeBytes(compressed, kvz);
    const std::string junk = dir.file("junk.kvz");
    // This file exists but is neither a bitmap nor a .kvz, so it serves as bad input for the
    // best-depth case as well as for restore.
    testing::writeBytes(junk, {'n', 'o', 't', ' ', 'k', 'v', 'z'});
    const std::string missing = dir.file("missing.bmp");
    const std::string output = dir.file("out.kvz");
    // The folders `no/such` are not created, so the bitmap can be read and only the opening of the
    // output fails.
    const std::string unopenable = dir.file("no/such/out.kvz");

    using Operation = std::function<bool(const FrontEndOptions&)>;
    // The strings are captured by value because the parameters are gone once the factory returns.
    // `c_str()` is taken inside the run, from the closure's own copies.
    const auto compress = [](std::string input, std::string target, int32_t depth) -> Operation {
        return [=](const FrontEndOptions& options) {
            double ratio = 0.0;
            double reduction = 0.0;
            return compressFile(input.c_str(), target.c_str(), ratio, depth, reduction, options);
        };
    };
    const auto bestDepth = [](std::string input, std::string target) -> Operation {
        return [=](const FrontEndOptions& options) {
            double ratio = 0.0;
            double reduction = 0.0;
            int32_t depth = -1;
            return compressFileBestDepth(input.c_str(), target.c_str(), ratio, depth, reduction,
                                         options);
        };
    };
    // `dir` is used by reference only while the operation is built; the finished operation holds
    // its own copy of the target path.
    const auto restore = [&](std::string input) -> Operation {
        return [=, target = dir.file("out.bmp")](const FrontEndOptions& options) {
            return restoreFile(input.c_str(), target.c_str(), options);
        };
    };
    struct Case {
        const char* name;
        Operation run;
        bool done;
        // The exact list expected. An empty list with `done` false means a failure that is
        // reported by the return value alone.
        std::vector<std::string> warnings;
        FileFaults faults = {};
    };
    const Case cases[] = {
        {"compressed", compress(bitmap, output, 1), true, {}},
        {"unreadable bitmap", compress(missing, output, 1), false, {WrongFileFormatText}},
        {"output cannot be opened", compress(bitmap, unopenable, 1), false, {CannotOpenOutputText}},
        {"depth out of range", compress(bitmap, output, MaxDepth + 1), false, {}},
        {"failed write", compress(bitmap, output, 1), false, {}, {0, -1}},
        {"best depth", bestDepth(bitmap, output), true, {}},
        {"best depth, unreadable", bestDepth(junk, output), false, {WrongFileFormatText}},
        {"best depth, no output", bestDepth(bitmap, unopenable), false, {CannotOpenOutputText}},
        {"restored", restore(compressed), true, {}},
        {"restore of a file that is no .kvz", restore(junk), false, {}},
        {"restore of a missing file", restore(dir.file("missing.kvz")), false, {}},
        {"restore, failed write", restore(compressed), false, {}, {0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new log for each case keeps one case's warnings out of the next. It is declared before
        // `options`, which holds a pointer into it.
        WarningLog log;
        FrontEndOptions options;
        options.notifier = &log.notifier;
        options.threads = 2;
        // The faults are set outside the options, so they stay in force until replaced. They
        // surround just the run: the input files are already written, and the next case starts
        // without them.
        setFileFaultsForTesting(c.faults);
        const bool done = c.run(options);
        setFileFaultsForTesting({});
        EXPECT_EQ(done, c.done);
        // Comparing whole lists also catches a warning shown twice.
        EXPECT_EQ(log.texts, c.warnings);
    }
}

} // namespace
} // namespace talvex

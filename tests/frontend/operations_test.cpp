// The operations as the window and the command line run them: which failures are shown as which
// warning, and where warnings go.
#include "common/files.h"
#include "frontend/frontend.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace talvex {
namespace {

using testing::TempDir;

// Collects the warnings shown through it.
struct WarningLog {
    // Holds the texts in the order shown. The tests compare the whole vector, so a missing,
    // repeated or reordered warning fails them.
    std::vector<std::string> texts;
    // The lambda captures nothing and finds its log through the context pointer. That pointer is
    // the address of this very object, so a copied log would still write into the one it was
    // copied from, and the log must outlive every use of its notifier.
    Notifier notifier{[](void* context, const char* text) {
                          static_cast<WarningLog*>(context)->texts.emplace_back(text);
                      },
                      this};
};

TEST(NotifyWarning, GoesToGivenThenDefaultThenStandardError) {
    WarningLog given;
    WarningLog fallback;
    // The default outlives this call and points into a local object, so it has to be taken back
    // before the test returns.
    setDefaultNotifier(fallback.notifier);
    notifyWarning(&given.notifier, "one");
    notifyWarning(nullptr, "two");
    // A conversion given no notifier warns through the default too.
    ConversionRequest request;
    request.input = "no-such-file.bmp";
    request.output = "no-such-file.kvz";
    request.depth = {DepthRule::Fixed, 1};
    // This warning must land second in the fallback log, after "two". The check does not stop the
    // test when it fails, so the reset below is still reached.
    EXPECT_FALSE(convertFile(request).ok());
    // Besides dropping the pointer to the local log, this leaves neither a given nor a default
    // notifier, which is the state the standard error check needs.
    setDefaultNotifier({});
    EXPECT_EQ(given.texts, std::vector<std::string>{"one"});
    EXPECT_EQ(fallback.texts, (std::vector<std::string>{"two", WrongFileFormatText}));

    ::testing::internal::CaptureStderr();
    // The text is passed without a line end; the newline expected below is added by notifyWarning.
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
    const std::string compressed = dir.file("in.kvz");
    // Made by the engine directly, ahead of the table, because the restore cases need a sound
    // file; without one they would prove nothing, so the test stops here.
    ASSERT_TRUE(compressFile(bitmap.c_str(), compressed.c_str(), {DepthRule::Fixed, 2}).ok());
    const std::string junk = dir.file("junk.kvz");
    // One file serves two cases: as a bitmap to compress it must raise a warning, as a file to
    // restore it must fail silently.
    testing::writeBytes(junk, {'n', 'o', 't', ' ', 'k', 'v', 'z'});
    const std::string missing = dir.file("missing.bmp");
    const std::string output = dir.file("out.kvz");
    // The directories in this path are never created, so opening the output fails although the
    // bitmap is good.
    const std::string unopenable = dir.file("no/such/out.kvz");

    // Fills in only what differs between cases; the loop below adds the notifier and the thread
    // count. Inside this test the name hides the engine's own function.
    const auto compress = [](std::string input, std::string target, int32_t depth) {
        ConversionRequest request;
        request.input = std::move(input);
        request.output = std::move(target);
        request.depth = {DepthRule::Fixed, depth};
        return request;
    };
    // The 0 handed to compress is a placeholder, since the whole depth choice is replaced on the
    // next line.
    const auto bestDepth = [&](std::string input, std::string target) {
        ConversionRequest request = compress(std::move(input), std::move(target), 0);
        request.depth = {DepthRule::Best, 0};
        return request;
    };
    const auto restore = [&](std::string input) {
        ConversionRequest request = compress(std::move(input), dir.file("out.bmp"), 0);
        request.operation = Operation::Restore;
        return request;
    };
    // An empty list of warnings is a claim too: nothing at all may be shown. Faults default to
    // none, so only the failed-write rows name them.
    struct Case {
        const char* name;
        ConversionRequest request;
        bool done;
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
        WarningLog log;
        // The table is const, and the notifier must point at the log of this round, so each case
        // runs on a copy.
        ConversionRequest request = c.request;
        request.notifier = &log.notifier;
        request.engine.threads = 2;
        // The faults stay set until they are replaced. They cover the conversion alone and are
        // cleared before the clean-up and the checks, so they cannot leak into the next case.
        setFileFaultsForTesting(c.faults);
        const bool done = convertFile(request).ok();
        setFileFaultsForTesting({});
        // Each case starts without an output left by the one before. Where a case made no file the
        // removal merely fails, and its result is ignored.
        std::remove(dir.file("out.kvz").c_str());
        std::remove(dir.file("out.bmp").c_str());
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(log.texts, c.warnings);
    }
}

// Every road through the door gives the same file: a file or bytes in, a file or a sink out, for
// each depth rule; the restore of each gives the source back byte for byte, with the report the
// window shows.
TEST(ConvertFile, EveryRoadGivesTheSameBytesAndTheOriginalBack) {
    TempDir dir;
    // Bytes after the pixels, as some writers leave them, must come back too.
    std::vector<uint8_t> source = testing::bmpBytes(testing::makeNoisyRaster(23, 11, 7));
    // Appended after the bitmap was built, with its header left as it was.
    source.insert(source.end(), {1, 2, 3, 4, 5});
    const std::string bitmap = dir.file("in.bmp");
    testing::writeBytes(bitmap, source);

    struct Road {
        bool fromBytes;
        bool toSink;
    };
    const Road roads[] = {{false, false}, {true, false}, {false, true}, {true, true}};
    const DepthChoice choices[] = {
        {DepthRule::Fixed, 2}, {DepthRule::Auto, 0}, {DepthRule::Best, 0}};
    for (const DepthChoice choice : choices) {
        // Reset for each rule, because files are compared only between roads of the same rule;
        // different rules may choose different depths.
        std::vector<uint8_t> first;
        for (const Road road : roads) {
            SCOPED_TRACE(::testing::Message()
                         << "rule " << static_cast<int>(choice.rule) << " fromBytes "
                         << road.fromBytes << " toSink " << road.toSink);
            // Holds the last output whichever road was taken: the sink appends to it, and run
            // fills it from the file otherwise.
            std::vector<uint8_t> out;
            const ByteSink keep = [&](std::span<const uint8_t> bytes) {
                out.insert(out.end(), bytes.begin(), bytes.end());
                return true;
            };
            // Both the path and the bytes are always passed, and fromBytes says which one counts.
            // They must therefore hold the same content, or the roads would not be comparable.
            const auto run = [&](Operation operation, const std::string& input,
                                 std::span<const uint8_t> bytes, const std::string& output) {
                ConversionRequest request;
                request.operation = operation;
                request.input = input;
                request.fromBytes = road.fromBytes;
                request.bytes = bytes;
                request.output = road.toSink ? std::string() : output;
                request.sink = road.toSink ? &keep : nullptr;
                request.depth = choice;
                // The sink only appends, so without this the restored bitmap would follow the
                // compressed bytes of the previous run.
                out.clear();
                ConversionResult result = convertFile(request);
                if (!road.toSink && result.ok()) {
                    out = testing::readBytes(output);
                }
                return result;
            };
            const ConversionResult compressed =
                run(Operation::Compress, bitmap, source, dir.file("out.kvz"));
            ASSERT_TRUE(compressed.ok()) << compressed.engine.reason.text;
            // A copy, because the restore below clears and refills out.
            const std::vector<uint8_t> kvz = out;
            if (first.empty()) {
                first = kvz;
            }
            EXPECT_EQ(kvz, first);
            EXPECT_EQ(compressed.engine.outputBytes, kvz.size());
            EXPECT_EQ(compressed.engine.inputBytes, source.size());
            // Only the fixed rule has a depth known beforehand.
            if (choice.rule == DepthRule::Fixed) {
                EXPECT_EQ(compressed.engine.depth, 2);
            }
            if (!road.toSink) {
                EXPECT_NE(compressed.report.find(" Compression ratio: \n   "), std::string::npos);
            }
            const std::string restoredPath = dir.file("back.bmp");
            // On the sink roads no compressed file exists yet, and a restore from a path needs
            // one.
            testing::writeBytes(dir.file("out.kvz"), kvz);
            const ConversionResult restored =
                run(Operation::Restore, dir.file("out.kvz"), kvz, restoredPath);
            ASSERT_TRUE(restored.ok()) << restored.engine.reason.text;
            EXPECT_EQ(out, source);
            EXPECT_TRUE(restored.engine.original);
            EXPECT_EQ(restored.engine.check, Check::Holds);
            // Original size over compressed size: a 900-byte source kept in 600 bytes would give
            // 1.5.
            EXPECT_DOUBLE_EQ(restored.engine.restoreRatio,
                             static_cast<double>(source.size()) / static_cast<double>(kvz.size()));
            // Were these left behind, a later road that wrote nothing could read the previous
            // road's file and still pass.
            std::remove(restoredPath.c_str());
            std::remove(dir.file("out.kvz").c_str());
        }
    }
}

// Without replace, an output that exists is refused before anything is read and left as it is;
// with it, the output is replaced. The input itself is never an output.
TEST(ConvertFile, AnExistingOutputIsReplacedOnlyWhenAsked) {
    TempDir dir;
    const std::string bitmap = dir.file("in.bmp");
    testing::writeBmpFile(bitmap, testing::makeNoisyRaster(8, 8));
    const std::string output = dir.file("taken.kvz");
    testing::writeBytes(output, {'k', 'e', 'e', 'p'});
    WarningLog warnings;
    ConversionRequest request;
    request.input = bitmap;
    request.output = output;
    request.notifier = &warnings.notifier;
    request.engine.replace = false;
    ConversionResult result = convertFile(request);
    EXPECT_EQ(result.engine.failure, Failure::OutputExists);
    EXPECT_TRUE(result.engine.reason.aboutOutput);
    EXPECT_EQ(testing::readBytes(output), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
    // From bytes too: the same policy.
    const std::vector<uint8_t> bytes = testing::readBytes(bitmap);
    request.fromBytes = true;
    request.bytes = bytes;
    EXPECT_EQ(convertFile(request).engine.failure, Failure::OutputExists);
    // Neither refusal is shown as a warning; the caller learns of it from the result alone.
    EXPECT_TRUE(warnings.texts.empty());

    // The request still takes its input from bytes here, so replacement is tried on that road.
    request.engine.replace = true;
    result = convertFile(request);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(testing::readBytes(output).size(), result.engine.outputBytes);

    // Back to reading the path, which now names both input and output. Replace is still on and
    // does not lift this refusal.
    request.fromBytes = false;
    request.output = bitmap;
    EXPECT_EQ(convertFile(request).engine.failure, Failure::SameFile);
    // The only warning of the whole test: a clash with the input is shown with the text for an
    // output that cannot be opened, unlike an output that merely exists.
    EXPECT_EQ(warnings.texts, std::vector<std::string>{CannotOpenOutputText});
}

} // namespace
} // namespace talvex

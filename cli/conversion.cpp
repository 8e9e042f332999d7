// One input's conversion or test. A regular file goes through the front end, file to file; an
// input read whole (standard input, a pipe, a device) or an output to standard output takes the
// road in memory. Both end the same way: the report, or the failure with its reason.
#include "conversion.h"

#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/pictures.h"
#include "engine/engine.h"
#include "file_times.h"
#include "frontend/frontend.h"

#include <functional>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

namespace talvex::cli {

namespace {

// The window's warnings are not printed: each failure is told once, with its reason.
void ignoreWarning(void*, const char*) {}

// The input with its last three characters replaced, as the Compress/Restore dialog proposes
// it; a name that ends in neither "bmp" nor "kvz" (or in the other command's) gets the new
// extension appended instead, so the input is never proposed as its own output.
std::string defaultOutputName(const std::string& input, FileKind wanted) {
    if (fileKindByName(input) == wanted) {
        return proposeOutputName(input);
    }
    return input + (wanted == FileKind::Bitmap ? ".kvz" : ".bmp");
}

constexpr const char* SameFileText = "the output is the input file";
constexpr const char* AlreadyExistsText = "already exists; use --force to overwrite";

// Why a compress or a restore failed, as the engine's reason says it, on the file it concerns: a
// damaged compressed file with the part that is damaged, anything else with its cause.
// `fallback` is for a failure that comes without a reason.
void printOperationFailure(std::ostream& err, Failure failure, const FailureReason& reason,
                           const std::string& input, const std::string& output,
                           const char* fallback) {
    switch (failure) {
    case Failure::SameFile:
        printFailure(err, input, SameFileText);
        return;
    case Failure::VerifyFailed:
        printFailure(err, input, "verification failed; nothing was written");
        return;
    case Failure::ChecksumMismatch:
    case Failure::DamagedFile:
        printFailure(err, input, reason.text.empty() ? "damaged" : "damaged (" + reason.text + ")");
        return;
    case Failure::NotKvz:
        printFailure(err, input,
                     reason.text.empty() ? "not a .kvz file"
                                         : "not a .kvz file (" + reason.text + ")");
        return;
    case Failure::OutputExists:
        printFailure(err, output, AlreadyExistsText);
        return;
    case Failure::OutOfMemory:
        printFailure(err, input, "out of memory");
        return;
    default:
        printFailure(err, reason.aboutOutput ? output : input,
                     reason.text.empty() ? fallback : reason.text);
        return;
    }
}

// ---------------------------------------------------------------------------------------------
// Standard input and output, and inputs read whole: a pipe, a FIFO or a device has no size to
// trust and may be read only once, so it is read until it ends and converted in memory.

// Whether `input` is converted in memory: standard input, a file that is not a regular one, or
// any input whose output is standard output.
bool convertsInMemory(const Arguments& arguments, const std::string& input) {
    return arguments.toStdout || input == StandardStreamName || isSpecialFile(input.c_str());
}

// The whole of `input`, read until it ends ("-": standard input), or as far as an input of its
// kind (`bound`) can go. A read that stopped there keeps its bytes, so that what they are is
// told: no .kvz file, no bitmap, or one longer than any can be. The reason, or empty.
std::string readInputWhole(const std::string& input, std::vector<uint8_t>& bytes,
                           const SizeBound& bound) {
    const FileError error = input == StandardStreamName
                                ? readStandardInput(bytes, bound)
                                : readWholeFile(input.c_str(), bytes, bound);
    // A read stopped by a header that no input of its kind has: its reader says what is wrong.
    if (error == FileError::None || (error == FileError::TooLong && bound(bytes) == 0)) {
        return {};
    }
    if (error == FileError::TooLong) {
        return "more bytes than a valid input can hold";
    }
    return fileErrorText(error);
}

void printWriteError(std::ostream& err, const std::string& error) {
    err << ProgramName << ": write error on standard output: " << error << '\n';
}

// Hands the output's bytes, as `produce` gives them to its sink, to standard output (straight
// through, flushed at the end) or to the output file (replaced only once complete). False, with
// the message printed, when the output cannot be opened or a write fails.
// `refused` set by `produce` means it refused its input before writing anything, and said why
// itself.
bool deliver(const Arguments& arguments, const std::string& output,
             const std::function<bool(const ByteSink&)>& produce, std::ostream& err,
             const bool& refused = false) {
    if (arguments.toStdout) {
        StandardWriter writer(StandardStream::Output);
        const ByteSink sink = [&writer](std::span<const uint8_t> bytes) {
            return writer.write(bytes);
        };
        if (produce(sink) && writer.flush()) {
            return true;
        }
        if (!refused) {
            printWriteError(err, writer.error());
        }
        return false;
    }
    OutputFile file;
    if (!file.open(output.c_str(), nullptr,
                   arguments.force ? ExistingTarget::Replace : ExistingTarget::Keep)) {
        printFailure(err, output,
                     file.error() == FileError::Exists ? std::string(AlreadyExistsText)
                                                       : fileErrorText(file.error()));
        return false;
    }
    const ByteSink sink = [&file](std::span<const uint8_t> bytes) { return file.write(bytes); };
    if (!produce(sink)) {
        if (!refused) {
            printFailure(err, output, fileErrorText(file.error()));
        }
        return false;
    }
    if (!file.commit()) {
        printFailure(err, output,
                     file.error() == FileError::Exists ? std::string(AlreadyExistsText)
                                                       : fileErrorText(file.error()));
        return false;
    }
    return true;
}

// `talvex compress` of a bitmap read whole: the same file, byte for byte, as compressFile makes.
bool compressInMemory(const Arguments& arguments, const std::string& input,
                      const std::string& output, int threads, std::ostream& report,
                      std::ostream& err, FileOutcome& outcome) {
    std::vector<uint8_t> kvz;
    int64_t bitmapBytes = 0;
    int32_t depth = arguments.depth;
    double ratio = 0.0;
    double reduction = 0.0;
    {
        std::vector<uint8_t> bytes;
        const std::string unread = readInputWhole(input, bytes, bmpSizeBound);
        if (!unread.empty()) {
            printFailure(err, input, unread);
            return false;
        }
        bitmapBytes = static_cast<int64_t>(bytes.size());
        Failure failure = Failure::None;
        FailureReason reason;
        EngineOptions options;
        options.threads = threads;
        options.checksum = arguments.checksum;
        options.verify = arguments.verify;
        options.failure = &failure;
        options.reason = &reason;
        const DepthRule rule = arguments.depthChoice == DepthChoice::Fixed  ? DepthRule::Fixed
                               : arguments.depthChoice == DepthChoice::Auto ? DepthRule::Auto
                                                                            : DepthRule::Best;
        if (!compressBytes(bytes, rule, depth, kvz, ratio, reduction, options)) {
            printOperationFailure(err, failure, reason, input, output,
                                  failure == Failure::UnreadableBitmap ? WrongFileFormatText
                                                                       : CompressFailedText);
            return false;
        }
    }
    if (!deliver(
            arguments, output, [&](const ByteSink& sink) { return sink(kvz); }, err)) {
        return false;
    }
    outcome.bytesIn = bitmapBytes;
    outcome.bytesOut = static_cast<int64_t>(kvz.size());
    if (!arguments.quiet) {
        report << compressReport(input.c_str(), output.c_str(), ratio, reduction) << '\n';
        if (arguments.depthChoice != DepthChoice::Fixed) {
            report << " Depth chosen: " << depth << '\n';
        }
    }
    return true;
}

// The engine's options for a restore or a test of one file.
EngineOptions restoreOptions(const Arguments& arguments, int threads, Failure& failure,
                             FailureReason& reason, RestoreSummary& summary) {
    EngineOptions options;
    options.threads = threads;
    options.failure = &failure;
    options.reason = &reason;
    options.restored = &summary;
    options.originalFile = arguments.originalFile;
    options.ignoreCheck = arguments.ignoreCheck;
    options.replace = arguments.force;
    return options;
}

// `talvex restore` of a .kvz file read whole: the bitmap goes out only once every check holds.
bool restoreInMemory(const Arguments& arguments, const std::string& input,
                     const std::string& output, int threads, std::ostream& report,
                     std::ostream& err, FileOutcome& outcome) {
    std::vector<uint8_t> bytes;
    const std::string unread = readKvzWhole(input, bytes);
    if (!unread.empty()) {
        printFailure(err, input, unread);
        return false;
    }
    Failure failure = Failure::None;
    FailureReason reason;
    RestoreSummary summary;
    const EngineOptions options = restoreOptions(arguments, threads, failure, reason, summary);
    bool refused = false;
    const auto produce = [&](const ByteSink& sink) {
        if (restoreBytes(bytes, &sink, options)) {
            return true;
        }
        refused = failure != Failure::WriteFailed;
        return false;
    };
    if (!deliver(arguments, output, produce, err, refused)) {
        if (refused) {
            printOperationFailure(err, failure, reason, input, output, RestoreFailedText);
        }
        return false;
    }
    outcome.bytesIn = static_cast<int64_t>(bytes.size());
    outcome.bytesOut = static_cast<int64_t>(summary.bitmapBytes);
    if (!arguments.quiet) {
        const double ratio =
            static_cast<double>(summary.bitmapBytes) / static_cast<double>(bytes.size());
        report << restoreReport(input.c_str(), output.c_str(), ratio) << '\n';
    }
    return true;
}

// One input converted in memory. With standard output carrying the data, the report goes to
// standard error.
FileOutcome convertWhole(const Arguments& arguments, const std::string& input, int threads) {
    std::ostringstream out;
    std::ostringstream err;
    FileOutcome outcome;
    const std::string output = outputFor(arguments, input);
    if (!arguments.toStdout && !arguments.force && pathExists(output.c_str())) {
        printFailure(err, output, AlreadyExistsText);
        outcome.failed = true;
    } else {
        std::ostream& report = arguments.toStdout ? static_cast<std::ostream&>(err) : out;
        outcome.failed =
            arguments.command == Command::Compress
                ? !compressInMemory(arguments, input, output, threads, report, err, outcome)
                : !restoreInMemory(arguments, input, output, threads, report, err, outcome);
    }
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

// ---------------------------------------------------------------------------------------------
// Regular files, converted file to file by the front end.

// Whether the file restored at `bmpPath` holds, byte for byte, what `kvzPath` restores to in
// memory with the same options (the original file, or the standard form with --strip), read back
// from the disk. Both reads are bounded by what the compressed file's header allows.
bool restoredBitmapMatches(const std::string& kvzPath, const std::string& bmpPath, int threads,
                           const Arguments& arguments) {
    std::vector<uint8_t> expected;
    {
        std::vector<uint8_t> kvz;
        if (readWholeFile(kvzPath.c_str(), kvz, kvzSizeBound) != FileError::None) {
            return false;
        }
        EngineOptions options;
        options.threads = threads;
        options.originalFile = arguments.originalFile;
        options.ignoreCheck = arguments.ignoreCheck;
        const BitmapSink keep = [&](std::span<const uint8_t> bytes) {
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            return true;
        };
        if (!restoreBytes(kvz, &keep, options)) {
            return false;
        }
    }
    std::vector<uint8_t> written;
    return readWholeFile(bmpPath.c_str(), written, static_cast<int64_t>(expected.size())) &&
           written == expected;
}

// What follows a conversion that succeeded: the output gets the input's times, and with --rm
// the input is removed once the output is known to hold it. A compress's new file was decoded in
// memory and compared with the bitmap before it was written (--rm implies --verify); a restored
// bitmap is read back and compared here. False, with the reason printed, when the input is kept.
bool finishOutput(const Arguments& arguments, const std::string& input, const std::string& output,
                  const std::optional<FileTimes>& times, int threads, std::ostream& err) {
    if (arguments.removeInputs && arguments.command == Command::Restore &&
        !restoredBitmapMatches(input, output, threads, arguments)) {
        printFailure(err, output, "does not hold the pixels of " + input + "; the input is kept");
        return false;
    }
    if (times) {
        setFileTimes(output.c_str(), *times); // where the file system allows it
    }
    if (!arguments.removeInputs) {
        return true;
    }
    if (sameFile(input.c_str(), output.c_str())) {
        printFailure(err, input, SameFileText);
        return false;
    }
    if (!removeFile(input.c_str())) {
        printFailure(err, input, "cannot be removed");
        return false;
    }
    return true;
}

// The front end's compress for the depth the arguments choose: `depth` is the one used.
bool compressFileAtDepth(const Arguments& arguments, const std::string& input,
                         const std::string& output, double& ratio, int32_t& depth,
                         double& reduction, const FrontEndOptions& options) {
    switch (arguments.depthChoice) {
    case DepthChoice::Fixed:
        return compressFile(input.c_str(), output.c_str(), ratio, depth, reduction, options);
    case DepthChoice::Auto:
        return compressFileAutoDepth(input.c_str(), output.c_str(), ratio, depth, reduction,
                                     options);
    case DepthChoice::Best:
        return compressFileBestDepth(input.c_str(), output.c_str(), ratio, depth, reduction,
                                     options);
    }
    return false;
}

// Compresses or restores the regular file `input` into `output` through the front end, with its
// report printed to `out` or its failure to `err`. True when the output was written.
bool convertRegularFile(const Arguments& arguments, const std::string& input,
                        const std::string& output, int threads, std::ostream& out,
                        std::ostream& err) {
    const Notifier notifier{ignoreWarning, nullptr};
    Failure failure = Failure::None;
    FailureReason reason;
    FrontEndOptions options;
    options.notifier = &notifier;
    options.threads = threads;
    options.checksum = arguments.checksum;
    options.verify = arguments.verify || arguments.removeInputs;
    options.replace = arguments.force;
    options.originalFile = arguments.originalFile;
    options.ignoreCheck = arguments.ignoreCheck;
    options.failure = &failure;
    options.reason = &reason;

    if (arguments.command == Command::Compress) {
        double ratio = 0.0;
        double reduction = 0.0;
        int32_t depth = arguments.depth;
        const bool done =
            compressFileAtDepth(arguments, input, output, ratio, depth, reduction, options);
        if (done) {
            if (!arguments.quiet) {
                out << compressReport(input.c_str(), output.c_str(), ratio, reduction) << '\n';
                if (arguments.depthChoice != DepthChoice::Fixed) {
                    out << " Depth chosen: " << depth << '\n';
                }
            }
        } else {
            printOperationFailure(err, failure, reason, input, output, CompressFailedText);
        }
        return done;
    }
    const bool done = restoreFile(input.c_str(), output.c_str(), options);
    if (!done) {
        printOperationFailure(err, failure, reason, input, output, RestoreFailedText);
    } else if (!arguments.quiet) {
        const double ratio = restoreRatio(input.c_str(), output.c_str());
        out << restoreReport(input.c_str(), output.c_str(), ratio) << '\n';
    }
    return done;
}

} // namespace

void printFailure(std::ostream& err, const std::string& path, std::string_view text) {
    err << ProgramName << ": " << path << ": " << text << '\n';
}

std::string outputFor(const Arguments& arguments, const std::string& input) {
    if (arguments.toStdout) {
        return StandardStreamName;
    }
    const bool compressing = arguments.command == Command::Compress;
    return !arguments.output.empty()
               ? arguments.output
               : defaultOutputName(input, compressing ? FileKind::Bitmap : FileKind::Compressed);
}

std::string readKvzWhole(const std::string& input, std::vector<uint8_t>& bytes) {
    return readInputWhole(input, bytes, kvzSizeBound);
}

FileOutcome convertOne(const Arguments& arguments, const std::string& input, int threads) {
    if (convertsInMemory(arguments, input)) {
        return convertWhole(arguments, input, threads);
    }
    std::ostringstream out;
    std::ostringstream err;
    FileOutcome outcome;
    const std::string output = outputFor(arguments, input);
    const auto refuse = [&](const std::string& path, const char* text) {
        printFailure(err, path, text);
        outcome.err = err.str();
        outcome.failed = true;
        return outcome;
    };
    // Before the "already exists" check, which --force would only get past to be refused.
    if (sameFile(input.c_str(), output.c_str())) {
        return refuse(input, SameFileText);
    }
    // Anything at the output counts, even what cannot be read (a file without read permission,
    // a dangling symbolic link): only --force replaces it.
    if (!arguments.force && pathExists(output.c_str())) {
        return refuse(output, AlreadyExistsText);
    }
    // Taken before the input is read, which may change its access time.
    const std::optional<FileTimes> times = readFileTimes(input.c_str());
    const int64_t inputBytes = fileSize(input.c_str());
    outcome.failed = !convertRegularFile(arguments, input, output, threads, out, err);
    if (!outcome.failed) {
        outcome.failed = !finishOutput(arguments, input, output, times, threads, err);
    }
    if (!outcome.failed) {
        outcome.bytesIn = inputBytes;
        outcome.bytesOut = fileSize(output.c_str());
    }
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

FileOutcome testOne(const Arguments& arguments, const std::string& path, int threads) {
    FileOutcome outcome;
    std::ostringstream err;
    std::vector<uint8_t> bytes;
    const std::string unread = readKvzWhole(path, bytes);
    if (!unread.empty()) {
        printFailure(err, path, unread);
    } else {
        Failure failure = Failure::None;
        FailureReason reason;
        RestoreSummary summary;
        const EngineOptions options = restoreOptions(arguments, threads, failure, reason, summary);
        if (restoreBytes(bytes, nullptr, options)) {
            if (!arguments.quiet) {
                outcome.out = path + ": OK\n";
            }
            outcome.bytesIn = static_cast<int64_t>(bytes.size());
            return outcome;
        }
        printOperationFailure(err, failure, reason, path, path, "damaged");
    }
    outcome.err = err.str();
    outcome.failed = true;
    return outcome;
}

} // namespace talvex::cli

// One input's conversion or test. A regular file goes through the front end, file to file; an
// input read whole (standard input, a pipe, a device) or an output to standard output takes the
// road in memory. Both end the same way: the report, or the failure with its reason.
#include "conversion.h"

#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/pictures.h"
#include "file_times.h"
#include "folders.h"
#include "frontend/frontend.h"
#include "progress.h"

#include <cstdio>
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

// The input with its last three characters replaced by the other kind's, each letter in the case
// of the one it replaces ("photo.BMP" gives "photo.KVZ", "photo.Bmp" "photo.Kvz", and back), so
// that a file compressed and restored comes back under its own name; a name that ends in neither
// "bmp" nor "kvz" (or in the other command's) gets the new extension appended in lower case
// instead, so the input is never proposed as its own output.
std::string defaultOutputName(const std::string& input, FileKind wanted) {
    const char* other = wanted == FileKind::Bitmap ? "kvz" : "bmp";
    if (fileKindByName(input) != wanted) {
        return input + "." + other;
    }
    std::string output = input;
    for (size_t i = 0; i < 3; ++i) {
        char& c = output[output.size() - 3 + i];
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(other[i] - 'a' + 'A') : other[i];
    }
    return output;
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
        // A folder is no file to replace, --force or not.
        printFailure(err, output,
                     isFolder(output) ? fileErrorText(FileError::IsDirectory) : AlreadyExistsText);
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

// A file's report on one line: "kodim23.bmp -> kodim23.kvz: 1.18 MB -> 397.0 kB (ratio 2.97),
// depth 1", the ratio being the bitmap's bytes over the compressed file's, as in a batch's
// summary.
std::string reportLine(const std::string& input, const std::string& output,
                       const EngineResult& result, bool compressing) {
    const auto in = static_cast<int64_t>(result.inputBytes);
    const auto out = static_cast<int64_t>(result.outputBytes);
    const int64_t bitmap = compressing ? in : out;
    const int64_t compressed = compressing ? out : in;
    char ratio[48];
    std::snprintf(ratio, sizeof ratio, " (ratio %.2f)",
                  compressed > 0 ? static_cast<double>(bitmap) / static_cast<double>(compressed)
                                 : 0.0);
    return input + " -> " + output + ": " + formatBytes(in) + " -> " + formatBytes(out) + ratio +
           ", depth " + std::to_string(result.depth);
}

void printWriteError(std::ostream& err, const std::string& error) {
    err << ProgramName << ": write error on standard output: " << error << '\n';
}

// The front end's request for one input of the command, from `input` to `output`.
ConversionRequest requestFor(const Arguments& arguments, const std::string& input,
                             const std::string& output, FileThreads threads,
                             const Notifier& notifier) {
    ConversionRequest request;
    request.operation = arguments.command == Command::Compress  ? Operation::Compress
                        : arguments.command == Command::Restore ? Operation::Restore
                                                                : Operation::Test;
    request.input = input;
    request.output = output;
    request.depth = {arguments.depthChoice == DepthChoice::Fixed  ? DepthRule::Fixed
                     : arguments.depthChoice == DepthChoice::Auto ? DepthRule::Auto
                                                                  : DepthRule::Best,
                     arguments.depth};
    request.notifier = &notifier;
    request.engine.threads = threads.threads;
    request.engine.sharers = threads.sharers;
    request.engine.checksum = arguments.checksum;
    // --rm implies --verify: the input goes only once its output is known to hold it.
    request.engine.verify = arguments.verify || arguments.removeInputs;
    request.engine.replace = arguments.force;
    request.engine.originalFile = arguments.originalFile;
    request.engine.ignoreCheck = arguments.ignoreCheck;
    return request;
}

// Converts `input` into `output` through the front end: a regular file file to file, an input
// read whole (`inMemory`) from its bytes, to standard output or to the output file. Its report
// goes to `report`, its failure to `err`. True when the output was written.
bool convertThroughFrontEnd(const Arguments& arguments, const std::string& input,
                            const std::string& output, FileThreads threads, bool inMemory,
                            std::ostream& report, std::ostream& err, FileOutcome& outcome) {
    const Notifier notifier{ignoreWarning, nullptr};
    ConversionRequest request = requestFor(arguments, input, output, threads, notifier);
    const bool compressing = arguments.command == Command::Compress;
    std::optional<StandardWriter> writer;
    ByteSink toStandardOutput;
    if (arguments.toStdout) {
        writer.emplace(StandardStream::Output);
        toStandardOutput = [&writer](std::span<const uint8_t> bytes) {
            return writer->write(bytes);
        };
        request.sink = &toStandardOutput;
        request.output.clear();
    }
    std::vector<uint8_t> bytes;
    if (inMemory) {
        request.fromBytes = true;
        // Refused before a byte is read: a pipe read is gone.
        if (const EngineResult refused = checkOutput(request); !refused.ok()) {
            printOperationFailure(err, refused.failure, refused.reason, input, output,
                                  CompressFailedText);
            return false;
        }
        const std::string unread =
            readInputWhole(input, bytes, compressing ? SizeBound(bmpSizeBound) : kvzSizeBound);
        if (!unread.empty()) {
            printFailure(err, input, unread);
            return false;
        }
        request.bytes = bytes;
    }
    const ConversionResult result = convertFile(request);
    const bool flushed = !writer || !result.ok() || writer->flush();
    if (!result.ok() || !flushed) {
        if (writer && (!flushed || result.engine.failure == Failure::WriteFailed)) {
            printWriteError(err, writer->error());
        } else {
            printOperationFailure(err, result.engine.failure, result.engine.reason, input, output,
                                  compressing ? CompressFailedText : RestoreFailedText);
        }
        return false;
    }
    outcome.bytesIn = static_cast<int64_t>(result.engine.inputBytes);
    outcome.bytesOut = static_cast<int64_t>(result.engine.outputBytes);
    // The reports name standard output as the tool's arguments do. Standard output carrying the
    // data, a file's line on standard error would only be noise: it is said there with -v alone.
    const std::string shown = arguments.toStdout ? StandardStreamName : output;
    if (arguments.verbose) {
        report << (compressing
                       ? compressReport(input.c_str(), shown.c_str(),
                                        result.engine.compressionRatio,
                                        result.engine.lowBitReduction)
                       : restoreReport(input.c_str(), shown.c_str(), result.engine.restoreRatio))
               << '\n';
        if (compressing && arguments.depthChoice != DepthChoice::Fixed) {
            report << " Depth chosen: " << result.engine.depth << '\n';
        }
    } else if (!arguments.quiet && !arguments.toStdout) {
        report << reportLine(input, shown, result.engine, compressing) << '\n';
    }
    return true;
}

// Whether the file restored at `bmpPath` holds, byte for byte, what `kvzPath` restores to in
// memory with the same options (the original file, or the standard form with --strip), read back
// from the disk. Both reads are bounded by what the compressed file's header allows.
bool restoredBitmapMatches(const std::string& kvzPath, const std::string& bmpPath,
                           FileThreads threads, const Arguments& arguments) {
    std::vector<uint8_t> expected;
    const ByteSink keep = [&](std::span<const uint8_t> bytes) {
        expected.insert(expected.end(), bytes.begin(), bytes.end());
        return true;
    };
    const Notifier notifier{ignoreWarning, nullptr};
    ConversionRequest request = requestFor(arguments, kvzPath, {}, threads, notifier);
    request.sink = &keep;
    if (!convertFile(request).ok()) {
        return false;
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
                  const std::optional<FileTimes>& times, FileThreads threads, std::ostream& err) {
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

std::string readBitmapWhole(const std::string& input, std::vector<uint8_t>& bytes) {
    return readInputWhole(input, bytes, bmpSizeBound);
}

bool readsWhole(const std::string& input) {
    return input == StandardStreamName || isSpecialFile(input.c_str());
}

FileOutcome convertOne(const Arguments& arguments, const std::string& input, FileThreads threads) {
    std::ostringstream out;
    std::ostringstream err;
    FileOutcome outcome;
    const std::string output = outputFor(arguments, input);
    const bool inMemory = convertsInMemory(arguments, input);
    // Taken before the input is read, which may change its access time.
    const std::optional<FileTimes> times = inMemory ? std::nullopt : readFileTimes(input.c_str());
    // With standard output carrying the data, the report goes to standard error.
    std::ostream& report = arguments.toStdout ? static_cast<std::ostream&>(err) : out;
    outcome.failed =
        !convertThroughFrontEnd(arguments, input, output, threads, inMemory, report, err, outcome);
    if (!outcome.failed && !inMemory) {
        outcome.failed = !finishOutput(arguments, input, output, times, threads, err);
    }
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

FileOutcome testOne(const Arguments& arguments, const std::string& path, FileThreads threads) {
    FileOutcome outcome;
    std::ostringstream err;
    std::vector<uint8_t> bytes;
    const std::string unread = readKvzWhole(path, bytes);
    if (!unread.empty()) {
        printFailure(err, path, unread);
    } else {
        const Notifier notifier{ignoreWarning, nullptr};
        ConversionRequest request = requestFor(arguments, path, {}, threads, notifier);
        request.operation = Operation::Test;
        request.fromBytes = true;
        request.bytes = bytes;
        const ConversionResult result = convertFile(request);
        if (result.ok()) {
            if (!arguments.quiet) {
                outcome.out = path + ": OK\n";
            }
            outcome.bytesIn = static_cast<int64_t>(bytes.size());
            return outcome;
        }
        printOperationFailure(err, result.engine.failure, result.engine.reason, path, path,
                              "damaged");
    }
    outcome.err = err.str();
    outcome.failed = true;
    return outcome;
}

} // namespace talvex::cli

// What each command of the `talvex` tool does with its files, and the messages it prints.
#include "commands.h"

#include "arguments.h"
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/pictures.h"
#include "engine/engine.h"
#include "file_times.h"
#include "folders.h"
#include "frontend/frontend.h"
#include "parallel/parallel.h"
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>
#include <vector>

namespace talvex::cli {

namespace {

void printFailure(std::ostream& err, const std::string& path, std::string_view text) {
    err << ProgramName << ": " << path << ": " << text << '\n';
}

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

// One input's conversion or test: what it prints to each stream and whether it failed. Each
// file's text is gathered apart, so that files handled at the same time never interleave their
// lines.
struct FileOutcome {
    std::string out;
    std::string err;
    bool failed = false;
    int64_t bytesIn = 0;  // when done: the input's size
    int64_t bytesOut = 0; // and the output's
};

// Where one input's result goes: --output, or the name proposed from the input's.
std::string outputFor(const Arguments& arguments, const std::string& input) {
    if (arguments.toStdout) {
        return StandardStreamName;
    }
    const bool compressing = arguments.command == Command::Compress;
    return !arguments.output.empty()
               ? arguments.output
               : defaultOutputName(input, compressing ? FileKind::Bitmap : FileKind::Compressed);
}

// An output's path as one file has it, whatever the spelling: absolute, with "." and ".." and
// symbolic links resolved as far as the path exists (in any letter case on Windows, whose file
// names are not told apart by case).
std::string outputKey(const std::string& output) {
    std::error_code error;
    std::string key =
        std::filesystem::weakly_canonical(std::filesystem::absolute(output, error), error).string();
    if (error) {
        key = output;
    }
#ifdef _WIN32
    for (char& c : key) {
        c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
#endif
    return key;
}

inline constexpr size_t NoEarlier = static_cast<size_t>(-1);

// For each input, the first earlier input of the batch that writes the same output (the same
// file given twice, "a.bmp" and "a.BMP", a path through a link), or NoEarlier. Converted at the
// same time, both would pass the "already exists" check and the later one would silently replace
// the other; one at a time, the second is refused or replaces it knowingly, as --force says.
std::vector<size_t> earlierWithTheSameOutput(const Arguments& arguments,
                                             const std::vector<Input>& inputs) {
    std::vector<size_t> earlier(inputs.size(), NoEarlier);
    if (arguments.command == Command::Test) {
        return earlier; // writes nothing
    }
    std::map<std::string, size_t> firstByOutput;
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i].problem.empty()) {
            const auto [first, inserted] =
                firstByOutput.emplace(outputKey(outputFor(arguments, inputs[i].path)), i);
            if (!inserted) {
                earlier[i] = first->second;
            }
        }
    }
    return earlier;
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

std::string readKvzWhole(const std::string& input, std::vector<uint8_t>& bytes) {
    return readInputWhole(input, bytes, kvzSizeBound);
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

// Compressed data or a bitmap is not for a terminal: refused before anything is read.
bool refusesTerminal(const Arguments& arguments, std::ostream& err) {
    if (!arguments.toStdout || !StandardWriter(StandardStream::Output).isTerminal()) {
        return false;
    }
    err << ProgramName << ": refusing to write "
        << (arguments.command == Command::Compress ? "compressed data" : "a bitmap")
        << " to a terminal; use -o FILE or redirect\n";
    return true;
}

// ---------------------------------------------------------------------------------------------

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

FileOutcome convertOne(const Arguments& arguments, const std::string& input, int threads) {
    if (convertsInMemory(arguments, input)) {
        return convertWhole(arguments, input, threads);
    }
    const bool compressing = arguments.command == Command::Compress;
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

    if (compressing) {
        double ratio = 0.0;
        double reduction = 0.0;
        int32_t depth = arguments.depth;
        bool done = false;
        switch (arguments.depthChoice) {
        case DepthChoice::Fixed:
            done = compressFile(input.c_str(), output.c_str(), ratio, depth, reduction, options);
            break;
        case DepthChoice::Auto:
            done = compressFileAutoDepth(input.c_str(), output.c_str(), ratio, depth, reduction,
                                         options);
            break;
        case DepthChoice::Best:
            done = compressFileBestDepth(input.c_str(), output.c_str(), ratio, depth, reduction,
                                         options);
            break;
        }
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
        outcome.failed = !done;
    } else {
        const bool done = restoreFile(input.c_str(), output.c_str(), options);
        if (!done) {
            printOperationFailure(err, failure, reason, input, output, RestoreFailedText);
        } else if (!arguments.quiet) {
            const double ratio = restoreRatio(input.c_str(), output.c_str());
            out << restoreReport(input.c_str(), output.c_str(), ratio) << '\n';
        }
        outcome.failed = !done;
    }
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

// `talvex test` on one file: read whole, decoded in memory with its check (the original file's
// hash included), nothing written.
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

// One file's work, with a lack of memory on the way reported as that file's failure.
FileOutcome handleOrReport(const Arguments& arguments, const std::string& input, int threads) {
    try {
        return arguments.command == Command::Test ? testOne(arguments, input, threads)
                                                  : convertOne(arguments, input, threads);
    } catch (const std::bad_alloc&) {
        FileOutcome failed;
        failed.err = std::string(ProgramName) + ": " + input + ": out of memory\n";
        failed.failed = true;
        return failed;
    }
}

// One input of the batch: refused for what the batch knows of it, or handed to its command.
// With --rm, an input whose output an earlier input writes too is refused: the later one would
// replace the file that the earlier one's removal relies on.
FileOutcome handleInput(const Arguments& arguments, const std::vector<Input>& inputs,
                        const std::vector<size_t>& earlier, size_t index, int threads) {
    const Input& input = inputs[index];
    std::ostringstream err;
    if (!input.problem.empty()) {
        printFailure(err, input.path, input.problem);
    } else if (arguments.removeInputs && earlier[index] != NoEarlier) {
        printFailure(err, input.path,
                     "has the same output as " + inputs[earlier[index]].path + "; left as it is");
    } else {
        return handleOrReport(arguments, input.path, threads);
    }
    FileOutcome refused;
    refused.err = err.str();
    refused.failed = true;
    return refused;
}

// The files' outcomes as they come in, in any order, printed in the order of the inputs: each as
// soon as it and every one before it are in, by the task that brought in the last of them, with
// the progress line out of the way. Counts what the batch did for its summary.
class InOrderPrinter {
public:
    // `outToo`: `out` goes to the progress line's terminal too.
    InOrderPrinter(size_t files, std::ostream& out, std::ostream& err, ProgressLine& progress,
                   bool outToo)
        : outcomes_(files), out_(out), err_(err), progress_(progress), outToo_(outToo) {
        totals_.files = files;
    }

    void add(size_t file, FileOutcome outcome) {
        const std::lock_guard lock(mutex_);
        outcomes_[file] = std::move(outcome);
        for (; next_ < outcomes_.size() && outcomes_[next_].has_value(); ++next_) {
            const FileOutcome& next = *outcomes_[next_];
            if (!next.err.empty() || (outToo_ && !next.out.empty())) {
                progress_.above([&] {
                    out_ << next.out << std::flush;
                    err_ << next.err << std::flush;
                });
            } else {
                out_ << next.out << std::flush;
            }
            if (next.failed) {
                ++totals_.failed;
            } else {
                ++totals_.done;
                totals_.bytesIn += next.bytesIn;
                totals_.bytesOut += next.bytesOut;
            }
            outcomes_[next_].reset();
        }
    }
    // Once every file is in.
    const BatchTotals& totals() const { return totals_; }

private:
    std::mutex mutex_;
    std::vector<std::optional<FileOutcome>> outcomes_;
    size_t next_ = 0;
    BatchTotals totals_;
    std::ostream& out_;
    std::ostream& err_;
    ProgressLine& progress_;
    const bool outToo_;
};

// The files each kind of command looks for in a folder.
const char* extensionFor(Command command) {
    return command == Command::Compress ? ".bmp" : ".kvz";
}

// The files converted at the same time and the threads of each: together they never run more
// threads than the machine has cores, since pools beyond the cores only cost (30 photographs of
// 0.39 MP at -j 30 -T 1024 took 25 s, at -j 15 0.15 s, on 15 cores). Jobs beyond the files or the
// cores count as those; -T is taken up to one job's share of the cores; without -T, the cores
// are shared out among the jobs.
size_t jobCount(const Arguments& arguments, size_t files) {
    const auto asked = static_cast<size_t>(std::max(arguments.jobs, 1));
    return std::max<size_t>(1, std::min({asked, files, static_cast<size_t>(machineCores())}));
}

int threadsPerFile(const Arguments& arguments, size_t jobs) {
    const int share = std::max(1, machineCores() / static_cast<int>(std::max<size_t>(jobs, 1)));
    if (arguments.threads > 0) {
        return std::min(arguments.threads, share);
    }
    // A file converted alone gets the engine's default, which knows the picture's size.
    return jobs <= 1 ? 0 : threadCount(0, static_cast<int>(jobs));
}

// Compresses, restores or tests every input (every file of a folder, with --recursive), `jobs`
// files at a time on the task pool, the calling thread one of them; one failure does not stop
// the others. Each file's report and messages are printed as soon as it and every file before it
// are done, so the output reads in the order of the inputs. On a terminal a progress line shows
// how far the batch has got; a batch of several files ends with a summary line.
int handleAll(const Arguments& arguments, std::ostream& out, std::ostream& err,
              const Terminal& errTerminal) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Input> inputs =
        listInputs(arguments.inputs, arguments.recursive, extensionFor(arguments.command));
    if ((!arguments.output.empty() || arguments.toStdout) &&
        (inputs.size() != 1 || inputs[0].path != arguments.inputs[0])) {
        err << ProgramName << ": "
            << (arguments.command == Command::Compress ? "compress" : "restore")
            << (arguments.toStdout ? ": --stdout" : ": --output")
            << " needs exactly one input file, not a folder\n"
            << "try '" << ProgramName << " --help'\n";
        return ExitUsage;
    }
    const std::vector<size_t> earlier = earlierWithTheSameOutput(arguments, inputs);
    const bool collide =
        std::any_of(earlier.begin(), earlier.end(), [](size_t e) { return e != NoEarlier; });
    const size_t jobs = collide ? 1 : jobCount(arguments, inputs.size());
    const int threads = threadsPerFile(arguments, jobs);
    BatchTotals totals;
    {
        ProgressLine progress(err, errTerminal.isTerminal && !arguments.quiet, errTerminal.columns,
                              inputs.size());
        InOrderPrinter printer(inputs.size(), out, err, progress, errTerminal.outToo);
        std::vector<std::function<bool()>> tasks;
        tasks.reserve(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            tasks.emplace_back([&, i] {
                progress.started(i, inputs[i].path);
                FileOutcome outcome = handleInput(arguments, inputs, earlier, i, threads);
                progress.finished(outcome.bytesIn);
                printer.add(i, std::move(outcome));
                return true;
            });
        }
        runTasks(tasks, static_cast<int>(std::max<size_t>(jobs, 1)));
        totals = printer.totals();
    }
    if (inputs.size() > 1 && !arguments.quiet) {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        err << summaryLine(arguments.command, totals, seconds.count()) << '\n' << std::flush;
    }
    return totals.failed > 0 ? ExitFailure : ExitSuccess;
}

int compare(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const PixelComparisonResult result =
        comparePixelData(arguments.inputs[0].c_str(), arguments.inputs[1].c_str());
    if (result.comparison == PixelComparison::Unreadable) {
        printFailure(err, arguments.inputs[static_cast<size_t>(result.unreadableFile)],
                     result.reason.empty() ? WrongFileFormatText : result.reason);
        return ExitUsage;
    }
    const bool identical = result.comparison == PixelComparison::Identical;
    out << (identical ? PixelsIdenticalReport : PixelsDifferentReport) << '\n';
    return identical ? ExitSuccess : ExitFailure;
}

// What `info` says of the file's integrity trailer.
const char* checkWord(Check check) {
    switch (check) {
    case Check::Holds:
        return "holds";
    case Check::Fails:
        return "fails";
    case Check::Absent:
        break;
    }
    return "none";
}

// `info` on a file whose header fails its checks: none of its fields means anything.
int refuseNotKvz(const KvzInfo& kvz, const std::string& path, std::ostream& err) {
    printFailure(err, path, "not a .kvz file (" + kvz.problem + ")");
    return ExitFailure;
}

int info(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const std::string& path = arguments.inputs[0];
    std::vector<uint8_t> bytes;
    const std::string unread = readKvzWhole(path, bytes);
    if (!unread.empty()) {
        printFailure(err, path, unread);
        return ExitFailure;
    }
    KvzInfo kvz;
    inspectKvz(bytes, kvz);
    if (!kvz.headerValid) {
        return refuseNotKvz(kvz, path, err);
    }
    static constexpr const char* RecordNames[] = {"R plane", "G-R plane", "B-R plane", "rank plane",
                                                  "code list"};
    out << "depth: " << kvz.depth << '\n';
    out << "width: " << kvz.width << '\n';
    out << "height: " << kvz.height << '\n';
    for (size_t r = 0; r < kvz.records.size() && r < std::size(RecordNames); ++r) {
        const KvzRecordInfo& record = kvz.records[r];
        out << "record " << r + 1 << " (" << RecordNames[r] << "): offset " << record.offset << ", "
            << record.storedBytes << " bytes, " << record.count << " values";
        if (kvz.problem.empty() || record.decodes) {
            out << '\n';
        } else {
            out << ", not decoded\n";
        }
    }
    out << "check: " << checkWord(kvz.check) << '\n';
    if (kvz.keepsOriginal) {
        out << "original file: " << kvz.originalBytes << " bytes, header " << kvz.headerBytes
            << " bytes (info header " << kvz.infoHeaderBytes << " bytes"
            << (kvz.topDown ? ", top-down" : ", bottom-up") << "), resolution "
            << kvz.pixelsPerMetreX << " x " << kvz.pixelsPerMetreY << " pixels per metre, profile "
            << kvz.profileBytes << " bytes, padding " << kvz.paddingBytes << " bytes kept, "
            << kvz.trailingBytes << " bytes after the pixels\n";
        out << "restores: the original file\n";
    } else {
        out << "restores: the pixels only (standard 54-byte bitmap)\n";
    }
    if (kvz.consistent) {
        out << "consistent: yes\n";
        return ExitSuccess;
    }
    out << "consistent: no (" << kvz.problem << ")\n";
    return ExitFailure;
}

} // namespace

int runCli(std::span<const std::string> words, std::ostream& out, std::ostream& err,
           const Terminal& errTerminal) {
    const ParseResult parsed = parseArguments(words);
    if (!parsed.ok) {
        err << ProgramName << ": " << parsed.error << '\n'
            << "try '" << ProgramName << " --help'\n";
        return ExitUsage;
    }
    const Arguments& arguments = parsed.arguments;
    switch (arguments.command) {
    case Command::Help:
        out << helpText();
        return ExitSuccess;
    case Command::Version:
        out << VersionText << '\n';
        return ExitSuccess;
    case Command::Compress:
    case Command::Restore:
        if (refusesTerminal(arguments, err)) {
            return ExitFailure;
        }
        return handleAll(arguments, out, err, errTerminal);
    case Command::Test:
        return handleAll(arguments, out, err, errTerminal);
    case Command::Compare:
        return compare(arguments, out, err);
    case Command::Info:
        return info(arguments, out, err);
    }
    return ExitUsage;
}

} // namespace talvex::cli

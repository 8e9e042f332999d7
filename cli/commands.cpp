// What each command of the `talvex` tool does with its files, and the messages it prints.
#include "commands.h"

#include "arguments.h"
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/pictures.h"
#include "engine/engine.h"
#include "frontend/frontend.h"
#include "parallel/parallel.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <ostream>
#include <set>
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
};

// Where one input's result goes: --output, or the name proposed from the input's.
std::string outputFor(const Arguments& arguments, const std::string& input) {
    const bool compressing = arguments.command == Command::Compress;
    return !arguments.output.empty()
               ? arguments.output
               : defaultOutputName(input, compressing ? FileKind::Bitmap : FileKind::Compressed);
}

// True when two inputs of the batch would write the same output (the same file given twice,
// or "a.bmp" and "a.BMP"). Converted at the same time, both would pass the "already exists"
// check and the later one would silently replace the other; one at a time, the second is
// refused or replaces it knowingly, as --force says.
bool outputsCollide(const Arguments& arguments) {
    if (arguments.command == Command::Test) {
        return false; // writes nothing
    }
    std::set<std::string> outputs;
    for (const std::string& input : arguments.inputs) {
        if (!outputs.insert(outputFor(arguments, input)).second) {
            return true;
        }
    }
    return false;
}

constexpr const char* SameFileText = "the output is the input file";
constexpr const char* ChecksumMismatchText = "damaged (checksum mismatch)";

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
    default:
        printFailure(err, reason.aboutOutput ? output : input,
                     reason.text.empty() ? fallback : reason.text);
        return;
    }
}

// Why a file read whole cannot be: the system's reason when it cannot be opened.
std::string unreadableText(const std::string& path) {
    const FileError error = inputFileError(path.c_str());
    return error == FileError::None ? "cannot be read" : fileErrorText(error);
}

FileOutcome convertOne(const Arguments& arguments, const std::string& input, int threads) {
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
        return refuse(output, "already exists; use --force to overwrite");
    }
    const Notifier notifier{ignoreWarning, nullptr};
    Failure failure = Failure::None;
    FailureReason reason;
    FrontEndOptions options;
    options.notifier = &notifier;
    options.threads = threads;
    options.checksum = arguments.checksum;
    options.verify = arguments.verify;
    options.failure = &failure;
    options.reason = &reason;

    if (compressing) {
        double ratio = 0.0;
        double reduction = 0.0;
        int32_t depth = arguments.depth;
        const bool done =
            arguments.autoDepth
                ? compressFileBestDepth(input.c_str(), output.c_str(), ratio, depth, reduction,
                                        options)
                : compressFile(input.c_str(), output.c_str(), ratio, depth, reduction, options);
        if (done) {
            if (!arguments.quiet) {
                out << compressReport(input.c_str(), output.c_str(), ratio, reduction) << '\n';
                if (arguments.autoDepth) {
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
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

// `talvex test` on one file: read whole, decoded in memory with its check, nothing written.
FileOutcome testOne(const Arguments& arguments, const std::string& path, int threads) {
    FileOutcome outcome;
    std::ostringstream err;
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path.c_str(), bytes, std::numeric_limits<int64_t>::max())) {
        printFailure(err, path, unreadableText(path));
    } else {
        Raster raster;
        Check check = Check::Absent;
        if (restoreRaster(bytes, raster, threads, &check)) {
            if (!arguments.quiet) {
                outcome.out = path + ": OK\n";
            }
            return outcome;
        }
        raster = {};
        if (check == Check::Fails) {
            printFailure(err, path, ChecksumMismatchText);
        } else {
            // The restore says only that it failed; the inspection says where.
            KvzInfo info;
            inspectKvz(bytes, info);
            if (!info.problem.empty()) {
                printFailure(err, path, "damaged (" + info.problem + ")");
            } else {
                // Sound after all: the first decode found no room for the picture.
                printFailure(err, path, "out of memory");
            }
        }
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

// The files' outcomes as they come in, in any order, printed in the order of the inputs: each as
// soon as it and every one before it are in, by the task that brought in the last of them.
class InOrderPrinter {
public:
    InOrderPrinter(size_t files, std::ostream& out, std::ostream& err)
        : outcomes_(files), out_(out), err_(err) {}

    void add(size_t file, FileOutcome outcome) {
        const std::lock_guard lock(mutex_);
        outcomes_[file] = std::move(outcome);
        for (; next_ < outcomes_.size() && outcomes_[next_].has_value(); ++next_) {
            out_ << outcomes_[next_]->out << std::flush;
            err_ << outcomes_[next_]->err << std::flush;
            anyFailed_ |= outcomes_[next_]->failed;
            outcomes_[next_].reset();
        }
    }
    // Once every file is in.
    bool anyFailed() const { return anyFailed_; }

private:
    std::mutex mutex_;
    std::vector<std::optional<FileOutcome>> outcomes_;
    size_t next_ = 0;
    bool anyFailed_ = false;
    std::ostream& out_;
    std::ostream& err_;
};

// Compresses, restores or tests every input, `jobs` files at a time on the task pool, the
// calling thread one of them; one failure does not stop the others. Each file's report and
// messages are printed as soon as it and every file before it are done, so the output reads in
// the order of the inputs.
int handleAll(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const std::vector<std::string>& inputs = arguments.inputs;
    const size_t jobs =
        outputsCollide(arguments)
            ? 1
            : std::min<size_t>(static_cast<size_t>(std::max(arguments.jobs, 1)), inputs.size());
    // With several files at a time and no thread count given, the cores are shared out.
    const int threads = threadCount(arguments.threads, static_cast<int>(jobs));
    InOrderPrinter printer(inputs.size(), out, err);
    std::vector<std::function<bool()>> tasks;
    tasks.reserve(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        tasks.emplace_back([&, i] {
            printer.add(i, handleOrReport(arguments, inputs[i], threads));
            return true;
        });
    }
    runTasks(tasks, static_cast<int>(jobs));
    return printer.anyFailed() ? ExitFailure : ExitSuccess;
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

int info(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const std::string& path = arguments.inputs[0];
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path.c_str(), bytes, std::numeric_limits<int64_t>::max())) {
        printFailure(err, path, unreadableText(path));
        return ExitFailure;
    }
    KvzInfo kvz;
    inspectKvz(bytes, kvz);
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
    if (kvz.consistent) {
        out << "consistent: yes\n";
        return ExitSuccess;
    }
    out << "consistent: no (" << kvz.problem << ")\n";
    return ExitFailure;
}

} // namespace

int runCli(std::span<const std::string> words, std::ostream& out, std::ostream& err) {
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
    case Command::Test:
        return handleAll(arguments, out, err);
    case Command::Compare:
        return compare(arguments, out, err);
    case Command::Info:
        return info(arguments, out, err);
    }
    return ExitUsage;
}

} // namespace talvex::cli

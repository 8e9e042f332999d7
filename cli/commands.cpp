// What each command of the `talvex` tool does with its files, and the messages it prints.
#include "commands.h"

#include "arguments.h"
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/pictures.h"
#include "conversion.h"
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

// A batch: the inputs listed, the outputs that would clash found, the files run as tasks of one
// pool with the threads shared out, their texts printed in order, and the summary.
#include "batch.h"

#include "conversion.h"
#include "folders.h"
#include "parallel/parallel.h"
#include "progress.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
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

// One file's work, with a lack of memory on the way reported as that file's failure.
FileOutcome handleOrReport(const Arguments& arguments, const std::string& input,
                           FileThreads threads) {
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
                        const std::vector<size_t>& earlier, size_t index, FileThreads threads) {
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

FileThreads threadsPerFile(const Arguments& arguments, size_t jobs) {
    const int sharers = static_cast<int>(std::max<size_t>(jobs, 1));
    const int share = std::max(1, machineCores() / sharers);
    // Without -T the engine decides (threadCount, which knows the picture's size), for a file
    // that shares the machine with the others converted at the same time.
    return {arguments.threads > 0 ? std::min(arguments.threads, share) : 0, sharers};
}

// --output and --stdout name the output of one file: a folder given for it is a usage error,
// told before anything is converted. True when refused.
bool refusesFolderForOneOutput(const Arguments& arguments, const std::vector<Input>& inputs,
                               std::ostream& err) {
    if ((arguments.output.empty() && !arguments.toStdout) ||
        (inputs.size() == 1 && inputs[0].path == arguments.inputs[0])) {
        return false;
    }
    err << ProgramName << ": " << (arguments.command == Command::Compress ? "compress" : "restore")
        << (arguments.toStdout ? ": --stdout" : ": --output")
        << " needs exactly one input file, not a folder\n"
        << "try '" << ProgramName << " --help'\n";
    return true;
}

// Runs every input as a task of one pool, `jobs` at a time with `threads` each, with the
// progress line shown while they run and each file's text printed in order. What they did.
BatchTotals runFiles(const Arguments& arguments, const std::vector<Input>& inputs,
                     const std::vector<size_t>& earlier, size_t jobs, FileThreads threads,
                     std::ostream& out, std::ostream& err, const Terminal& errTerminal) {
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
    return printer.totals();
}

} // namespace

int runBatch(const Arguments& arguments, std::ostream& out, std::ostream& err,
             const Terminal& errTerminal) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<Input> inputs =
        listInputs(arguments.inputs, arguments.recursive, extensionFor(arguments.command));
    if (refusesFolderForOneOutput(arguments, inputs, err)) {
        return ExitUsage;
    }
    // Inputs that write the same output are converted one at a time.
    const std::vector<size_t> earlier = earlierWithTheSameOutput(arguments, inputs);
    const bool collide =
        std::any_of(earlier.begin(), earlier.end(), [](size_t e) { return e != NoEarlier; });
    const size_t jobs = collide ? 1 : jobCount(arguments, inputs.size());
    const BatchTotals totals = runFiles(arguments, inputs, earlier, jobs,
                                        threadsPerFile(arguments, jobs), out, err, errTerminal);
    if (inputs.size() > 1 && !arguments.quiet) {
        const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
        err << summaryLine(arguments.command, totals, seconds.count()) << '\n' << std::flush;
    }
    return totals.failed > 0 ? ExitFailure : ExitSuccess;
}

} // namespace talvex::cli

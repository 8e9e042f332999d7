// What each command of the `talvex` tool does with its files, and the messages it prints.
#include "commands.h"

#include "arguments.h"
#include "bitmap/bitmap.h"
#include "common/common.h"
#include "engine/engine.h"

#include <cstring>
#include <limits>
#include <ostream>

namespace talvex::cli {

namespace {

void printFailure(std::ostream& err, const std::string& path, std::string_view text) {
    err << ProgramName << ": " << path << ": " << text << '\n';
}

// The engine's warnings, printed with the file they concern: the input for a bitmap that cannot
// be read, the output for anything else.
struct WarningTarget {
    std::ostream* err;
    const std::string* input;
    const std::string* output;
};

void showWarning(void* context, const char* text) {
    const auto* target = static_cast<const WarningTarget*>(context);
    const bool aboutInput = std::strcmp(text, WrongFileFormatText) == 0;
    printFailure(*target->err, aboutInput ? *target->input : *target->output, text);
}

bool exists(const std::string& path) {
    return fileSize(path.c_str()) >= 0;
}

// The input with its last three characters replaced, as the Compress/Restore dialog proposes
// it; a name that ends in neither "bmp" nor "kvz" (or in the other command's) gets the new
// extension appended instead, so the input is never proposed as its own output.
std::string defaultOutputName(const std::string& input, FileKind wanted) {
    if (fileKindByName(input) == wanted) {
        return proposeOutputName(input);
    }
    return input + (wanted == FileKind::Bitmap ? ".kvz" : ".bmp");
}

// Compresses or restores every input; one failure does not stop the others.
int convertAll(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const bool compressing = arguments.command == Command::Compress;
    bool anyFailed = false;
    for (const std::string& input : arguments.inputs) {
        const std::string output =
            !arguments.output.empty()
                ? arguments.output
                : defaultOutputName(input, compressing ? FileKind::Bitmap : FileKind::Compressed);
        if (!arguments.force && exists(output)) {
            printFailure(err, output, "already exists; use --force to overwrite");
            anyFailed = true;
            continue;
        }
        WarningTarget target{&err, &input, &output};
        const Notifier notifier{showWarning, &target};
        EngineOptions options;
        options.notifier = &notifier;

        if (compressing) {
            double ratio = 0.0;
            double reduction = 0.0;
            if (!compressImage(input.c_str(), output.c_str(), ratio, arguments.depth, reduction,
                               options)) {
                printFailure(err, input, "Error data compression");
                anyFailed = true;
                continue;
            }
            if (!arguments.quiet) {
                out << compressReport(input.c_str(), output.c_str(), ratio, reduction) << '\n';
            }
        } else {
            if (!restoreImage(input.c_str(), output.c_str(), options)) {
                printFailure(err, input, "Error data decompression");
                anyFailed = true;
                continue;
            }
            if (!arguments.quiet) {
                const double ratio = restoreRatio(input.c_str(), output.c_str());
                out << restoreReport(input.c_str(), output.c_str(), ratio) << '\n';
            }
        }
    }
    return anyFailed ? ExitFailure : ExitSuccess;
}

int compare(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    Raster pictures[2];
    for (int i = 0; i < 2; ++i) {
        if (!readBmp(arguments.inputs[i].c_str(), pictures[i])) {
            printFailure(err, arguments.inputs[i], WrongFileFormatText);
            return ExitUsage;
        }
    }
    const bool identical = pictures[0].width == pictures[1].width &&
                           pictures[0].height == pictures[1].height &&
                           pictures[0].bytes == pictures[1].bytes;
    out << (identical ? PixelsIdenticalReport : PixelsDifferentReport) << '\n';
    return identical ? ExitSuccess : ExitFailure;
}

int info(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const std::string& path = arguments.inputs[0];
    std::vector<uint8_t> bytes;
    if (!readWholeFile(path.c_str(), bytes, std::numeric_limits<int64_t>::max())) {
        printFailure(err, path, "cannot be read");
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
        return convertAll(arguments, out, err);
    case Command::Compare:
        return compare(arguments, out, err);
    case Command::Info:
        return info(arguments, out, err);
    }
    return ExitUsage;
}

} // namespace talvex::cli

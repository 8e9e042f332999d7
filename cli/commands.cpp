// The commands of the `talvex` tool: the command line read, and each command handed its work.
// compress, restore and test run their files as a batch; compare and info are told here.
#include "commands.h"

#include "arguments.h"
#include "batch.h"
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "conversion.h"
#include "engine/engine.h"
#include "frontend/frontend.h"

#include <cstdint>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace talvex::cli {

namespace {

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
        return runBatch(arguments, out, err, errTerminal);
    case Command::Test:
        return runBatch(arguments, out, err, errTerminal);
    case Command::Compare:
        return compare(arguments, out, err);
    case Command::Info:
        return info(arguments, out, err);
    }
    return ExitUsage;
}

} // namespace talvex::cli

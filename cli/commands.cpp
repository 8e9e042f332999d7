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

#include <algorithm>
#include <cstdint>
#include <cstring>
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

// An input "-" is not read from a terminal: nobody types a bitmap. Refused before anything is
// read, as gzip does.
bool refusesTerminalInput(const Arguments& arguments, const Terminal& terminal, std::ostream& err) {
    const auto& inputs = arguments.inputs;
    if (!terminal.inputIsTerminal ||
        std::find(inputs.begin(), inputs.end(), StandardStreamName) == inputs.end()) {
        return false;
    }
    const bool bitmap =
        arguments.command == Command::Compress || arguments.command == Command::Compare;
    err << ProgramName << ": refusing to read " << (bitmap ? "a bitmap" : "compressed data")
        << " from a terminal; name a FILE or redirect\n";
    return true;
}

// The picture of a bitmap read whole, as comparePixelData reads a file: of any size, 0 rows or
// columns included, its bytes checked against its headers before anything is allocated.
bool pictureFromBytes(std::span<const uint8_t> file, Raster& raster, std::string& reason) {
    int32_t width = 0;
    int32_t height = 0;
    readBmpSizeFromBytes(file, width, height);
    // readBmpSizeFromBytes never gives a height of -2^31, so its magnitude is an int32 value.
    const int32_t rows = height < 0 ? -height : height;
    const uint64_t stride = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3};
    if (stride * static_cast<uint64_t>(rows) > file.size()) {
        // Nothing is allocated for it: the reader, given no room, names the file's own fault.
        Raster none;
        if (readBmpPixelsFromBytes(file, none, width, rows, &reason) || reason.empty()) {
            reason = "the file is shorter than its header says";
        }
        return false;
    }
    if (!allocateRaster(raster, width, rows)) {
        reason = BmpOutOfMemoryReason;
        return false;
    }
    return readBmpPixelsFromBytes(file, raster, width, rows, &reason);
}

// How the two bitmaps compare when one of them is read whole (standard input, a pipe, a FIFO):
// each read once, to its end or as far as its header allows, the other too, then compared.
PixelComparisonResult compareInMemory(const std::string& first, const std::string& second) {
    Raster pictures[2];
    const std::string* paths[] = {&first, &second};
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> bytes;
        std::string reason = readBitmapWhole(*paths[i], bytes);
        if (reason.empty() && !pictureFromBytes(bytes, pictures[i], reason) && reason.empty()) {
            reason = WrongFileFormatText;
        }
        if (!reason.empty()) {
            return {PixelComparison::Unreadable, i, reason};
        }
    }
    const Raster& a = pictures[0];
    const Raster& b = pictures[1];
    const bool identical =
        a.width == b.width && a.height == b.height && a.bytes.size() == b.bytes.size() &&
        (a.bytes.size() == 0 || std::memcmp(a.bytes.data(), b.bytes.data(), a.bytes.size()) == 0);
    return {identical ? PixelComparison::Identical : PixelComparison::Different, -1, {}};
}

int compare(const Arguments& arguments, std::ostream& out, std::ostream& err) {
    const std::string& first = arguments.inputs[0];
    const std::string& second = arguments.inputs[1];
    const PixelComparisonResult result = readsWhole(first) || readsWhole(second)
                                             ? compareInMemory(first, second)
                                             : comparePixelData(first.c_str(), second.c_str());
    if (result.comparison == PixelComparison::Unreadable) {
        printFailure(err, arguments.inputs[static_cast<size_t>(result.unreadableFile)],
                     result.reason.empty() ? WrongFileFormatText : result.reason);
        return ExitUsage;
    }
    const bool identical = result.comparison == PixelComparison::Identical;
    if (!arguments.quiet) {
        out << (identical ? PixelsIdenticalReport : PixelsDifferentReport) << '\n';
    }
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
    if (refusesTerminalInput(arguments, errTerminal, err)) {
        return ExitFailure;
    }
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

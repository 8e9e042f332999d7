// The one door for converting a file: the replace policy, the engine's operation on files or on
// bytes, the warnings shown, and the report.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "frontend/frontend.h"

#include <string>
#include <utility>
#include <vector>

namespace talvex {

namespace {

// A depth out of range is refused as a bitmap that cannot be compressed, but it is the caller's
// mistake, not the file's, and is not shown as a wrong file format.
void warnAbout(const ConversionRequest& request, const EngineResult& result) {
    const bool depthValid = request.depth.rule != DepthRule::Fixed ||
                            (request.depth.depth >= MinDepth && request.depth.depth <= MaxDepth);
    if (request.operation == Operation::Compress && result.failure == Failure::UnreadableBitmap &&
        depthValid) {
        notifyWarning(request.notifier, WrongFileFormatText);
    } else if (result.failure == Failure::CannotOpenOutput || result.failure == Failure::SameFile) {
        notifyWarning(request.notifier, CannotOpenOutputText);
    }
}

EngineResult refused(Failure failure, std::string text, bool aboutOutput) {
    EngineResult result;
    result.failure = failure;
    result.reason = FailureReason{std::move(text), aboutOutput};
    return result;
}

// The output file failed: OutputExists when another file took its name, else `failure`.
EngineResult outputFailed(const OutputFile& file, Failure failure) {
    return refused(file.error() == FileError::Exists ? Failure::OutputExists : failure,
                   fileErrorText(file.error()), true);
}

// Whether the conversion writes a file of its own (not a test, nor bytes to a sink).
bool writesFile(const ConversionRequest& request) {
    return request.sink == nullptr && request.operation != Operation::Test;
}

// The engine's operation on bytes in memory, into `sink`.
EngineResult convertBytes(const ConversionRequest& request, const ByteSink* sink) {
    if (request.operation == Operation::Compress) {
        return compress(request.bytes, request.depth, *sink, request.engine);
    }
    return restore(request.bytes, request.operation == Operation::Test ? nullptr : sink,
                   request.engine);
}

// Bytes in memory converted into the file at `output`: it takes the name only once complete.
EngineResult convertBytesToFile(const ConversionRequest& request, const std::string& output) {
    OutputFile file;
    if (!file.open(output.c_str(), nullptr,
                   request.engine.replace ? ExistingTarget::Replace : ExistingTarget::Keep)) {
        return outputFailed(file, Failure::CannotOpenOutput);
    }
    const ByteSink write = [&](std::span<const uint8_t> bytes) { return file.write(bytes); };
    EngineResult result = convertBytes(request, &write);
    if (!result.ok()) {
        if (result.failure == Failure::WriteFailed) {
            result.reason = FailureReason{fileErrorText(file.error()), true};
        }
        return result;
    }
    if (!file.commit()) {
        return outputFailed(file, Failure::WriteFailed);
    }
    return result;
}

EngineResult convertOnce(const ConversionRequest& request, const std::string& output) {
    const bool toFile = writesFile(request);
    if (request.fromBytes) {
        return toFile ? convertBytesToFile(request, output) : convertBytes(request, request.sink);
    }
    if (!toFile) {
        // A file read whole into memory, then converted there: the output has no file to go to.
        std::vector<uint8_t> bytes;
        const bool bitmap = request.operation == Operation::Compress;
        if (const FileError error = readWholeFile(request.input.c_str(), bytes,
                                                  bitmap ? SizeBound(bmpSizeBound) : kvzSizeBound);
            error != FileError::None) {
            return refused(bitmap ? Failure::UnreadableBitmap : Failure::UnreadableInput,
                           fileErrorText(error), false);
        }
        ConversionRequest inMemory = request;
        inMemory.bytes = bytes;
        inMemory.fromBytes = true;
        return convertBytes(inMemory, request.sink);
    }
    if (request.operation == Operation::Compress) {
        return compressFile(request.input.c_str(), output.c_str(), request.depth, request.engine);
    }
    return restoreFile(request.input.c_str(), output.c_str(), request.engine);
}

} // namespace

EngineResult checkOutput(const ConversionRequest& request) {
    // Before the replace policy, which replace would only get past to be refused: the input is
    // never its own output, however it is spelled.
    const bool toFile = writesFile(request);
    if (toFile && !request.fromBytes && sameFile(request.input.c_str(), request.output.c_str())) {
        return refused(Failure::SameFile, "the output is the input file", false);
    }
    // Anything at the output counts, even what cannot be read (a file without read permission,
    // a dangling symbolic link): only replace may take its name.
    if (toFile && !request.engine.replace && pathExists(request.output.c_str())) {
        return refused(Failure::OutputExists, "already exists", true);
    }
    return EngineResult{};
}

ConversionResult convertFile(const ConversionRequest& request) {
    ConversionResult conversion;
    if (writesFile(request)) {
        conversion.output = request.output;
    }
    conversion.engine = checkOutput(request);
    if (!conversion.engine.ok()) {
        warnAbout(request, conversion.engine);
        return conversion;
    }
    conversion.engine = convertOnce(request, conversion.output);
    const EngineResult& result = conversion.engine;
    if (!result.ok()) {
        warnAbout(request, result);
        return conversion;
    }
    if (request.operation == Operation::Test) {
        return conversion;
    }
    conversion.report =
        request.operation == Operation::Compress
            ? compressReport(request.input.c_str(), conversion.output.c_str(),
                             result.compressionRatio, result.lowBitReduction)
            : restoreReport(request.input.c_str(), conversion.output.c_str(), result.restoreRatio);
    return conversion;
}

} // namespace talvex

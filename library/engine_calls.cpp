// Every call of the library into the engine, and the engine's failures in the library's codes.
#include "library/engine_calls.h"

#include "engine/engine.h"

#include <string>
#include <utility>

namespace talvex::library {

namespace {

EngineOptions engineOptions(const Settings& settings) {
    EngineOptions options;
    options.threads = settings.threads;
    options.checksum = settings.checksum;
    options.verify = settings.verify;
    options.originalFile = settings.keepOriginal;
    return options;
}

DepthChoice depthChoice(int depth) {
    switch (depth) {
    case TALVEX_DEPTH_AUTO:
        return {DepthRule::Auto, 0};
    case TALVEX_DEPTH_BEST:
        return {DepthRule::Best, 0};
    default:
        return {DepthRule::Fixed, depth};
    }
}

talvex_error codeOf(Failure failure, const std::string& reason) {
    switch (failure) {
    case Failure::None:
        return TALVEX_OK;
    case Failure::UnreadableBitmap:
        // The bitmap reader tells a picture it found no room for only by its reason.
        return reason == "out of memory" ? TALVEX_ERROR_OUT_OF_MEMORY : TALVEX_ERROR_NOT_BITMAP;
    case Failure::NotKvz:
        return TALVEX_ERROR_NOT_KVZ;
    case Failure::DamagedFile:
        return TALVEX_ERROR_DAMAGED;
    case Failure::ChecksumMismatch:
        return TALVEX_ERROR_CHECKSUM_MISMATCH;
    case Failure::VerifyFailed:
        return TALVEX_ERROR_VERIFY_FAILED;
    case Failure::OutOfMemory:
        return TALVEX_ERROR_OUT_OF_MEMORY;
    case Failure::WriteFailed:
        // Only the library's own takers refuse bytes, and only for want of memory.
        return TALVEX_ERROR_OUT_OF_MEMORY;
    case Failure::CannotOpenOutput:
    case Failure::UnreadableInput:
    case Failure::SameFile:
    case Failure::OutputExists:
        break; // failures of files, which the library never names
    }
    return TALVEX_ERROR_INTERNAL;
}

Outcome outcomeOf(EngineResult result) {
    Outcome outcome;
    outcome.code = codeOf(result.failure, result.reason.text);
    if (!outcome.ok()) {
        outcome.reason = std::move(result.reason.text);
    }
    return outcome;
}

} // namespace

Outcome compressBitmap(std::span<const uint8_t> bmp, const Settings& settings,
                       const BytesTaker& kvz) {
    return outcomeOf(compress(bmp, depthChoice(settings.depth), kvz, engineOptions(settings)));
}

Outcome compressPicture(const Raster& picture, const Settings& settings, const BytesTaker& kvz) {
    return outcomeOf(compress(picture, depthChoice(settings.depth), kvz, engineOptions(settings)));
}

Outcome restorePicture(std::span<const uint8_t> kvz, const Settings& settings, Raster& picture) {
    return outcomeOf(restore(kvz, picture, engineOptions(settings)));
}

Outcome restoreBitmap(std::span<const uint8_t> kvz, const Settings& settings,
                      const BytesTaker& bmp) {
    return outcomeOf(restore(kvz, &bmp, engineOptions(settings)));
}

Outcome verify(std::span<const uint8_t> kvz, const Settings& settings, Facts* facts) {
    // Every check includes the original file's hash, when the file keeps it.
    EngineOptions options = engineOptions(settings);
    options.originalFile = true;
    EngineResult result = restore(kvz, static_cast<const ByteSink*>(nullptr), options);
    if (facts != nullptr && result.ok()) {
        facts->width = result.width;
        facts->height = result.height;
        facts->depth = result.depth;
        facts->hasCheck = result.check == Check::Holds;
        facts->keepsOriginal = result.keepsOriginal;
        // The bitmap a restore of the original gives is that file, byte for byte.
        facts->originalBytes = result.original ? result.outputBytes : 0;
    }
    return outcomeOf(std::move(result));
}

Outcome describe(std::span<const uint8_t> kvz, Facts& facts) {
    EngineResult result = talvex::describe(kvz);
    if (result.ok()) {
        facts.width = result.width;
        facts.height = result.height;
        facts.depth = result.depth;
        facts.hasCheck = result.check == Check::Holds;
        facts.keepsOriginal = result.keepsOriginal;
        facts.originalBytes = result.keepsOriginal ? result.outputBytes : 0;
    }
    return outcomeOf(std::move(result));
}

} // namespace talvex::library

// The operations as the window and the command line run them: the engine's, with the failures
// the user is warned about shown through the notifier, once the engine has returned.
#include "frontend/frontend.h"

namespace talvex {

namespace {

EngineOptions engineOptions(const FrontEndOptions& options, Failure& failure) {
    EngineOptions engine;
    engine.threads = options.threads;
    engine.failure = &failure;
    engine.reason = options.reason;
    engine.checksum = options.checksum;
    engine.verify = options.verify;
    engine.replace = options.replace;
    return engine;
}

// A depth out of range is refused as a bitmap that cannot be compressed, but it is the caller's
// mistake, not the file's, and is not shown as a wrong file format.
void warnAboutCompress(bool depthValid, Failure failure, const FrontEndOptions& options) {
    if (failure == Failure::UnreadableBitmap && depthValid) {
        notifyWarning(options.notifier, WrongFileFormatText);
    } else if (failure == Failure::CannotOpenOutput || failure == Failure::SameFile) {
        notifyWarning(options.notifier, CannotOpenOutputText);
    }
}

} // namespace

bool compressFile(const char* inputPath, const char* outputPath, double& compressionRatio,
                  int32_t depth, double& lowBitReduction, const FrontEndOptions& options) {
    Failure ownFailure = Failure::None;
    Failure& failure = options.failure != nullptr ? *options.failure : ownFailure;
    const bool done = compressImage(inputPath, outputPath, compressionRatio, depth, lowBitReduction,
                                    engineOptions(options, failure));
    if (!done) {
        warnAboutCompress(depth >= MinDepth && depth <= MaxDepth, failure, options);
    }
    return done;
}

namespace {

using ChosenDepthCompress = bool (*)(const char*, const char*, double&, int32_t&, double&,
                                     const EngineOptions&);

// A compress whose depth the engine chooses, with the warnings of compressFile.
bool compressAtChosenDepth(ChosenDepthCompress compress, const char* inputPath,
                           const char* outputPath, double& compressionRatio, int32_t& depth,
                           double& lowBitReduction, const FrontEndOptions& options) {
    Failure ownFailure = Failure::None;
    Failure& failure = options.failure != nullptr ? *options.failure : ownFailure;
    const bool done = compress(inputPath, outputPath, compressionRatio, depth, lowBitReduction,
                               engineOptions(options, failure));
    if (!done) {
        warnAboutCompress(true, failure, options);
    }
    return done;
}

} // namespace

bool compressFileAutoDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                           int32_t& depth, double& lowBitReduction,
                           const FrontEndOptions& options) {
    return compressAtChosenDepth(compressImageAutoDepth, inputPath, outputPath, compressionRatio,
                                 depth, lowBitReduction, options);
}

bool compressFileBestDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                           int32_t& depth, double& lowBitReduction,
                           const FrontEndOptions& options) {
    return compressAtChosenDepth(compressImageBestDepth, inputPath, outputPath, compressionRatio,
                                 depth, lowBitReduction, options);
}

bool restoreFile(const char* inputPath, const char* outputPath, const FrontEndOptions& options) {
    EngineOptions engine;
    engine.threads = options.threads;
    engine.failure = options.failure;
    engine.reason = options.reason;
    engine.replace = options.replace;
    engine.originalFile = options.originalFile;
    engine.ignoreCheck = options.ignoreCheck;
    engine.restored = options.restored;
    return restoreImage(inputPath, outputPath, engine);
}

} // namespace talvex

// The earlier operations of the window and the command line, as conversions through the one door
// (frontend/conversion.cpp), kept while their callers move to convertFile.
#include "frontend/frontend.h"

namespace talvex {

namespace {

// Fills in a file-to-file request: `bytes`, `fromBytes` and `sink` keep their defaults, so
// convertFile reads `inputPath` and writes `outputPath`. Both paths must be non-null, since each
// is assigned to a std::string.
ConversionRequest requestOf(Operation operation, const char* inputPath, const char* outputPath,
                            DepthChoice depth, const FrontEndOptions& options) {
    ConversionRequest request;
    request.operation = operation;
    request.input = inputPath;
    request.output = outputPath;
    request.depth = depth;
    request.notifier = options.notifier;
    request.engine.threads = options.threads;
    request.engine.checksum = options.checksum;
    request.engine.verify = options.verify;
    request.engine.replace = options.replace;
    request.engine.originalFile = options.originalFile;
    request.engine.ignoreCheck = options.ignoreCheck;
    return request;
}

// Hands the outcome back through whichever pointers the caller set in `options`, on failure as
// well as on success. It shows nothing itself: convertFile has already sent any warning to the
// notifier.
bool told(const FrontEndOptions& options, const ConversionResult& conversion) {
    const EngineResult& result = conversion.engine;
    if (options.failure != nullptr) {
        *options.failure = result.failure;
    }
    if (options.reason != nullptr) {
        *options.reason = result.reason;
    }
    if (options.restored != nullptr) {
        RestoreSummary& summary = *options.restored;
        // Reset first, so a summary used for several files keeps nothing from the one before.
        summary = RestoreSummary{};
        summary.check = result.check;
        summary.keepsOriginal = result.keepsOriginal;
        summary.original = result.original;
        // A failed conversion reports 0 bytes here, while the check and original-file fields above
        // are copied even then.
        summary.bitmapBytes = result.ok() ? result.outputBytes : 0;
    }
    return result.ok();
}

// The ratio, reduction and depth are written only on success; after a failure the caller's
// variables keep their old values.
bool compressed(const ConversionResult& conversion, const FrontEndOptions& options,
                double& compressionRatio, int32_t& depth, double& lowBitReduction) {
    if (conversion.ok()) {
        compressionRatio = conversion.engine.compressionRatio;
        lowBitReduction = conversion.engine.lowBitReduction;
        depth = conversion.engine.depth;
    }
    return told(options, conversion);
}

} // namespace

bool compressFile(const char* inputPath, const char* outputPath, double& compressionRatio,
                  int32_t depth, double& lowBitReduction, const FrontEndOptions& options) {
    // The caller fixed the depth and passed it by value, so the depth the engine reports lands in
    // this local and is dropped.
    int32_t used = depth;
    return compressed(convertFile(requestOf(Operation::Compress, inputPath, outputPath,
                                            {DepthRule::Fixed, depth}, options)),
                      options, compressionRatio, used, lowBitReduction);
}

bool compressFileAutoDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                           int32_t& depth, double& lowBitReduction,
                           const FrontEndOptions& options) {
    // The 0 is only a filler beside the Auto rule; the depth used comes back through `depth`.
    return compressed(convertFile(requestOf(Operation::Compress, inputPath, outputPath,
                                            {DepthRule::Auto, 0}, options)),
                      options, compressionRatio, depth, lowBitReduction);
}

bool compressFileBestDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                           int32_t& depth, double& lowBitReduction,
                           const FrontEndOptions& options) {
    // As with Auto, `depth` is purely an output, and its value on entry is not read.
    return compressed(convertFile(requestOf(Operation::Compress, inputPath, outputPath,
                                            {DepthRule::Best, 0}, options)),
                      options, compressionRatio, depth, lowBitReduction);
}

bool restoreFile(const char* inputPath, const char* outputPath, const FrontEndOptions& options) {
    // The empty depth choice has no effect, because convertOnce passes a depth on only when
    // compressing. The conversion's report text is dropped here.
    return told(options,
                convertFile(requestOf(Operation::Restore, inputPath, outputPath, {}, options)));
}

} // namespace talvex

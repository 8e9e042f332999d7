// compressImage and restoreImage, the operations' classic form over compressFile and
// restoreFile.
#include "engine/engine.h"

namespace talvex {

// A depth outside 0 ... 3 returns false before either file is opened.
bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options) {
    const EngineResult result =
        compressFile(inputPath, outputPath, {DepthRule::Fixed, depth}, options);
    // After a failure both references keep the caller's values; on success at depth 0,
    // lowBitReduction is 0.0, as no low-bit records are written.
    if (result.ok()) {
        compressionRatio = result.compressionRatio;
        lowBitReduction = result.lowBitReduction;
    }
    return result.ok();
}

// Only success or failure comes back; callers who need the reason call restoreFile.
bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options) {
    return restoreFile(inputPath, outputPath, options).ok();
}

} // namespace talvex

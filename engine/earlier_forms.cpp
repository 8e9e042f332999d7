// The engine's earlier entry points over its present ones, kept while their callers move.
#include "engine/depth_choice.h"
#include "engine/engine.h"
#include "engine/record_coding.h"

#include <utility>

namespace talvex {

namespace {

// Reports an outcome through whichever of the caller's three optional pointers are set, and skips
// the null ones. It writes on success as well as on failure, so a failure left over from an
// earlier call with the same options is replaced by Failure::None.
bool told(const EngineOptions& options, const EngineResult& result) {
    if (options.failure != nullptr) {
        *options.failure = result.failure;
    }
    if (options.reason != nullptr) {
        *options.reason = result.reason;
    }
    if (options.restored != nullptr) {
        RestoreSummary& summary = *options.restored;
        // Clearing first leaves nothing from an earlier restore. The check is reported even when
        // the operation failed, but the byte count is then 0.
        summary = RestoreSummary{};
        summary.check = result.check;
        summary.keepsOriginal = result.keepsOriginal;
        summary.original = result.original;
        summary.bitmapBytes = result.ok() ? result.outputBytes : 0;
    }
    return result.ok();
}

// The ratios and the depth are written on success alone, so after a failure the caller's variables
// keep their old values. The failure itself still reaches the caller through told.
bool chosen(const EngineOptions& options, const EngineResult& result, double& compressionRatio,
            int32_t& depth, double& lowBitReduction) {
    if (result.ok()) {
        compressionRatio = result.compressionRatio;
        lowBitReduction = result.lowBitReduction;
        depth = result.depth;
    }
    return told(options, result);
}

} // namespace

bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options) {
    // The depth comes by value here while chosen writes to a reference, so a local copy takes the
    // depth used and is then dropped.
    int32_t used = depth;
    return chosen(options, compressFile(inputPath, outputPath, {DepthRule::Fixed, depth}, options),
                  compressionRatio, used, lowBitReduction);
}

bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options) {
    return told(options, restoreFile(inputPath, outputPath, options));
}

bool compressImageAutoDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction, const EngineOptions& options) {
    // The 0 is a filler, since a choice's depth counts only under DepthRule::Fixed; the estimated
    // depth comes back through `depth`.
    return chosen(options, compressFile(inputPath, outputPath, {DepthRule::Auto, 0}, options),
                  compressionRatio, depth, lowBitReduction);
}

bool compressImageBestDepth(const char* inputPath, const char* outputPath, double& compressionRatio,
                            int32_t& depth, double& lowBitReduction, const EngineOptions& options) {
    return chosen(options, compressFile(inputPath, outputPath, {DepthRule::Best, 0}, options),
                  compressionRatio, depth, lowBitReduction);
}

bool restoreBytes(std::span<const uint8_t> kvz, const BitmapSink* sink,
                  const EngineOptions& options) {
    return told(options, restore(kvz, sink, options));
}

// Here `depth` goes both ways: it is copied into the DepthChoice before the compress starts, and
// on success it is overwritten with the depth used.
bool compressBytes(std::span<const uint8_t> bitmap, DepthRule rule, int32_t& depth,
                   std::vector<uint8_t>& kvz, double& compressionRatio, double& lowBitReduction,
                   const EngineOptions& options) {
    // The sink only appends, so old contents would otherwise end up in front of the new file.
    // After a failure the vector may hold part of a file, to be thrown away.
    kvz.clear();
    const ByteSink keep = [&](std::span<const uint8_t> bytes) {
        kvz.insert(kvz.end(), bytes.begin(), bytes.end());
        return true;
    };
    return chosen(options, compress(bitmap, {rule, depth}, keep, options), compressionRatio, depth,
                  lowBitReduction);
}

bool compressRaster(const Raster& raster, int32_t depth, std::vector<uint8_t>& kvz,
                    int64_t& lowBitBytes, int threads, bool checksum) {
    kvz.clear();
    const ByteSink keep = [&](std::span<const uint8_t> bytes) {
        kvz.insert(kvz.end(), bytes.begin(), bytes.end());
        return true;
    };
    EngineOptions options;
    options.threads = threads;
    options.checksum = checksum;
    const EngineResult result = compress(raster, {DepthRule::Fixed, depth}, keep, options);
    // The result carries a ratio, not a byte count, so the count is worked back from it. With 1000
    // pixels at depth 2 and a reduction of 1.5, 6000 bits / (8 * 1.5) gives 500 bytes. Adding 0.5
    // before the cast rounds to the nearest byte, and a reduction of 0.0 means 0 bytes and must
    // not be divided by.
    if (result.ok()) {
        const int64_t pixels = int64_t{raster.width} * raster.height;
        lowBitBytes = result.lowBitReduction == 0.0
                          ? 0
                          : static_cast<int64_t>(static_cast<double>(pixels * depth * 3) /
                                                     (8.0 * result.lowBitReduction) +
                                                 0.5);
    }
    return result.ok();
}

bool restoreRaster(std::span<const uint8_t> kvz, Raster& raster, int threads, Check* check) {
    EngineOptions options;
    options.threads = threads;
    const EngineResult result = restore(kvz, raster, options);
    // Set before success is looked at, so a caller also learns what the check said of a restore
    // that failed.
    if (check != nullptr) {
        *check = result.check;
    }
    return result.ok();
}

// Both ratios are uncompressed size over stored size, at 3 bytes a pixel. 1000 pixels in a
// 1500-byte file give 2.0; at depth 2 with 500 low-bit bytes, 6000 / 4000 gives 1.5, which
// compressRaster turns back into 500. No low-bit bytes gives 0.0 rather than a division by zero.
void compressionRatios(int64_t pixels, int32_t depth, int64_t fileBytes, int64_t lowBitBytes,
                       double& compressionRatio, double& lowBitReduction) {
    compressionRatio = static_cast<double>(pixels * 3) / static_cast<double>(fileBytes);
    lowBitReduction = lowBitBytes == 0 ? 0.0
                                       : static_cast<double>(pixels * depth * 3) /
                                             (8.0 * static_cast<double>(lowBitBytes));
}

} // namespace talvex

// The compress operation: a picture becomes the .kvz header, three predicted high-order plane
// records and, at depth 1–3, the rank plane and code list of the low-bit split.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <array>
#include <new>

namespace talvex {

namespace {

// Each record is built into a byte vector of its own and the file is assembled in record order
// afterwards, so that the records can be coded independently of one another.
using RecordBytes = std::vector<uint8_t>;

// Record k (0, 1, 2) of the high-order planes: R >> d, (G >> d) − (R >> d), (B >> d) − (R >> d),
// predicted. The plane lives only while its record is coded.
bool buildHighPlaneRecord(const Raster& raster, int32_t depth, int k, RecordBytes& record) {
    Plane plane;
    if (!allocatePlane(plane, raster.width, raster.height)) {
        return false;
    }
    for (int32_t y = 0; y < raster.height; ++y) {
        const uint8_t* pixel = raster.row(y);
        int32_t* cell = plane.row(y);
        for (int32_t x = 0; x < raster.width; ++x, pixel += 3) {
            const int32_t red = pixel[2] >> depth;
            const int32_t other = k == 1 ? pixel[1] >> depth : pixel[0] >> depth;
            cell[x] = k == 0 ? red : other - red;
        }
    }
    predictPlane(plane);
    return writePlaneRecord(plane, record) > 0; // 0: memory ran out
}

// Records 4 and 5: the rank plane (not predicted) and the code list of the low-bit split.
bool buildLowBitRecords(const Raster& raster, int32_t depth, RecordBytes& rankRecord,
                        RecordBytes& listRecord) {
    Plane rankPlane;
    IntList codeList;
    {
        Plane codePlane;
        if (!allocatePlane(codePlane, raster.width, raster.height) ||
            !allocatePlane(rankPlane, raster.width, raster.height)) {
            return false;
        }
        for (int32_t y = 0; y < raster.height; ++y) {
            const uint8_t* pixel = raster.row(y);
            int32_t* cell = codePlane.row(y);
            for (int32_t x = 0; x < raster.width; ++x, pixel += 3) {
                cell[x] = interleaveColour(pixel[2], pixel[1], pixel[0]);
            }
        }
        if (!splitLowBits(codePlane, depth, rankPlane, codeList)) {
            return false;
        }
    } // the code plane goes before the rank record is coded
    if (writePlaneRecord(rankPlane, rankRecord) == 0) {
        return false;
    }
    rankPlane = Plane{};
    return writeListRecord(codeList.values, listRecord) > 0;
}

bool validRaster(const Raster& raster) {
    if (raster.width <= 0 || raster.height <= 0 || raster.height > MaxPixels / raster.width) {
        return false;
    }
    return raster.bytes.size() == static_cast<size_t>(raster.width) * raster.height * 3;
}

} // namespace

bool compressRaster(const Raster& raster, int32_t depth, std::vector<uint8_t>& kvz,
                    int64_t& lowBitBytes, int threads) {
    (void)threads; // records are coded one after the other for now
    if (depth < MinDepth || depth > MaxDepth || !validRaster(raster)) {
        return false;
    }
    try {
        std::array<RecordBytes, kvz::MaxRecords> records;
        for (int k = 0; k < kvz::HighPlaneRecords; ++k) {
            if (!buildHighPlaneRecord(raster, depth, k, records[k])) {
                return false;
            }
        }
        if (depth > 0 && !buildLowBitRecords(raster, depth, records[3], records[4])) {
            return false;
        }

        size_t total = kvz::HeaderBytes;
        for (const RecordBytes& record : records) {
            total += record.size();
        }
        std::vector<uint8_t> file;
        file.reserve(total);
        kvz::appendHeader(file, depth, raster.height, raster.width);
        for (const RecordBytes& record : records) {
            file.insert(file.end(), record.begin(), record.end());
        }
        kvz = std::move(file);
        lowBitBytes = static_cast<int64_t>(records[3].size() + records[4].size());
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool compressImage(const char* inputPath, const char* outputPath, double& compressionRatio,
                   int32_t depth, double& lowBitReduction, const EngineOptions& options) {
    if (depth < MinDepth || depth > MaxDepth) {
        return false;
    }
    Raster raster;
    // A bitmap without pixels would give blocks without values, which the low-bit split cannot
    // take; it is refused like any other bitmap we cannot compress, before the output is touched.
    if (!readBmp(inputPath, raster) || raster.width <= 0 || raster.height <= 0) {
        notifyWarning(options.notifier, WrongFileFormatText);
        return false;
    }
    // The output goes to a temporary file beside the target and replaces it only when complete,
    // so a failure at any later step leaves an existing file untouched.
    OutputFile output;
    if (!output.open(outputPath)) {
        notifyWarning(options.notifier, CannotOpenOutputText);
        return false;
    }
    std::vector<uint8_t> kvz;
    int64_t lowBitBytes = 0;
    const int threads = options.threads > 0 ? options.threads : 1;
    if (!compressRaster(raster, depth, kvz, lowBitBytes, threads)) {
        return false;
    }
    const int64_t pixels = int64_t{raster.width} * raster.height;
    raster = Raster{};
    if (!output.write(kvz) || !output.commit()) {
        return false;
    }
    // S is the finished file's size: exactly the bytes just committed.
    const auto fileBytes = static_cast<double>(kvz.size());
    compressionRatio = static_cast<double>(pixels * 3) / fileBytes;
    lowBitReduction = lowBitBytes == 0 ? 0.0
                                       : static_cast<double>(pixels * depth * 3) /
                                             (8.0 * static_cast<double>(lowBitBytes));
    return true;
}

} // namespace talvex

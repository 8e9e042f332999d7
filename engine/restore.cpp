// The restore operation: a .kvz file back into the picture that was compressed. Nothing in the
// file is trusted: the layout is walked and checked before anything is allocated for it.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <new>

namespace talvex {

namespace {

// Planes 2 and 3 hold (G >> d) − (R >> d) and (B >> d) − (R >> d); adding plane 1 gives back
// G >> d and B >> d. The sums wrap instead of overflowing: a damaged file may hold any values,
// and joinLowBits refuses what is out of range.
void addRedBack(Plane (&planes)[3]) {
    const size_t cells = planes[0].cells.size();
    for (size_t i = 0; i < cells; ++i) {
        const auto red = static_cast<uint32_t>(planes[0].cells[i]);
        for (int k = 1; k < 3; ++k) {
            planes[k].cells[i] =
                static_cast<int32_t>(static_cast<uint32_t>(planes[k].cells[i]) + red);
        }
    }
}

// Depth 0: the planes hold the channels whole; their low bytes are the pixel bytes.
void copyPlanesToRaster(const Plane (&planes)[3], Raster& raster) {
    uint8_t* pixel = raster.bytes.data();
    const size_t cells = planes[0].cells.size();
    for (size_t i = 0; i < cells; ++i, pixel += 3) {
        pixel[2] = static_cast<uint8_t>(planes[0].cells[i]);
        pixel[1] = static_cast<uint8_t>(planes[1].cells[i]);
        pixel[0] = static_cast<uint8_t>(planes[2].cells[i]);
    }
}

bool restoreChecked(std::span<const uint8_t> kvz, const kvz::Layout& layout, Raster& raster) {
    const int32_t width = layout.header.width;
    const int32_t height = layout.header.height;
    const auto depth = static_cast<int32_t>(layout.header.depth);

    // A raster of the right size is reused as it is (every byte is overwritten below).
    if (raster.width != width || raster.height != height ||
        raster.bytes.size() != static_cast<size_t>(layout.pixels) * 3) {
        if (!allocateRaster(raster, width, height)) {
            return false;
        }
    }

    Plane planes[3];
    size_t position = kvz::HeaderBytes;
    for (Plane& plane : planes) {
        if (!allocatePlane(plane, width, height) || !readPlaneRecord(plane, kvz, position, false)) {
            return false;
        }
    }
    addRedBack(planes);
    if (depth == 0) {
        copyPlanesToRaster(planes, raster);
        return true;
    }
    Plane rankPlane;
    IntList codeList;
    if (!allocatePlane(rankPlane, width, height) ||
        !readPlaneRecord(rankPlane, kvz, position, true) ||
        !readListRecord(codeList, kvz, position) || codeList.count() < 1) {
        return false;
    }
    return joinLowBits(planes, rankPlane, codeList, depth, raster);
}

} // namespace

bool restoreRaster(std::span<const uint8_t> kvz, Raster& raster, int threads) {
    (void)threads; // records are decoded one after the other for now
    kvz::Layout layout;
    if (!kvz::walkLayout(kvz, layout)) {
        return false;
    }
    try {
        // Only the located records are handed on: bytes after the last one are never read.
        return restoreChecked(kvz.first(layout.end), layout, raster);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool restoreImage(const char* inputPath, const char* outputPath, const EngineOptions& options) {
    InputFile input;
    if (!input.open(inputPath)) {
        return false;
    }
    const int64_t fileBytes = input.size();
    if (fileBytes < 0) {
        return false;
    }
    // Read the header and then each record by its length word, so that bytes appended after the
    // last record are never read, and no length is believed beyond what the file holds.
    std::vector<uint8_t> kvz;
    try {
        auto readMore = [&](size_t bytes) {
            if (static_cast<int64_t>(kvz.size() + bytes) > fileBytes) {
                return false;
            }
            const size_t start = kvz.size();
            kvz.resize(start + bytes);
            return input.read(std::span(kvz).subspan(start)) == bytes;
        };
        if (!readMore(kvz::HeaderBytes)) {
            return false;
        }
        kvz::Header header;
        kvz::readHeader(kvz, header);
        if (header.depth > static_cast<uint32_t>(MaxDepth)) {
            return false;
        }
        for (int r = 0; r < kvz::recordCount(static_cast<int32_t>(header.depth)); ++r) {
            if (!readMore(kvz::LengthWordBytes)) {
                return false;
            }
            const uint32_t length = maskWord(kvz::readWord(kvz, kvz.size() - kvz::LengthWordBytes));
            if (!readMore(length)) {
                return false;
            }
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    input.close();

    Raster raster;
    const int threads = options.threads > 0 ? options.threads : 1;
    if (!restoreRaster(kvz, raster, threads)) {
        return false;
    }
    kvz = {};
    return writeBmp(outputPath, raster, raster.width, raster.height);
}

} // namespace talvex

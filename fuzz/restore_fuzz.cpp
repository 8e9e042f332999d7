// Fuzz target: restoring a .kvz file from bytes, with an integrity trailer or without. Any input
// must be either refused or restored to a picture of the header's size, and a trailer that fails
// its check must refuse the file. A restored picture must come back the same from a second restore
// into a reused raster (with a byte appended to the file, which is never read, though it may
// complete what looks like a damaged trailer after a file without one, which is then refused), and
// from compressing it again at the file's depth, without the trailer and with it.
#include "fuzz/fuzz_support.h"

#include "common/pictures.h"
#include "engine/engine.h"
#include "streams/streams.h"

#include <algorithm>
#include <vector>

namespace {

using talvex::fuzz::fail;

constexpr const char* Target = "restore";
constexpr size_t HeaderBytes = 9;
// Pictures up to this size are also compressed again and restored twice more; larger ones are
// rare among restorable inputs and would only slow the run.
constexpr int64_t MaxRecheckPixels = 4096;

uint32_t headerWord(const uint8_t* at) {
    return talvex::maskWord(uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
                            (uint32_t{at[3]} << 24));
}

void recheck(std::span<const uint8_t> kvz, int32_t depth, talvex::Check check,
             const talvex::Raster& restored) {
    // Restoring into a raster of the right size reuses it: every byte must be written again.
    std::vector<uint8_t> longer(kvz.begin(), kvz.end());
    longer.push_back(0xA5);
    talvex::Raster again;
    if (!talvex::allocateRaster(again, restored.width, restored.height)) {
        return;
    }
    std::fill(again.bytes.begin(), again.bytes.end(), uint8_t{0xCC});
    talvex::Check longerCheck = talvex::Check::Absent;
    if (talvex::restoreRaster(longer, again, 1, &longerCheck)) {
        if (again.bytes != restored.bytes || longerCheck != check) {
            fail(Target, "a byte appended to a restorable file changed what it restores to");
        }
    } else if (check != talvex::Check::Absent || longerCheck != talvex::Check::Fails) {
        fail(Target, "a byte appended to a restorable file made it unrestorable");
    }
    for (const bool checksum : {false, true}) {
        std::vector<uint8_t> recompressed;
        int64_t lowBitBytes = 0;
        talvex::Raster back;
        talvex::Check backCheck = talvex::Check::Fails;
        if (!talvex::compressRaster(restored, depth, recompressed, lowBitBytes, 1, checksum) ||
            !talvex::restoreRaster(recompressed, back, 1, &backCheck) ||
            back.width != restored.width || back.height != restored.height ||
            back.bytes != restored.bytes ||
            backCheck != (checksum ? talvex::Check::Holds : talvex::Check::Absent)) {
            fail(Target, "a restored picture does not survive compressing and restoring it again");
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> kvz(data, size);
    int32_t depth = -1;
    int32_t width = 0;
    int32_t height = 0;
    if (size >= HeaderBytes) {
        depth = talvex::maskByte(data[0]);
        height = static_cast<int32_t>(headerWord(data + 1));
        width = static_cast<int32_t>(headerWord(data + 5));
        // Dimensions that are not positive must be refused before anything is allocated, so
        // they run; positive ones are capped (see MaxFuzzPixels).
        if (width > 0 && height > 0 && height > talvex::fuzz::MaxFuzzPixels / width) {
            return 0;
        }
    }
    talvex::Raster raster;
    talvex::Check check = talvex::Check::Absent;
    if (!talvex::restoreRaster(kvz, raster, 1, &check)) {
        return 0;
    }
    if (check == talvex::Check::Fails) {
        fail(Target, "a file whose check fails was restored");
    }
    if (size < HeaderBytes || depth > 3 || raster.width != width || raster.height != height ||
        raster.bytes.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
        fail(Target, "a file restored to a picture that is not the size of its header");
    }
    if (int64_t{width} * height <= MaxRecheckPixels) {
        recheck(kvz, depth, check, raster);
    }
    return 0;
}

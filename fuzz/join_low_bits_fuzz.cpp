// Fuzz target: the low-bit join on high planes, a rank plane and a code list taken from the
// input, as a damaged file could deliver them. A join that succeeds must have given every pixel
// a colour whose high part is the one its high planes hold: the rank may only choose within the
// pixel's own group of the list.
//
// Input: depth (1 byte: 1 + v % 3), width and height (1 byte each: 1 + v % 64), the list's
// length (2 bytes: v % 4,097), then the values as ByteReader::value() reads them: red, green
// and blue high planes, the rank plane, the code list. Values past the input's end are 0.
#include "fuzz/fuzz_support.h"

#include "common/pictures.h"
#include "transforms/transforms.h"

namespace {

using talvex::fuzz::fail;

constexpr const char* Target = "join_low_bits";
constexpr int32_t MaxSide = 64;
constexpr uint32_t MaxListEntries = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    talvex::fuzz::ByteReader in({data, size});
    const int32_t depth = 1 + in.u8() % 3;
    const int32_t width = 1 + in.u8() % MaxSide;
    const int32_t height = 1 + in.u8() % MaxSide;
    const uint32_t listEntries = in.u16() % (MaxListEntries + 1);
    // 64 × 64 pixels at most, far inside the cap; checked in the targets' common form anyway.
    if (height > talvex::fuzz::MaxFuzzPixels / width) {
        return 0;
    }

    talvex::Plane high[3];
    talvex::Plane ranks;
    talvex::Raster raster;
    if (!talvex::allocatePlane(high[0], width, height) ||
        !talvex::allocatePlane(high[1], width, height) ||
        !talvex::allocatePlane(high[2], width, height) ||
        !talvex::allocatePlane(ranks, width, height) ||
        !talvex::allocateRaster(raster, width, height)) {
        return 0;
    }
    for (talvex::Plane& plane : high) {
        for (int32_t& cell : plane.cells) {
            cell = in.value();
        }
    }
    for (int32_t& cell : ranks.cells) {
        cell = in.value();
    }
    talvex::IntList list;
    list.values.resize(listEntries);
    for (int32_t& entry : list.values) {
        entry = in.value();
    }

    if (!talvex::joinLowBits(high, ranks, list, depth, raster)) {
        return 0;
    }
    const uint8_t* pixel = raster.bytes.data();
    for (size_t i = 0; i < ranks.cells.size(); ++i, pixel += 3) {
        if (pixel[2] >> depth != high[0].cells[i] || pixel[1] >> depth != high[1].cells[i] ||
            pixel[0] >> depth != high[2].cells[i]) {
            fail(Target, "a pixel was given a colour outside its own high part");
        }
    }
    return 0;
}

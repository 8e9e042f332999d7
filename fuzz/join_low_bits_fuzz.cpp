// Fuzz target: the low-bit join on 16-bit high planes, a rank plane and a code list taken from the
// input, as a damaged file could deliver them. A join that succeeds must have given every pixel
// a colour whose high part is the one its high planes hold: the rank may only choose within the
// pixel's own group of the list.
//
// Input: depth (1 byte: 1 + v % 3), width and height (1 byte each: 1 + v % 64), the list's
// length (2 bytes: v % 4,097), then the planes as 16-bit little-endian words: red >> d,
// (green >> d) − (red >> d) and (blue >> d) − (red >> d) signed, the ranks unsigned; then the
// code list as ByteReader::value() reads it. Values past the input's end are 0.
#include "fuzz/fuzz_support.h"

#include "common/pictures.h"
#include "transforms/transforms.h"

#include <vector>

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
    const auto pixels = static_cast<size_t>(width) * static_cast<size_t>(height);

    std::vector<int16_t> high[3];
    for (std::vector<int16_t>& plane : high) {
        plane.resize(pixels);
        for (int16_t& cell : plane) {
            cell = static_cast<int16_t>(in.u16());
        }
    }
    std::vector<uint16_t> ranks(pixels);
    for (uint16_t& rank : ranks) {
        rank = in.u16();
    }
    talvex::IntList list;
    list.values.resize(listEntries);
    for (int32_t& entry : list.values) {
        entry = in.value();
    }
    talvex::Raster raster;
    if (!talvex::allocateRaster(raster, width, height)) {
        return 0;
    }

    if (!talvex::joinLowBitPlanes(high[0], high[1], high[2], ranks, list, depth, raster)) {
        return 0;
    }
    const uint8_t* pixel = raster.bytes.data();
    for (size_t i = 0; i < pixels; ++i, pixel += 3) {
        const int red = high[0][i];
        if (pixel[2] >> depth != red || pixel[1] >> depth != red + high[1][i] ||
            pixel[0] >> depth != red + high[2][i]) {
            fail(Target, "a pixel was given a colour outside its own high part");
        }
    }
    return 0;
}

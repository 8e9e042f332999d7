// Writing a Raster as a bottom-up 24-bit BMP file with 54-byte headers.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/little_endian.h"

#include <string>
#include <vector>

#include <array>

namespace talvex {

namespace {

constexpr uint32_t HeaderBytes = BmpHeaderBytes;

} // namespace

// The casts come before the arithmetic, so large pictures are computed in 64 bits. Neither size
// may be negative, since the cast would turn it into a huge number. For width 5 and height 2, a
// row of 15 bytes takes 16, and the file is 54 + 2 * 16 = 86 bytes.
uint64_t bmpFileBytes(int32_t width, int32_t height) {
    const uint64_t stride = (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3};
    return HeaderBytes + stride * static_cast<uint64_t>(height);
}

size_t bmpStride(int32_t width) {
    // Adding 3 and clearing the two low bits rounds up to a multiple of 4: 15 becomes 16, and 12
    // stays 12.
    return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
}

std::array<uint8_t, BmpHeaderBytes> bmpHeader(int32_t width, int32_t height) {
    const uint64_t fileBytes = bmpFileBytes(width, height);
    std::array<uint8_t, HeaderBytes> header{};
    header[0] = 'B';
    header[1] = 'M';
    // bfSize has 32 bits. A picture whose file is 4 GiB or more stores 0 there (as for an
    // unknown size) rather than a wrapped length; readers take the size from the other fields.
    storeWord(&header[2], fileBytes <= 0xFFFFFFFFu ? static_cast<uint32_t>(fileBytes) : 0);
    storeWord(&header[10], HeaderBytes);
    storeWord(&header[14], 40);
    storeWord(&header[18], static_cast<uint32_t>(width));
    // A positive height marks the bottom row as first in the file, the order in which writeBmpTo
    // sends the rows.
    storeWord(&header[22], static_cast<uint32_t>(height));
    header[26] = 1;  // biPlanes
    header[28] = 24; // biBitCount; compression, image size, resolution and colours stay 0
    return header;
}

// Writes the top-left width by height part of the raster, which may be smaller than the whole.
// Sizes are checked before the first sink call, so a refusal sends nothing; a sink failure later
// leaves earlier bytes sent.
bool writeBmpTo(const ByteSink& sink, const Raster& raster, int32_t width, int32_t height) {
    if (width < 0 || height < 0 || width > raster.width || height > raster.height ||
        raster.bytes.size() < raster.rowBytes() * static_cast<size_t>(raster.height)) {
        return false;
    }
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const size_t stride = bmpStride(width);
    if (!sink(bmpHeader(width, height))) {
        return false;
    }
    const std::array<uint8_t, 3> pad{};
    // The pad is 0 to 3 bytes, so the three zeros always suffice: width 5 needs 1, width 3 needs
    // 3.
    const std::span<const uint8_t> padBytes(pad.data(), stride - rowBytes);
    // The index is signed so that the loop can end at -1; height 0 sends the header alone.
    for (int32_t r = height - 1; r >= 0; --r) {
        if (!sink(std::span<const uint8_t>(raster.row(r), rowBytes)) ||
            (!padBytes.empty() && !sink(padBytes))) {
            return false;
        }
    }
    return true;
}

bool writeBmp(const char* path, const Raster& raster, int32_t width, int32_t height,
              const char* modelPath, FileError* error) {
    // OutputFile collects the bytes in a temporary file and moves it over the target only once
    // all of them are written, so a failure leaves no partial bitmap and any old file intact. It
    // refuses a target that is the model itself.
    OutputFile file;
    const auto fail = [&] {
        if (error != nullptr) {
            *error = file.error();
        }
        return false;
    };
    if (!file.open(path, modelPath)) {
        return fail();
    }
    const ByteSink toFile = [&file](std::span<const uint8_t> bytes) { return file.write(bytes); };
    if (!writeBmpTo(toFile, raster, width, height)) {
        return fail();
    }
    // fail() returns false, so a failed commit also stores its error and yields false.
    return file.commit() || fail();
}

// Checks that a kept header fits the picture and derives the file layout from it. Some fields are
// set before the padding check, so use form only when the result is true.
bool bmpFormOf(const BmpOriginal& original, int32_t width, int32_t height, BmpForm& form,
               std::string* reason) {
    const auto refuse = [reason](const char* text) {
        if (reason != nullptr) {
            *reason = text;
        }
        return false;
    };
    const std::vector<uint8_t>& header = original.header;
    // This minimum keeps the fixed-offset reads below in bounds, and the subtraction of 14 from
    // wrapping.
    if (width <= 0 || height <= 0 || header.size() < HeaderBytes) {
        return refuse("the original header is too short");
    }
    const uint32_t infoBytes = loadWord(&header[14]);
    const auto storedHeight = static_cast<int32_t>(loadWord(&header[22]));
    if (loadWord(&header[10]) != header.size() || infoBytes < 40 ||
        infoBytes > header.size() - 14) {
        return refuse("the original header does not say where its pixels start");
    }
    if (static_cast<int32_t>(loadWord(&header[18])) != width ||
        (storedHeight != height && storedHeight != -height) ||
        (header[28] | header[29] << 8) != 24 || loadWord(&header[30]) != 0) {
        return refuse("the original header does not describe the picture");
    }
    form.headerBytes = header.size();
    form.rowBytes = static_cast<size_t>(width) * 3;
    form.stride = bmpStride(width);
    form.rows = height;
    // A negative stored height means the top row comes first.
    form.bottomUp = storedHeight > 0;
    const size_t padBytes = (form.stride - form.rowBytes) * static_cast<size_t>(height);
    // Empty padding is accepted for any width and stands for zero bytes. Otherwise its length must
    // match exactly: width 5 and height 2 need 2 bytes.
    if (!original.padding.empty() && original.padding.size() != padBytes) {
        return refuse("the original's pad bytes do not fit its rows");
    }
    form.fileBytes = form.headerBytes + static_cast<uint64_t>(form.stride) * form.rows +
                     original.trailing.size();
    return true;
}

BmpForm standardBmpForm(int32_t width, int32_t height) {
    BmpForm form;
    form.headerBytes = HeaderBytes;
    form.rowBytes = static_cast<size_t>(width) * 3;
    form.stride = bmpStride(width);
    form.rows = height;
    form.bottomUp = true;
    form.fileBytes = bmpFileBytes(width, height);
    return form;
}

bool writeBmpOriginalTo(const ByteSink& sink, const Raster& raster, const BmpOriginal& original) {
    BmpForm form;
    // The order matters: layout and raster length are checked before the header goes out.
    if (!bmpFormOf(original, raster.width, raster.height, form) ||
        raster.bytes.size() < raster.rowBytes() * static_cast<size_t>(raster.height) ||
        !sink(original.header)) {
        return false;
    }
    const size_t pad = form.stride - form.rowBytes;
    const std::array<uint8_t, 3> zeros{};
    for (int32_t stored = 0; stored < form.rows; ++stored) {
        // Maps file order to raster order: with 3 rows stored bottom-up, stored row 0 is raster
        // row 2.
        const int32_t row = form.bottomUp ? form.rows - 1 - stored : stored;
        // Kept pad bytes lie in file order, so they are indexed by stored, not by row.
        const std::span<const uint8_t> padBytes =
            original.padding.empty() ? std::span<const uint8_t>(zeros.data(), pad)
                                     : std::span<const uint8_t>(original.padding)
                                           .subspan(static_cast<size_t>(stored) * pad, pad);
        if (!sink(std::span<const uint8_t>(raster.row(row), form.rowBytes)) ||
            (pad > 0 && !sink(padBytes))) {
            return false;
        }
    }
    return original.trailing.empty() || sink(original.trailing);
}

int64_t countFileBytes(const char* path) {
    return fileSize(path);
}

} // namespace talvex

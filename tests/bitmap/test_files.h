// Helpers of the bitmap tests: a byte-by-byte BMP writer for well-formed and malformed files,
// pictures with a recognisable pattern, and scratch files in a folder of the test's own.
#pragma once

#include "common/pictures.h"

#include <cstdint>
#include <string>
#include <vector>

namespace talvex::test {

// A picture whose every byte depends on its row, column and channel (no two neighbours equal).
Raster patternRaster(int32_t width, int32_t height, uint8_t seed = 0);

// Describes one BMP file; bytes() lays it out. The defaults give a valid bottom-up 24-bit file
// with 54-byte headers holding `picture`.
struct BmpBuilder {
    Raster picture;
    char type[2] = {'B', 'M'};
    uint32_t infoSize = 40;     // biSize; bytes past 40 are filled with 0xA5
    uint32_t infoSizeField = 0; // when not 0, stored as biSize with no bytes past 40
    uint32_t gapBytes = 0;      // bytes between the info header and the pixels (0x5A each)
    int64_t offBitsDelta = 0;   // added to the correct bfOffBits
    bool topDown = false;       // store a negative biHeight and the top row first
    bool headerWidthOverride = false;
    int32_t headerWidth = 0; // biWidth when headerWidthOverride
    bool headerHeightOverride = false;
    int32_t headerHeight = 0; // biHeight when headerHeightOverride
    uint16_t bitCount = 24;
    uint32_t compression = 0;
    uint32_t pelsPerMeter = 0; // both resolution fields
    uint8_t padValue = 0;      // value of every row pad byte
    size_t trailingBytes = 0;  // extra bytes after the last row
    size_t cutBytes = 0;       // bytes removed from the end of the file

    std::vector<uint8_t> bytes() const;
};

// A fresh, empty folder for the running test (removed by the next run of the same test).
std::string scratchDir();
// scratchDir() + "/" + name.
std::string scratchPath(const std::string& name);
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::string& path);

} // namespace talvex::test

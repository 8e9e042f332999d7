// Helpers of the bitmap tests: the BMP builder, pattern pictures and scratch files.
#include "test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace talvex::test {

namespace {

// Produces test input in three steps: patternRaster makes the pixels, BmpBuilder::bytes lays them
// out as a file through put16 and put32, and writeFile stores the result under a scratchPath.
// Numbers go out lowest byte first, whatever the byte order of the machine. The scratch functions
// ask GoogleTest for the running test, so they must be called from inside one.
void put16(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first: 0x12345678 becomes 78 56 34 12.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

} // namespace

Raster patternRaster(int32_t width, int32_t height, uint8_t seed) {
    Raster raster;
    EXPECT_TRUE(allocateRaster(raster, width, height));
    for (int32_t r = 0; r < height; ++r) {
        for (size_t i = 0; i < raster.rowBytes(); ++i) {
            // The sum wraps at 256. With seed 0 the top row starts 0, 57, 114, 21 and the next row
            // starts at 31, so swapped channels or rows show up.
            raster.row(r)[i] = static_cast<uint8_t>(seed + 31 * r + 7 * i + (i % 3) * 50);
        }
    }
    return raster;
}

std::vector<uint8_t> BmpBuilder::bytes() const {
    const size_t rowBytes = picture.rowBytes();
    const size_t stride = (rowBytes + 3) & ~size_t{3};
    // The overrides alter the header only; the rows written below still follow the picture.
    const int32_t width = headerWidthOverride ? headerWidth : picture.width;
    const int32_t height =
        headerHeightOverride ? headerHeight : (topDown ? -picture.height : picture.height);
    // The delta changes the stored offset, not where the pixels really go.
    const int64_t offBits = 14 + int64_t{infoSize} + gapBytes + offBitsDelta;
    std::vector<uint8_t> out;
    out.push_back(static_cast<uint8_t>(type[0]));
    out.push_back(static_cast<uint8_t>(type[1]));
    put32(out, static_cast<uint32_t>(offBits + stride * picture.height));
    put32(out, 0); // reserved
    put32(out, static_cast<uint32_t>(offBits));
    put32(out, infoSizeField != 0 ? infoSizeField : infoSize);
    put32(out, static_cast<uint32_t>(width));
    put32(out, static_cast<uint32_t>(height));
    put16(out, 1);
    put16(out, bitCount);
    put32(out, compression);
    put32(out, 0); // biSizeImage
    put32(out, pelsPerMeter);
    put32(out, pelsPerMeter);
    put32(out, 0);
    put32(out, 0);
    for (uint32_t i = 40; i < infoSize; ++i) {
        out.push_back(0xA5);
    }
    out.insert(out.end(), gapBytes, 0x5A);
    for (int32_t i = 0; i < picture.height; ++i) {
        // For three rows stored bottom-up, r runs 2, 1, 0.
        const int32_t r = topDown ? i : picture.height - 1 - i;
        out.insert(out.end(), picture.row(r), picture.row(r) + rowBytes);
        out.insert(out.end(), stride - rowBytes, padValue);
    }
    out.insert(out.end(), trailingBytes, 0);
    // The cut is capped at the file's length, since the unsigned subtraction would otherwise wrap
    // to a huge size.
    out.resize(out.size() - std::min(cutBytes, out.size()));
    return out;
}

std::string scratchDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        // The suite is built once per photo set and both builds run at the same time: each gets
        // folders of its own, named after its set.
        (std::string("talvex-bitmap-") +
         std::filesystem::path(TALVEX_PHOTO_BMP_DIR).filename().string() + "-" +
         info->test_suite_name() + "-" + info->name());
    // Deletes whatever the folder holds, so a second call within a test would lose its files;
    // scratchPath therefore calls this once per test.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir.string();
}

std::string scratchPath(const std::string& name) {
    static std::string dir;
    static std::string owner;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = std::string(info->test_suite_name()) + "." + info->name();
    // The first call in a new test clears the folder, and later calls reuse it, so files already
    // written there survive.
    if (owner != test) {
        dir = scratchDir();
        owner = test;
    }
    return dir + "/" + name;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that can't be opened gives an empty vector, just as an empty file does.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

} // namespace talvex::test

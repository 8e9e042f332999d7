// Minimal 24-bit BMP reading and writing shared by the peer drivers.
#include "bmp_io.h"

#include <cstring>
#include <memory>
#include <stdexcept>

namespace peers {
namespace {

// Converts between BMP files and top-down R G B pixels in memory. readBmp loads the whole file
// through readFile, checks the header fields and the pixel data's length, and only then copies
// rows; writeBmp builds the complete file in one buffer and hands it to writeFile. Header fields
// go through little-endian helpers that work byte by byte, so host byte order and alignment do not
// matter. Failures are reported by throwing std::runtime_error.
std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}

// Stores the low byte first: 54 becomes 36 00 00 00 in hex.
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = std::uint8_t(v >> (8 * i));
    }
}

// unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

std::vector<std::uint8_t> readFile(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        throw std::runtime_error("cannot open " + path);
    }
    std::vector<std::uint8_t> data;
    std::uint8_t buffer[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) {
        data.insert(data.end(), buffer, buffer + n);
    }
    // fread returns 0 both at the end of the file and on an error; only ferror tells a complete
    // file from a partial one.
    if (std::ferror(f.get())) {
        throw std::runtime_error("cannot read " + path);
    }
    return data;
}

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "wb"));
    if (!f || std::fwrite(data, 1, size, f.get()) != size) {
        throw std::runtime_error("cannot write " + path);
    }
    // Buffered bytes may reach the disk only at close, so that result must be checked too.
    // release() gives up ownership first, or the deleter would close the file a second time.
    if (std::fclose(f.release()) != 0) {
        throw std::runtime_error("cannot write " + path);
    }
}

RgbImage readBmp(const std::string& path) {
    const std::vector<std::uint8_t> file = readFile(path);
    // 54 bytes are the 14-byte file header plus the 40-byte info header, so every fixed offset
    // read below is in range.
    if (file.size() < 54 || file[0] != 'B' || file[1] != 'M') {
        throw std::runtime_error(path + ": not a BMP file");
    }
    const std::uint32_t offset = le32(&file[10]);
    const std::uint32_t infoSize = le32(&file[14]);
    const auto width = std::int32_t(le32(&file[18]));
    const auto height = std::int32_t(le32(&file[22]));
    if (infoSize < 40 || le16(&file[26]) != 1 || le16(&file[28]) != 24 || le32(&file[30]) != 0) {
        throw std::runtime_error(path + ": not an uncompressed 24-bit BMP");
    }
    // A negative height marks a top-down file. INT32_MIN is refused because negating it below
    // would overflow.
    if (width <= 0 || height == 0 || height == INT32_MIN) {
        throw std::runtime_error(path + ": bad dimensions");
    }
    RgbImage image;
    image.width = std::uint32_t(width);
    image.height = std::uint32_t(height < 0 ? -height : height);
    // Rows are padded to a multiple of four bytes: a width of 5 gives 15 bytes, and (15 + 3) & ~3
    // = 16.
    const std::size_t stride = (std::size_t(image.width) * 3 + 3) & ~std::size_t(3);
    // The offset test comes first so the subtraction cannot wrap, and dividing by the stride
    // avoids a product that could overflow. The stride is at least 4 here, as width is positive.
    if (offset > file.size() || (file.size() - offset) / stride < image.height) {
        throw std::runtime_error(path + ": truncated pixel data");
    }
    image.rgb.resize(std::size_t(image.width) * image.height * 3);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // In a bottom-up file of 3 rows, picture row 0 is file row 2.
        const std::uint32_t fileRow = height < 0 ? y : image.height - 1 - y;
        const std::uint8_t* src = &file[offset + fileRow * stride];
        std::uint8_t* dst = &image.rgb[std::size_t(y) * image.width * 3];
        for (std::uint32_t x = 0; x < image.width; ++x) {
            // BMP stores blue, green, red; the outer two bytes swap places.
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    return image;
}

void writeBmp(const std::string& path, const RgbImage& image) {
    const std::size_t stride = (std::size_t(image.width) * 3 + 3) & ~std::size_t(3);
    // The zero fill supplies the row padding and every header field not set below, including
    // compression 0.
    std::vector<std::uint8_t> file(54 + stride * image.height, 0);
    file[0] = 'B';
    file[1] = 'M';
    put32(&file[2], std::uint32_t(file.size()));
    put32(&file[10], 54);
    put32(&file[14], 40);
    put32(&file[18], image.width);
    put32(&file[22], image.height);
    // Planes and bit depth are 16-bit fields; their high bytes are already zero.
    file[26] = 1;
    file[28] = 24;
    put32(&file[34], std::uint32_t(stride * image.height));
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* src = &image.rgb[std::size_t(y) * image.width * 3];
        std::uint8_t* dst = &file[54 + std::size_t(image.height - 1 - y) * stride];
        for (std::uint32_t x = 0; x < image.width; ++x) {
            dst[3 * x] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x];
        }
    }
    writeFile(path, file.data(), file.size());
}

} // namespace peers

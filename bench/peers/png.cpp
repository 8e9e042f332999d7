// peer-png: restores a PNG into a 24-bit BMP with libpng's simplified API, so that the PNG peer
// (optipng) has a whole-process restore that ends at the same bitmap as the other codecs.
//   peer-png restore IN.png OUT.bmp
#include "bmp_io.h"

#include <png.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 4 || std::string_view(argv[1]) != "restore") {
        std::fprintf(stderr, "usage: peer-png restore IN.png OUT.bmp\n");
        return 2;
    }
    try {
        const std::vector<std::uint8_t> in = peers::readFile(argv[2]);
        png_image png;
        std::memset(&png, 0, sizeof png);
        png.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_memory(&png, in.data(), in.size())) {
            std::fprintf(stderr, "peer-png: %s: %s\n", argv[2], png.message);
            return 1;
        }
        png.format = PNG_FORMAT_RGB;
        peers::RgbImage image;
        image.width = png.width;
        image.height = png.height;
        image.rgb.resize(PNG_IMAGE_SIZE(png));
        if (!png_image_finish_read(&png, nullptr, image.rgb.data(), 0, nullptr)) {
            std::fprintf(stderr, "peer-png: %s: %s\n", argv[2], png.message);
            png_image_free(&png);
            return 1;
        }
        peers::writeBmp(argv[3], image);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer-png: %s\n", e.what());
        return 1;
    }
    return 0;
}

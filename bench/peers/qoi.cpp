// peer-qoi: QOI (3 channels) over Debian's single-header qoi.h, as a whole-process peer for the
// benchmark.
//   peer-qoi compress IN.bmp OUT.qoi
//   peer-qoi restore IN.qoi OUT.bmp
#include "bmp_io.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#define QOI_IMPLEMENTATION
#include <qoi.h>

namespace {
// Compresses a BMP to QOI or restores one, with the direction taken from the first argument. The
// qoi functions return buffers from malloc, so this deleter lets unique_ptr release them with free
// on every way out, including when writing the file throws. Those functions report failure with a
// null pointer, which is tested before use, while the BMP helpers throw and are caught at the end
// of main.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: peer-qoi compress IN.bmp OUT.qoi | restore IN.qoi OUT.bmp\n");
        return 2;
    }
    try {
        const std::string_view command = argv[1];
        if (command == "compress") {
            const peers::RgbImage image = peers::readBmp(argv[2]);
            const qoi_desc desc{image.width, image.height, 3, QOI_SRGB};
            int size = 0;
            // size is filled in by the encoder and is meaningful only when the result is not null.
            std::unique_ptr<void, FreeDeleter> out(qoi_encode(image.rgb.data(), &desc, &size));
            if (!out) {
                std::fprintf(stderr, "peer-qoi: cannot encode %s\n", argv[2]);
                return 1;
            }
            peers::writeFile(argv[3], static_cast<const std::uint8_t*>(out.get()),
                             std::size_t(size));
        } else if (command == "restore") {
            const std::vector<std::uint8_t> in = peers::readFile(argv[2]);
            qoi_desc desc{};
            // The final 3 asks for three bytes per pixel even if the file has four channels, so
            // desc.channels must not be used to size the result.
            std::unique_ptr<void, FreeDeleter> pixels(
                qoi_decode(in.data(), int(in.size()), &desc, 3));
            if (!pixels) {
                std::fprintf(stderr, "peer-qoi: cannot decode %s\n", argv[2]);
                return 1;
            }
            peers::RgbImage image;
            image.width = desc.width;
            image.height = desc.height;
            const auto* bytes = static_cast<const std::uint8_t*>(pixels.get());
            // Widening the width first keeps the product out of 32-bit arithmetic. The pixels are
            // copied because RgbImage owns a vector.
            image.rgb.assign(bytes, bytes + std::size_t(desc.width) * desc.height * 3);
            peers::writeBmp(argv[3], image);
        } else {
            std::fprintf(stderr, "peer-qoi: unknown command %s\n", argv[1]);
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer-qoi: %s\n", e.what());
        return 1;
    }
    return 0;
}

// peer-jpegls: JPEG-LS (lossless, sample-interleaved, no colour transform) over Debian's CharLS,
// as a whole-process peer for the benchmark.
//   peer-jpegls compress IN.bmp OUT.jls
//   peer-jpegls restore IN.jls OUT.bmp
#include "bmp_io.h"

#include <charls/charls.h>

#include <cstdio>
#include <exception>
#include <string_view>

// Compresses a BMP to JPEG-LS or restores one, chosen by the first argument. Either way the input
// is read whole, coded in memory, and written only once coding has succeeded. Bad usage exits with
// 2; a failed or unsupported conversion exits with 1, with exceptions from the BMP helpers and
// CharLS caught in one place.
int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: peer-jpegls compress IN.bmp OUT.jls | restore IN.jls OUT.bmp\n");
        return 2;
    }
    try {
        const std::string_view command = argv[1];
        if (command == "compress") {
            const peers::RgbImage image = peers::readBmp(argv[2]);
            charls::jpegls_encoder encoder;
            // 8 bits per sample and 3 components; sample interleaving matches the R G B byte order
            // of RgbImage.
            encoder.frame_info({image.width, image.height, 8, 3})
                .interleave_mode(charls::interleave_mode::sample);
            // The buffer is sized by an estimate, so only the byte count that encode returns is
            // written out.
            std::vector<std::uint8_t> out(encoder.estimated_destination_size());
            encoder.destination(out);
            const std::size_t size = encoder.encode(image.rgb);
            peers::writeFile(argv[3], out.data(), size);
        } else if (command == "restore") {
            const std::vector<std::uint8_t> in = peers::readFile(argv[2]);
            // Passing true parses the header at once, which frame_info and interleave_mode need.
            charls::jpegls_decoder decoder(in, true);
            const charls::frame_info info = decoder.frame_info();
            // Anything else would not fit RgbImage's three interleaved bytes per pixel.
            if (info.bits_per_sample != 8 || info.component_count != 3 ||
                decoder.interleave_mode() != charls::interleave_mode::sample) {
                std::fprintf(stderr, "peer-jpegls: %s is not 8-bit RGB, sample-interleaved\n",
                             argv[2]);
                return 1;
            }
            peers::RgbImage image;
            image.width = info.width;
            image.height = info.height;
            image.rgb.resize(decoder.destination_size());
            decoder.decode(image.rgb);
            peers::writeBmp(argv[3], image);
        } else {
            std::fprintf(stderr, "peer-jpegls: unknown command %s\n", argv[1]);
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "peer-jpegls: %s\n", e.what());
        return 1;
    }
    return 0;
}

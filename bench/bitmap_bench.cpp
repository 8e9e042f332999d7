// Speed of the bitmap layer on a 50-megapixel picture (tiled from a photograph): reading and
// writing the BMP file, against a plain copy of the same file through the same file layer.
#include "bitmap/bitmap.h"
#include "photo_source.h"
#include "common/files.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace talvex::bench {
namespace {

constexpr int32_t Width = 8660;
constexpr int32_t Height = 5774; // 50.0 megapixels; 150 MB as a 24-bit BMP

std::string scratch(const char* name) {
    return (std::filesystem::temp_directory_path() / name).string();
}

// The first photograph tiled to Width × Height, written once as the file the benchmarks read.
const std::string& bigBmp() {
    static std::string path;
    if (path.empty()) {
        Raster tile;
        const std::vector<std::string> photos = photoPaths();
        if (photos.empty() || !loadPhoto(photos.front(), tile)) {
            allocateRaster(tile, 97, 89);
        }
        Raster big;
        allocateRaster(big, Width, Height);
        for (int32_t r = 0; r < Height; ++r) {
            const uint8_t* from = tile.row(r % tile.height);
            uint8_t* to = big.row(r);
            for (int32_t x = 0; x < Width; x += tile.width) {
                const int32_t n = std::min(tile.width, Width - x);
                std::memcpy(to + static_cast<size_t>(x) * 3, from, static_cast<size_t>(n) * 3);
            }
        }
        path = scratch("talvex-bench-50mp.bmp");
        writeBmp(path.c_str(), big, Width, Height);
    }
    return path;
}

void readBmpFile(benchmark::State& state) {
    const std::string& path = bigBmp();
    Raster raster;
    allocateRaster(raster, Width, Height);
    for (auto _ : state) {
        if (!readBmpPixels(path.c_str(), raster, Width, Height)) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(raster.bytes.data());
    }
    state.SetBytesProcessed(state.iterations() * countFileBytes(path.c_str()));
}

void writeBmpFile(benchmark::State& state) {
    const std::string& path = bigBmp();
    Raster raster;
    allocateRaster(raster, Width, Height);
    readBmpPixels(path.c_str(), raster, Width, Height);
    const std::string out = scratch("talvex-bench-50mp-out.bmp");
    for (auto _ : state) {
        if (!writeBmp(out.c_str(), raster, Width, Height)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * countFileBytes(out.c_str()));
    removeFile(out.c_str());
}

// The reference: the same file read whole and written whole, without looking at it.
void copyFile(benchmark::State& state) {
    const std::string& path = bigBmp();
    const std::string out = scratch("talvex-bench-50mp-copy.bmp");
    std::vector<uint8_t> bytes;
    bytes.reserve(static_cast<size_t>(countFileBytes(path.c_str())));
    for (auto _ : state) {
        InputFile in;
        OutputFile file;
        bytes.resize(static_cast<size_t>(countFileBytes(path.c_str())));
        if (!in.open(path.c_str()) || in.read(bytes) != bytes.size() || !file.open(out.c_str()) ||
            !file.write(bytes) || !file.commit()) {
            state.SkipWithError("copy failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * countFileBytes(path.c_str()));
    removeFile(out.c_str());
}

BENCHMARK(readBmpFile)->Unit(benchmark::kMillisecond);
BENCHMARK(writeBmpFile)->Unit(benchmark::kMillisecond);
BENCHMARK(copyFile)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace talvex::bench

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    talvex::removeFile(talvex::bench::bigBmp().c_str());
    return 0;
}

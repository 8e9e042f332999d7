// Speed of the image transforms on the photographs, single-threaded, in nanoseconds per pixel:
// median edge prediction and its inverse on a channel plane, and the low-bit split and join at
// every depth (each including the fixed cost of its 2^24-entry tables).
#include "photo_source.h"
#include "transforms/transforms.h"

#include <benchmark/benchmark.h>

#include <string>

namespace talvex::bench {
namespace {

// Seconds per pixel, shown by the library as ns (or us) per pixel.
benchmark::Counter perPixel(const Raster& raster) {
    return benchmark::Counter(static_cast<double>(raster.width) * raster.height,
                              benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}

// The green channel as a plane: the shape of the planes the engine predicts.
Plane greenPlane(const Raster& raster) {
    Plane plane;
    allocatePlane(plane, raster.width, raster.height);
    for (size_t i = 0; i < plane.cells.size(); ++i) {
        plane.cells[i] = raster.bytes[3 * i + 1];
    }
    return plane;
}

Plane codePlane(const Raster& raster) {
    Plane plane;
    allocatePlane(plane, raster.width, raster.height);
    for (size_t i = 0; i < plane.cells.size(); ++i) {
        plane.cells[i] =
            interleaveColour(raster.bytes[3 * i + 2], raster.bytes[3 * i + 1], raster.bytes[3 * i]);
    }
    return plane;
}

void predict(benchmark::State& state, const Raster& raster) {
    const Plane original = greenPlane(raster);
    Plane plane = original;
    for (auto _ : state) {
        state.PauseTiming();
        plane.cells = original.cells;
        state.ResumeTiming();
        predictPlane(plane);
        benchmark::DoNotOptimize(plane.cells.data());
    }
    state.counters["pixel"] = perPixel(raster);
}

void unpredict(benchmark::State& state, const Raster& raster) {
    Plane residuals = greenPlane(raster);
    predictPlane(residuals);
    Plane plane = residuals;
    for (auto _ : state) {
        state.PauseTiming();
        plane.cells = residuals.cells;
        state.ResumeTiming();
        unpredictPlane(plane);
        benchmark::DoNotOptimize(plane.cells.data());
    }
    state.counters["pixel"] = perPixel(raster);
}

void split(benchmark::State& state, const Raster& raster, int32_t depth) {
    const Plane codes = codePlane(raster);
    Plane ranks;
    allocatePlane(ranks, raster.width, raster.height);
    for (auto _ : state) {
        IntList list;
        if (!splitLowBits(codes, depth, ranks, list)) {
            state.SkipWithError("split failed");
            break;
        }
        benchmark::DoNotOptimize(list.values.data());
    }
    state.counters["pixel"] = perPixel(raster);
}

void join(benchmark::State& state, const Raster& raster, int32_t depth) {
    Plane ranks;
    allocatePlane(ranks, raster.width, raster.height);
    IntList stored;
    splitLowBits(codePlane(raster), depth, ranks, stored);
    Plane high[3];
    for (int c = 0; c < 3; ++c) {
        allocatePlane(high[c], raster.width, raster.height);
        for (size_t i = 0; i < high[c].cells.size(); ++i) {
            high[c].cells[i] = raster.bytes[3 * i + 2 - c] >> depth;
        }
    }
    Raster out;
    allocateRaster(out, raster.width, raster.height);
    for (auto _ : state) {
        state.PauseTiming();
        IntList list = stored;
        state.ResumeTiming();
        if (!joinLowBits(high, ranks, list, depth, out)) {
            state.SkipWithError("join failed");
            break;
        }
        benchmark::DoNotOptimize(out.bytes.data());
    }
    if (out.bytes != raster.bytes) {
        state.SkipWithError("join did not restore the photograph");
    }
    state.counters["pixel"] = perPixel(raster);
}

} // namespace
} // namespace talvex::bench

int main(int argc, char** argv) {
    using namespace talvex;
    using namespace talvex::bench;
    static std::vector<Raster> photos;
    std::vector<std::string> names;
    for (const std::string& path : photoPaths()) {
        Raster raster;
        if (loadPhoto(path, raster)) {
            photos.push_back(std::move(raster));
            names.push_back(photoName(path));
        }
    }
    for (size_t i = 0; i < photos.size(); ++i) {
        const Raster& photo = photos[i];
        benchmark::RegisterBenchmark(("predictPlane/" + names[i]).c_str(), predict, photo)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("unpredictPlane/" + names[i]).c_str(), unpredict, photo)
            ->Unit(benchmark::kMillisecond);
        for (int32_t depth = 1; depth <= 3; ++depth) {
            const std::string suffix = "/d" + std::to_string(depth) + "/" + names[i];
            benchmark::RegisterBenchmark(("splitLowBits" + suffix).c_str(), split, photo, depth)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("joinLowBits" + suffix).c_str(), join, photo, depth)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Speed of the image transforms on the photographs, single-threaded, in nanoseconds per pixel:
// median edge prediction of a channel plane row by row and its inverse on one plane and on three
// together, and the low-bit split and join at every depth (each including the fixed cost of its
// 2^24-entry tables), all in the forms the engine runs.
#include "photo_source.h"
#include "transforms/transforms.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

namespace talvex::bench {
namespace {

// Seconds per pixel, shown by the library as ns (or us) per pixel.
benchmark::Counter perPixel(const Raster& raster) {
    // The cast makes the whole product a double, so a large picture cannot overflow an integer.
    // For 2,000,000 pixels in 4 ms per iteration the counter shows 2 ns.
    return benchmark::Counter(static_cast<double>(raster.width) * raster.height,
                              benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}

// Channel c of the picture (0 red, 1 green less red, 2 blue less red) as a 16-bit plane: the
// planes the engine predicts.
std::vector<int16_t> channelPlane(const Raster& raster, int channel) {
    std::vector<int16_t> plane(raster.bytes.size() / 3);
    for (size_t i = 0; i < plane.size(); ++i) {
        // The bytes of a pixel lie in the order blue, green, red. The offset 2 − channel below
        // therefore picks green (1) for channel 1 and blue (0) for channel 2.
        const int red = raster.bytes[3 * i + 2];
        // A difference of two bytes lies between −255 and 255, which needs the signed 16-bit type:
        // blue 10 with red 200 gives −190.
        plane[i] =
            static_cast<int16_t>(channel == 0 ? red : raster.bytes[3 * i + 2 - channel] - red);
    }
    return plane;
}

void predictRows(const Raster& raster, const std::vector<int16_t>& values,
                 std::vector<int16_t>& residuals) {
    const auto width = static_cast<size_t>(raster.width);
    // One pair serves all the rows, handed to each predictRow call in turn.
    int16_t lowest = 0;
    int16_t highest = 0;
    for (size_t y = 0; y < static_cast<size_t>(raster.height); ++y) {
        // The first row has nothing above it and gets an empty span. Later rows look at the
        // original values, never at residuals: with width 4 and y = 2, the row above starts at
        // index 4 and the current one at 8.
        const std::span<const int16_t> above =
            y == 0 ? std::span<const int16_t>{}
                   : std::span<const int16_t>(values).subspan((y - 1) * width, width);
        predictRow(above, std::span<const int16_t>(values).subspan(y * width, width),
                   std::span(residuals).subspan(y * width, width), lowest, highest);
    }
    benchmark::DoNotOptimize(lowest);
    benchmark::DoNotOptimize(highest);
}

void predict(benchmark::State& state, const Raster& raster) {
    // Green less red is used, so the timed plane can hold negative values as well as positive
    // ones.
    const std::vector<int16_t> values = channelPlane(raster, 1);
    // Allocated once before the loop, so the timing covers the prediction and not the allocation.
    std::vector<int16_t> residuals(values.size());
    for (auto _ : state) {
        predictRows(raster, values, residuals);
        benchmark::DoNotOptimize(residuals.data());
    }
    state.counters["pixel"] = perPixel(raster);
}

// The inverse on the first `planes` channel planes together.
void unpredict(benchmark::State& state, const Raster& raster, int planes) {
    std::vector<std::vector<int16_t>> residuals;
    for (int c = 0; c < planes; ++c) {
        const std::vector<int16_t> values = channelPlane(raster, c);
        // Adds a zero-filled vector of the plane's length, which predictRows then fills through
        // back().
        residuals.emplace_back(values.size());
        predictRows(raster, values, residuals.back());
    }
    // unpredictPlanes overwrites its input with the restored values, so it runs on this copy and
    // `residuals` keeps the originals.
    std::vector<std::vector<int16_t>> work = residuals;
    std::vector<std::span<int16_t>> spans(work.begin(), work.end());
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t c = 0; c < work.size(); ++c) {
            // Every iteration needs fresh residuals, or the second would undo the prediction of
            // already restored values. The copy is untimed, and it writes into the existing
            // storage so that the spans stay valid.
            std::copy(residuals[c].begin(), residuals[c].end(), work[c].begin());
        }
        state.ResumeTiming();
        unpredictPlanes(spans, raster.width, raster.height);
        benchmark::DoNotOptimize(work.data());
    }
    // `work` still holds the last iteration's output. Its plane 0 is red alone, which channelPlane
    // can rebuild from the picture for comparison.
    if (work[0] != channelPlane(raster, 0)) {
        state.SkipWithError("unpredictPlanes did not restore the plane");
    }
    state.counters["pixel"] = perPixel(raster);
}

void split(benchmark::State& state, const Raster& raster, int32_t depth) {
    std::vector<int32_t> ranks(raster.bytes.size() / 3);
    for (auto _ : state) {
        // Both objects are new in each iteration, so setting them up is part of the measured time
        // and no marks carry over.
        CodeMarks marks;
        IntList list;
        // The codes are marked first, because the stored list and the ranks below are both drawn
        // from the marks.
        if (!markPictureCodes(raster, depth, marks) || !storedCodeList(marks, list)) {
            state.SkipWithError("split failed");
            break;
        }
        pictureRanks(marks, raster, 0, ranks);
        benchmark::DoNotOptimize(list.values.data());
        benchmark::DoNotOptimize(ranks.data());
    }
    state.counters["pixel"] = perPixel(raster);
}

void join(benchmark::State& state, const Raster& raster, int32_t depth) {
    // Everything up to the state loop prepares the join's inputs with the same calls that split
    // times, and is not measured here.
    CodeMarks marks;
    IntList stored;
    markPictureCodes(raster, depth, marks);
    storedCodeList(marks, stored);
    std::vector<int32_t> ranks(raster.bytes.size() / 3);
    pictureRanks(marks, raster, 0, ranks);
    const std::vector<uint16_t> ranks16(ranks.begin(), ranks.end());
    std::vector<int16_t> high[3];
    for (int c = 0; c < 3; ++c) {
        high[c].resize(ranks.size());
    }
    for (size_t i = 0; i < ranks.size(); ++i) {
        // Each channel loses its low bits before red is subtracted; shifting the difference
        // instead could give another number. At depth 2, red 203 and green 88 become 50 and 22, so
        // the plane holds −28, whereas −115 >> 2 is −29.
        const int red = raster.bytes[3 * i + 2] >> depth;
        high[0][i] = static_cast<int16_t>(red);
        high[1][i] = static_cast<int16_t>((raster.bytes[3 * i + 1] >> depth) - red);
        high[2][i] = static_cast<int16_t>((raster.bytes[3 * i] >> depth) - red);
    }
    Raster out;
    // The output picture is allocated once and overwritten by every iteration, which keeps its
    // allocation out of the timing.
    allocateRaster(out, raster.width, raster.height);
    for (auto _ : state) {
        state.PauseTiming();
        // The join gets its own copy of the list each time, made while the clock is stopped, so
        // whatever it does to the list cannot reach the next iteration.
        IntList list = stored;
        state.ResumeTiming();
        if (!joinLowBitPlanes(high[0], high[1], high[2], ranks16, list, depth, out)) {
            state.SkipWithError("join failed");
            break;
        }
        benchmark::DoNotOptimize(out.bytes.data());
    }
    // Compares every byte of the last joined picture with the source, so high parts and low bits
    // must both have come back.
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
        // A photograph that does not load is left out of both vectors, so index i still pairs a
        // picture with its own name.
        if (loadPhoto(path, raster)) {
            photos.push_back(std::move(raster));
            names.push_back(photoName(path));
        }
    }
    for (size_t i = 0; i < photos.size(); ++i) {
        const Raster& photo = photos[i];
        benchmark::RegisterBenchmark(("predictRow/" + names[i]).c_str(), predict, photo)
            ->Unit(benchmark::kMillisecond);
        // The trailing 1 or 3 is passed on as the `planes` argument of unpredict and also appears
        // in the benchmark's name.
        benchmark::RegisterBenchmark(("unpredictPlanes/1/" + names[i]).c_str(), unpredict, photo, 1)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("unpredictPlanes/3/" + names[i]).c_str(), unpredict, photo, 3)
            ->Unit(benchmark::kMillisecond);
        // Depth 0 would leave no low bits to split off, so the depths start at 1; each adds a
        // split and a join, named like "splitPicture/d2/" plus the photograph.
        for (int32_t depth = 1; depth <= 3; ++depth) {
            const std::string suffix = "/d" + std::to_string(depth) + "/" + names[i];
            benchmark::RegisterBenchmark(("splitPicture" + suffix).c_str(), split, photo, depth)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("joinLowBitPlanes" + suffix).c_str(), join, photo, depth)
                ->Unit(benchmark::kMillisecond);
        }
    }
    // The flags are parsed after registration but before the run, in time for a filter to choose
    // among the registered names.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

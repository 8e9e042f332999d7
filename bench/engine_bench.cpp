// Speed of the whole engine in memory: compress and restore between a raster and bytes, on the
// photographs at depths 0 and 1, on one thread and with the default threads, in megapixels per
// second (counter "MP/s").
#include "engine/engine.h"
#include "photo_source.h"

#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <vector>

namespace talvex {
namespace {

// Times compression and restoring of whole pictures held in memory. All pictures are loaded first,
// and only then are benchmarks registered with pointers to them, because a growing vector would
// move its elements. Each picture gets both benchmarks at every pairing of the two depths and two
// thread settings. The restoring benchmark makes its compressed input before the timed loop.
void setRate(benchmark::State& state, const Raster& raster) {
    // The value is for one iteration: 12 megapixels, 5 iterations and 2 s give 30 MP/s.
    state.counters["MP/s"] =
        benchmark::Counter(static_cast<double>(raster.width) * raster.height / 1e6,
                           benchmark::Counter::kIsIterationInvariantRate);
}

// The plain layout: the records alone, without the check.
EngineOptions plainOn(int threads) {
    EngineOptions options;
    options.threads = threads;
    options.checksum = false;
    return options;
}

// Compresses `raster` into `kvz`, which keeps its room from one call to the next.
bool compressInto(const Raster& raster, int32_t depth, int threads, std::vector<uint8_t>& kvz) {
    kvz.clear();
    const ByteSink keep = [&](std::span<const uint8_t> bytes) {
        kvz.insert(kvz.end(), bytes.begin(), bytes.end());
        return true;
    };
    return compress(raster, {DepthRule::Fixed, depth}, keep, plainOn(threads)).ok();
}

void compressPhoto(benchmark::State& state, const Raster* raster, int32_t depth, int threads) {
    std::vector<uint8_t> kvz;
    for (auto _ : state) {
        if (!compressInto(*raster, depth, threads, kvz)) {
            state.SkipWithError("compress failed");
            return;
        }
        benchmark::DoNotOptimize(kvz.data());
    }
    setRate(state, *raster);
}

void restorePhoto(benchmark::State& state, const Raster* raster, int32_t depth, int threads) {
    std::vector<uint8_t> kvz;
    if (!compressInto(*raster, depth, 0, kvz)) {
        state.SkipWithError("compress failed");
        return;
    }
    Raster restored;
    EngineOptions options;
    options.threads = threads;
    for (auto _ : state) {
        if (!restore(kvz, restored, options).ok()) {
            state.SkipWithError("restore failed");
            return;
        }
        benchmark::DoNotOptimize(restored.bytes.data());
    }
    setRate(state, *raster);
}

// The photographs of one megapixel or more, loaded once for the life of the process.
std::vector<Raster>& photos() {
    // Lives until the process ends, so the pointers held by the benchmarks stay valid while they
    // run.
    static std::vector<Raster> loaded;
    return loaded;
}

} // namespace
} // namespace talvex

int main(int argc, char** argv) {
    using namespace talvex;
    std::vector<std::string> names;
    for (const std::string& path : bench::photoPaths()) {
        Raster raster;
        if (bench::loadPhoto(path, raster) && int64_t{raster.width} * raster.height >= 1000000) {
            photos().push_back(std::move(raster));
            names.push_back(bench::photoName(path));
        }
    }
    for (size_t i = 0; i < photos().size(); ++i) {
        const Raster* raster = &photos()[i];
        for (const int32_t depth : {0, 1}) {
            for (const int threads : {1, 0}) {
                const std::string suffix = "/" + names[i] + "/depth" + std::to_string(depth) +
                                           (threads == 1 ? "/1thread" : "/default");
                benchmark::RegisterBenchmark(("compressInMemory" + suffix).c_str(), compressPhoto,
                                             raster, depth, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
                benchmark::RegisterBenchmark(("restoreInMemory" + suffix).c_str(), restorePhoto,
                                             raster, depth, threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

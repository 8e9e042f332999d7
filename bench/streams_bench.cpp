// Speed of the block codec and the records on the photographs' median-edge residual planes
// (R, G − R, B − R at depth 0): whole encodeBlock/decodeBlock calls and plane records, in
// nanoseconds per value (counter "time/value").
#include "photo_source.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

namespace talvex {
namespace {

std::vector<Plane> residualPlanes(const Raster& raster) {
    std::vector<Plane> planes(3);
    for (int channel = 0; channel < 3; ++channel) {
        Plane& plane = planes[channel];
        if (!allocatePlane(plane, raster.width, raster.height)) {
            return {};
        }
        for (int32_t y = 0; y < raster.height; ++y) {
            const uint8_t* row = raster.row(y);
            for (int32_t x = 0; x < raster.width; ++x) {
                const int32_t b = row[3 * x];
                const int32_t g = row[3 * x + 1];
                const int32_t r = row[3 * x + 2];
                plane.row(y)[x] = channel == 0 ? r : (channel == 1 ? g - r : b - r);
            }
        }
        predictPlane(plane);
    }
    return planes;
}

size_t valueCount(const std::vector<Plane>& planes) {
    size_t n = 0;
    for (const Plane& p : planes) {
        n += p.cells.size();
    }
    return n;
}

void setRate(benchmark::State& state, size_t values) {
    state.counters["time/value"] = benchmark::Counter(
        static_cast<double>(values),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void encodeBlocks(benchmark::State& state, const std::vector<Plane>* planes) {
    for (auto _ : state) {
        for (const Plane& plane : *planes) {
            CodedBlock block = encodeBlock(plane.cells);
            benchmark::DoNotOptimize(block.data.data());
        }
    }
    setRate(state, valueCount(*planes));
}

void decodeBlocks(benchmark::State& state, const std::vector<Plane>* planes) {
    std::vector<CodedBlock> blocks;
    for (const Plane& plane : *planes) {
        blocks.push_back(encodeBlock(plane.cells));
    }
    for (auto _ : state) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            IntList list;
            if (!decodeBlock(blocks[i].data, (*planes)[i].cells.size(), list)) {
                state.SkipWithError("block does not decode");
                return;
            }
            benchmark::DoNotOptimize(list.values.data());
        }
    }
    setRate(state, valueCount(*planes));
}

void planeRecords(benchmark::State& state, const std::vector<Plane>* planes) {
    std::vector<uint8_t> file;
    for (auto _ : state) {
        file.clear();
        for (const Plane& plane : *planes) {
            writePlaneRecord(plane, file);
        }
        size_t position = 0;
        for (const Plane& plane : *planes) {
            Plane out;
            allocatePlane(out, plane.width, plane.height);
            if (!readPlaneRecord(out, file, position, false)) {
                state.SkipWithError("record does not read back");
                return;
            }
            benchmark::DoNotOptimize(out.cells.data());
        }
    }
    setRate(state, valueCount(*planes));
}

} // namespace
} // namespace talvex

int main(int argc, char** argv) {
    using namespace talvex;
    benchmark::Initialize(&argc, argv);
    // Kept alive for the whole run: the benchmarks hold pointers to them.
    static const auto photos = bench::preparePhotos(residualPlanes);
    for (const auto& photo : photos) {
        const auto* planes = &photo.data;
        const std::string& name = photo.name;
        benchmark::RegisterBenchmark(("EncodeBlock/" + name).c_str(), encodeBlocks, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecodeBlock/" + name).c_str(), decodeBlocks, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("PlaneRecordsWriteAndRead/" + name).c_str(), planeRecords,
                                     planes)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

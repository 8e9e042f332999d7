// Speed of the block codec and the records on the photographs' median-edge residual planes
// (R, G − R, B − R at depth 0): whole encodeBlock/decodeBlock calls, and the records as the engine
// writes and reads them (16-bit blocks masked into records, then located, unmasked and decoded
// together on one thread), in nanoseconds per value (counter "time/value").
#include "photo_source.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <benchmark/benchmark.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace talvex {
namespace {

// A residual plane in 16 bits with its range, and the same values in 32 bits.
struct ResidualPlane {
    std::vector<int16_t> residuals;
    // The range starts inverted, lowest above highest, which stands for no values yet;
    // residualPlanes replaces both ends with the derived range.
    int16_t lowest = INT16_MAX;
    int16_t highest = INT16_MIN;
    // The whole-block benchmarks encode this copy, and records compares its decoded output with
    // it.
    std::vector<int32_t> values;
};

// The residual planes as the engine derives them, straight from the picture at depth 0.
std::vector<ResidualPlane> residualPlanes(const Raster& raster) {
    // Both factors are widened before the multiplication, so the product is not formed in 32 bits.
    const size_t count = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    std::vector<ResidualPlane> out(HighPlanes);
    HighPlaneSpans planes;
    // Each vector gets its full size before its span is taken: a later resize could move the
    // storage and leave the span pointing at freed memory.
    for (int k = 0; k < HighPlanes; ++k) {
        out[static_cast<size_t>(k)].residuals.resize(count);
        planes[k] = out[static_cast<size_t>(k)].residuals;
    }
    std::array<ValueRange, HighPlanes> ranges;
    // This one call fills the vectors in `out` through their spans and also yields the ranges, so
    // the loop below must come after it.
    deriveResidualRows(raster, 0, 0, raster.height, planes, ranges);
    for (int k = 0; k < HighPlanes; ++k) {
        ResidualPlane& plane = out[static_cast<size_t>(k)];
        plane.lowest = ranges[k].lowest;
        plane.highest = ranges[k].highest;
        // Assigning through iterators widens each int16_t to int32_t with its sign kept, so −5
        // stays −5.
        plane.values.assign(plane.residuals.begin(), plane.residuals.end());
    }
    return out;
}

size_t valueCount(const std::vector<ResidualPlane>& planes) {
    size_t n = 0;
    for (const ResidualPlane& p : planes) {
        // Values are summed over the planes, so three planes of 1000 values count as 3000 and the
        // result is a time per value, not per pixel.
        n += p.values.size();
    }
    return n;
}

void setRate(benchmark::State& state, size_t values) {
    // The library multiplies the count by the iterations, divides by the elapsed time and inverts
    // the quotient. With 3,000,000 values and 10 iterations in 0.06 s, that is 500 million values
    // a second, shown as 2 ns.
    state.counters["time/value"] = benchmark::Counter(
        static_cast<double>(values),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void encodeBlocks(benchmark::State& state, const std::vector<ResidualPlane>* planes) {
    for (auto _ : state) {
        for (const ResidualPlane& plane : *planes) {
            CodedBlock block = encodeBlock(plane.values);
            // Without this use of the result the compiler would be free to drop work whose output
            // nobody reads.
            benchmark::DoNotOptimize(block.data.data());
        }
    }
    setRate(state, valueCount(*planes));
}

void decodeBlocks(benchmark::State& state, const std::vector<ResidualPlane>* planes) {
    std::vector<CodedBlock> blocks;
    // Encoding happens before the state loop and so stays out of the timing. Blocks are pushed in
    // plane order, which lets index i below pair a block with its plane.
    for (const ResidualPlane& plane : *planes) {
        blocks.push_back(encodeBlock(plane.values));
    }
    for (auto _ : state) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            IntList list;
            // The number of values is handed in from the plane that was encoded.
            if (!decodeBlock(blocks[i].data, static_cast<int32_t>((*planes)[i].values.size()),
                             list)) {
                state.SkipWithError("block does not decode");
                return;
            }
            benchmark::DoNotOptimize(list.values.data());
        }
    }
    setRate(state, valueCount(*planes));
}

void records(benchmark::State& state, const std::vector<ResidualPlane>* planes) {
    std::vector<uint8_t> file;
    std::vector<std::vector<int32_t>> restored(planes->size());
    // The outputs get their final size up front because the decoding callback copies to a position
    // and never grows them.
    for (size_t p = 0; p < planes->size(); ++p) {
        restored[p].resize((*planes)[p].values.size());
    }
    for (auto _ : state) {
        // clear() keeps the capacity, so later iterations append without growing the buffer again.
        file.clear();
        for (const ResidualPlane& plane : *planes) {
            CodedBlock block = encodeBlock(plane.residuals, plane.lowest, plane.highest);
            // Masking changes the block in place and must come before the append, since the
            // reading half unmasks what it locates.
            maskBlockBytes(block.data);
            appendRecord(file, block.data);
        }
        std::vector<LargeBytes> blocks(planes->size());
        std::vector<BlockInput> inputs;
        size_t position = 0;
        for (size_t p = 0; p < planes->size(); ++p) {
            std::span<const uint8_t> masked;
            // The order matters: locateRecord sets `masked`, and the short circuit keeps
            // unmaskBlock from running when no record was found.
            if (!locateRecord(file, position, masked) || !unmaskBlock(masked, blocks[p])) {
                state.SkipWithError("record not found");
                return;
            }
            // Steps over the length field and the block, so a block of 100 masked bytes moves the
            // position by RecordLengthBytes + 100.
            position += RecordLengthBytes + masked.size();
            std::vector<int32_t>& out = restored[p];
            // The callback holds a reference to this plane's output, which stays valid because
            // `restored` is not resized while the inputs are in use.
            inputs.push_back({blocks[p], static_cast<int32_t>(out.size()),
                              [&out](size_t first, std::span<const int32_t> values) {
                                  // `first` counts values, not bytes: 1000 lands 4000 bytes into
                                  // the output, while the length has to be converted to bytes.
                                  std::memcpy(out.data() + first, values.data(),
                                              values.size() * sizeof(int32_t));
                                  return true;
                              }});
        }
        if (!decodeBlocksInto(inputs)) {
            state.SkipWithError("records do not decode");
            return;
        }
        benchmark::DoNotOptimize(restored.data());
    }
    // The check runs after the timed loop and sees what the last iteration wrote, as each one
    // overwrites `restored`.
    for (size_t p = 0; p < planes->size(); ++p) {
        if (restored[p] != (*planes)[p].values) {
            state.SkipWithError("records did not restore the values");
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
        // The pointer refers into the constant static container, whose elements stay where they
        // are until the program ends.
        const auto* planes = &photo.data;
        const std::string& name = photo.name;
        benchmark::RegisterBenchmark(("EncodeBlock/" + name).c_str(), encodeBlocks, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecodeBlock/" + name).c_str(), decodeBlocks, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("RecordsWriteAndRead/" + name).c_str(), records, planes)
            ->Unit(benchmark::kMillisecond);
    }
    // Registration only records the benchmarks; they run here, after every photograph has been
    // prepared.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

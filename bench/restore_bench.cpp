// Where a restore's time goes, stage by stage, on the photographs of one megapixel or more at
// depths 0 and 1, one thread each unless said: reading the .kvz file and hashing it, decoding each
// record alone and all of them together, unpredicting the three planes, the depth-0 combine or the
// low-bit join, making the bitmap's bytes, writing the bitmap file; then the whole restore, in
// memory (into a raster) and to a file (restoreImage), on one thread and with the default threads.
// Milliseconds per call.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "engine/trailer.h"
#include "photo_source.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace talvex {
namespace {

// Each case's .kvz and .bmp path lies in this folder. main creates it before the first prepare,
// which opens files in it by full path.
const char* const Folder = "/tmp/talvex-restore-bench";

// A photograph compressed with its trailer at one depth, the file on disk, and every stage's
// input made once.
struct Case {
    // main sets name, depth and picture; prepare derives all the other fields from these three.
    std::string name;
    int32_t depth = 0;
    Raster picture;
    std::vector<uint8_t> kvz;
    std::string kvzPath;
    // prepare only names this file. writeFile and wholeToFile both write it, each iteration over
    // the result of the one before.
    std::string bmpPath;
    kvz::Layout layout;
    std::vector<LargeBytes> blocks;         // every record unmasked
    std::vector<std::vector<int16_t>> high; // the three planes' residuals
    // Values of the record right after the three planes, narrowed to 16 bits. Only the join at a
    // depth other than 0 reads them.
    std::vector<uint16_t> ranks;
    IntList codeList;
};

// The registered benchmarks hold bare Case pointers. Each case therefore has its own allocation,
// whose address stays the same when the vector grows, and the static vector keeps it alive until
// the process ends.
std::vector<std::unique_ptr<Case>>& cases() {
    static std::vector<std::unique_ptr<Case>> all;
    return all;
}

// Runs the whole restore input chain once, untimed: compress, store the file, walk its layout,
// unmask and decode each record. It returns false at the first step that fails, and main then
// leaves the case out.
bool prepare(Case& c) {
    c.kvz.clear();
    // The sink appends, so the bytes end up whole and in order in kvz even when they arrive in
    // several pieces.
    const ByteSink keep = [&](std::span<const uint8_t> bytes) {
        c.kvz.insert(c.kvz.end(), bytes.begin(), bytes.end());
        return true;
    };
    EngineOptions options;
    options.checksum = true;
    if (!compress(c.picture, {DepthRule::Fixed, c.depth}, keep, options).ok()) {
        return false;
    }
    // The depth is part of the name because a photograph gives one case per depth: "kodim04" at
    // depth 1 becomes kodim04-d1.kvz.
    c.kvzPath = std::string(Folder) + "/" + c.name + "-d" + std::to_string(c.depth) + ".kvz";
    c.bmpPath = std::string(Folder) + "/" + c.name + "-d" + std::to_string(c.depth) + ".bmp";
    OutputFile file;
    // The steps depend on this order, and the first failure stops the rest. The file has to be
    // committed here because readFile and wholeToFile later open it by its path.
    if (!file.open(c.kvzPath.c_str()) || !file.write(c.kvz) || !file.commit() ||
        !kvz::walkLayout(c.kvz, c.layout)) {
        return false;
    }
    // Three bytes per pixel, so this is the number of values in one plane: a 1000 × 1000 picture
    // has 3,000,000 bytes and 1,000,000 values per plane.
    const size_t pixels = c.picture.bytes.size() / 3;
    // Blocks are added in record order, so index r means the same record in the layout, in blocks
    // and in the benchmark names.
    for (const kvz::RecordSpan& span : c.layout.records) {
        c.blocks.emplace_back();
        if (!unmaskBlock(span.maskedBlock, c.blocks.back())) {
            return false;
        }
    }
    // The planes get their full size first, because narrowResiduals writes through a bare pointer
    // and cannot make room.
    c.high.assign(HighPlanes, std::vector<int16_t>(pixels));
    for (size_t r = 0; r < c.blocks.size(); ++r) {
        IntList values;
        if (!decodeBlock(c.blocks[r], -1, values)) {
            return false;
        }
        // The position decides what a record is: 0 to 2 are the planes, 3 the ranks, and anything
        // after that the code list.
        if (r < HighPlanes) {
            narrowResiduals(values.values, c.high[r].data());
        } else if (r == HighPlanes) {
            c.ranks.assign(values.values.begin(), values.values.end());
        } else {
            c.codeList = values;
        }
    }
    return true;
}

// The byte limit is 2^32, or 4 GiB. The buffer lives outside the loop, so later iterations can
// reuse its room.
void readFile(benchmark::State& state, const Case* c) {
    std::vector<uint8_t> bytes;
    for (auto _ : state) {
        if (!readWholeFile(c->kvzPath.c_str(), bytes, int64_t{1} << 32)) {
            state.SkipWithError("cannot read");
            return;
        }
        benchmark::DoNotOptimize(bytes.data());
    }
}

// Hashes the copy in memory, so no file access is part of the time.
void hashFile(benchmark::State& state, const Case* c) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(trailer::fileHash(c->kvz));
    }
}

// Serves every record, not just the planes, with a buffer of one value per pixel. A chunk that
// would pass its end is decoded but not stored: with room for 1,000,000 values, a chunk of 2,000
// starting at 999,000 is dropped.
void decodeRecord(benchmark::State& state, const Case* c, size_t record) {
    std::vector<int16_t> out(c->picture.bytes.size() / 3);
    for (auto _ : state) {
        const bool ok = decodeBlockInto(c->blocks[record], -1,
                                        [&](size_t first, std::span<const int32_t> values) {
                                            if (first + values.size() <= out.size()) {
                                                narrowResiduals(values, out.data() + first);
                                            }
                                            // True is returned for a dropped chunk too, so
                                            // decoding goes on to the end of the block.
                                            return true;
                                        });
        if (!ok) {
            state.SkipWithError("does not decode");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
}

void decodeTogether(benchmark::State& state, const Case* c) {
    std::vector<std::vector<int16_t>> out(c->blocks.size(),
                                          std::vector<int16_t>(c->picture.bytes.size() / 3));
    std::vector<BlockInput> inputs(c->blocks.size());
    for (size_t r = 0; r < inputs.size(); ++r) {
        inputs[r].bytes = c->blocks[r];
        // The callback captures the buffers by reference and r by value, since r changes while the
        // inputs are being built. The buffers must outlive the inputs and keep their size.
        inputs[r].take = [&out, r](size_t first, std::span<const int32_t> values) {
            if (first + values.size() <= out[r].size()) {
                narrowResiduals(values, out[r].data() + first);
            }
            return true;
        };
    }
    for (auto _ : state) {
        if (!decodeBlocksInto(inputs)) {
            state.SkipWithError("does not decode");
            return;
        }
        benchmark::DoNotOptimize(out[0].data());
    }
}

// The planes are changed in place, so every iteration needs fresh residuals. Without the new copy
// the second iteration would work on values that are already unpredicted. The copy is made while
// the timer is paused.
void unpredict(benchmark::State& state, const Case* c) {
    std::vector<std::vector<int16_t>> planes = c->high;
    for (auto _ : state) {
        state.PauseTiming();
        planes = c->high;
        state.ResumeTiming();
        const std::array<std::span<int16_t>, HighPlanes> spans{planes[0], planes[1], planes[2]};
        unpredictPlanes(spans, c->picture.width, c->picture.height);
        benchmark::DoNotOptimize(planes[0].data());
    }
}

// The planes as values, for the stages after the unpredict.
std::vector<std::vector<int16_t>> values(const Case& c) {
    // Works on a copy, because unpredictPlanes overwrites its input and the case's residuals are
    // needed again by other benchmarks.
    std::vector<std::vector<int16_t>> planes = c.high;
    const std::array<std::span<int16_t>, HighPlanes> spans{planes[0], planes[1], planes[2]};
    unpredictPlanes(spans, c.picture.width, c.picture.height);
    return planes;
}

// Times the last step before the bitmap. Depth 0 combines the planes directly; any other depth
// also needs the ranks and the code list. The planes are unpredicted once, before the loop.
void fillPixels(benchmark::State& state, const Case* c) {
    const std::vector<std::vector<int16_t>> planes = values(*c);
    Raster raster;
    allocateRaster(raster, c->picture.width, c->picture.height);
    const size_t pixels = raster.bytes.size() / 3;
    for (auto _ : state) {
        if (c->depth == 0) {
            combineDepthZeroPixels({planes[0], planes[1], planes[2]}, 0, pixels, raster);
        } else {
            // The join gets a new copy of the code list each time, so the shared case stays as
            // prepared. This copy is part of the measured time.
            IntList list = c->codeList;
            if (!joinLowBitPlanes(planes[0], planes[1], planes[2], c->ranks, list, c->depth,
                                  raster)) {
                state.SkipWithError("does not join");
                return;
            }
        }
        benchmark::DoNotOptimize(raster.bytes.data());
    }
}

// Room is reserved before the loop and clear() keeps it, so the timed part is making and appending
// the bytes rather than growing the buffer.
void bitmapBytes(benchmark::State& state, const Case* c) {
    std::vector<uint8_t> out;
    out.reserve(bmpFileBytes(c->picture.width, c->picture.height));
    const ByteSink sink = [&out](std::span<const uint8_t> bytes) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return true;
    };
    for (auto _ : state) {
        out.clear();
        writeBmpTo(sink, c->picture, c->picture.width, c->picture.height);
        benchmark::DoNotOptimize(out.data());
    }
}

void writeFile(benchmark::State& state, const Case* c) {
    for (auto _ : state) {
        if (!writeBmp(c->bmpPath.c_str(), c->picture, c->picture.width, c->picture.height)) {
            state.SkipWithError("cannot write");
            return;
        }
    }
}

// Starts from the bytes in memory and reuses one raster, so compared with wholeToFile it leaves
// out reading the .kvz file and writing the bitmap.
void wholeInMemory(benchmark::State& state, const Case* c, int threads) {
    Raster restored;
    EngineOptions options;
    options.threads = threads;
    for (auto _ : state) {
        if (!restore(c->kvz, restored, options).ok()) {
            state.SkipWithError("restore failed");
            return;
        }
        benchmark::DoNotOptimize(restored.bytes.data());
    }
}

void wholeToFile(benchmark::State& state, const Case* c, int threads) {
    EngineOptions options;
    options.threads = threads;
    for (auto _ : state) {
        if (!restoreImage(c->kvzPath.c_str(), c->bmpPath.c_str(), options)) {
            state.SkipWithError("restoreImage failed");
            return;
        }
    }
}

// Args is deduced from both the function and the values, and the two must agree exactly:
// decodeRecord takes a size_t, so its record index has to be passed as a size_t. Real time is used
// because work on other threads would not show in the main thread's CPU time.
template <typename... Args>
void add(const std::string& name, const Case* c,
         void (*run)(benchmark::State&, const Case*, Args...), Args... args) {
    benchmark::RegisterBenchmark(name.c_str(), run, c, args...)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

} // namespace
} // namespace talvex

// All cases are prepared before any benchmark is registered, and all are registered before the run
// starts. A photograph that cannot be loaded or prepared is skipped and the rest still run.
int main(int argc, char** argv) {
    using namespace talvex;
    std::filesystem::create_directories(Folder);
    for (const std::string& path : bench::photoPaths()) {
        Raster raster;
        // The product is taken in 64 bits, as large sides could overflow 32. A picture of 1000 ×
        // 1000 is just large enough; 1200 × 800 gives 960,000 and is skipped.
        if (!bench::loadPhoto(path, raster) || int64_t{raster.width} * raster.height < 1000000) {
            continue;
        }
        for (const int32_t depth : {0, 1}) {
            auto c = std::make_unique<Case>();
            c->name = bench::photoName(path);
            c->depth = depth;
            c->picture = raster;
            if (!prepare(*c)) {
                std::fprintf(stderr, "cannot prepare %s\n", path.c_str());
                continue;
            }
            cases().push_back(std::move(c));
        }
    }
    for (const std::unique_ptr<Case>& owned : cases()) {
        const Case* c = owned.get();
        const std::string suffix = "/" + c->name + "/depth" + std::to_string(c->depth);
        add("readFile" + suffix, c, readFile);
        add("hashFile" + suffix, c, hashFile);
        // The number of these benchmarks follows the records found in the file, so it can differ
        // between depths.
        for (size_t r = 0; r < c->blocks.size(); ++r) {
            add("decodeRecord" + std::to_string(r) + suffix, c, decodeRecord, r);
        }
        add("decodeTogether" + suffix, c, decodeTogether);
        add("unpredict" + suffix, c, unpredict);
        add(std::string(c->depth == 0 ? "combine" : "join") + suffix, c, fillPixels);
        add("bitmapBytes" + suffix, c, bitmapBytes);
        add("writeFile" + suffix, c, writeFile);
        // A thread count of 1 keeps the work on one thread; 0 leaves the choice to the engine and
        // is reported as "default".
        for (const int threads : {1, 0}) {
            const std::string how = threads == 1 ? "/1thread" : "/default";
            add("restoreInMemory" + suffix + how, c, wholeInMemory, threads);
            add("restoreImage" + suffix + how, c, wholeToFile, threads);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Speed of the block codec and the records on the photographs' median-edge residual planes
// (R, G − R, B − R at depth 0): whole encodeBlock/decodeBlock calls, and the records as the engine
// writes and reads them (16-bit blocks masked into records, then located, unmasked and decoded
// together on one thread), in nanoseconds per value (counter "time/value"). Pairs that should
// run alike: the push encoder fed row by row against encodeBlock on the 16-bit plane, and the
// piecewise reader over the stored (masked) bytes, read as from a file, against decodeBlockInto
// and decodeBlocksInto on the unmasked blocks.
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
    // Row length, which pushEncodeBlocks uses as its step through the residuals.
    int32_t width = 0;
    std::vector<int16_t> residuals;
    // The two bounds start as an empty range, lowest above highest, until residualPlanes copies in
    // the range found for the plane.
    int16_t lowest = INT16_MAX;
    int16_t highest = INT16_MIN;
    // Input for the 32-bit encodeBlock calls, and the reference that decoded values are compared
    // with.
    std::vector<int32_t> values;
};

// The residual planes as the engine derives them, straight from the picture at depth 0.
std::vector<ResidualPlane> residualPlanes(const Raster& raster) {
    // Both sides are widened before they are multiplied, so the product is not formed in 32 bits.
    const size_t count = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    std::vector<ResidualPlane> out(HighPlanes);
    HighPlaneSpans planes;
    for (int k = 0; k < HighPlanes; ++k) {
        // Each plane gets its full size before its span is taken; a later resize could move the
        // storage and leave the span pointing at the old place.
        out[static_cast<size_t>(k)].residuals.resize(count);
        planes[k] = out[static_cast<size_t>(k)].residuals;
    }
    std::array<ValueRange, HighPlanes> ranges;
    // All rows are derived in one call, which writes the residuals through the spans and gives one
    // range per plane. The encoder is later handed that range along with the values.
    deriveResidualRows(raster, 0, 0, raster.height, planes, ranges);
    for (int k = 0; k < HighPlanes; ++k) {
        ResidualPlane& plane = out[static_cast<size_t>(k)];
        plane.width = raster.width;
        plane.lowest = ranges[k].lowest;
        plane.highest = ranges[k].highest;
        plane.values.assign(plane.residuals.begin(), plane.residuals.end());
    }
    return out;
}

// Counts over all planes, because one iteration handles all of them: a 1000 × 1000 picture gives
// 3,000,000 values.
size_t valueCount(const std::vector<ResidualPlane>& planes) {
    size_t n = 0;
    for (const ResidualPlane& p : planes) {
        n += p.values.size();
    }
    return n;
}

void setRate(benchmark::State& state, size_t values) {
    // The library multiplies the count by the iterations, divides by the time and then inverts the
    // result. With 3,000,000 values and 30 ms an iteration, that is 100,000,000 values per second,
    // shown as 10 ns per value.
    state.counters["time/value"] = benchmark::Counter(
        static_cast<double>(values),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Encodes from the 32-bit values without giving a range; encodeShortBlocks codes the same values
// from 16 bits with the range known.
void encodeBlocks(benchmark::State& state, const std::vector<ResidualPlane>* planes) {
    for (auto _ : state) {
        for (const ResidualPlane& plane : *planes) {
            CodedBlock block = encodeBlock(plane.values);
            benchmark::DoNotOptimize(block.data.data());
        }
    }
    setRate(state, valueCount(*planes));
}

void decodeBlocks(benchmark::State& state, const std::vector<ResidualPlane>* planes) {
    // The blocks are encoded once before the loop, so only decoding is timed.
    std::vector<CodedBlock> blocks;
    for (const ResidualPlane& plane : *planes) {
        blocks.push_back(encodeBlock(plane.values));
    }
    for (auto _ : state) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            // A new list for each block, so making room for the values is part of the time, unlike
            // in the decodeEach benchmark, which reuses one buffer.
            IntList list;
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

// One iteration is a full round trip: encode, mask and append every plane, then locate, unmask and
// decode them together. The time per value therefore covers both writing and reading.
void records(benchmark::State& state, const std::vector<ResidualPlane>* planes) {
    std::vector<uint8_t> file;
    std::vector<std::vector<int32_t>> restored(planes->size());
    for (size_t p = 0; p < planes->size(); ++p) {
        // The buffers are sized here because the callbacks below copy straight into them without
        // making room or checking bounds.
        restored[p].resize((*planes)[p].values.size());
    }
    for (auto _ : state) {
        file.clear();
        for (const ResidualPlane& plane : *planes) {
            CodedBlock block = encodeBlock(plane.residuals, plane.lowest, plane.highest);
            // Masking comes before appending because the record holds the masked form; the reading
            // half gets these bytes from locateRecord and undoes the masking with unmaskBlock.
            maskBlockBytes(block.data);
            appendRecord(file, block.data);
        }
        // The vector has its full size from the start, so no block moves while the inputs are
        // being built from them. The blocks are needed until decodeBlocksInto has returned.
        std::vector<LargeBytes> blocks(planes->size());
        std::vector<BlockInput> inputs;
        size_t position = 0;
        for (size_t p = 0; p < planes->size(); ++p) {
            std::span<const uint8_t> masked;
            if (!locateRecord(file, position, masked) || !unmaskBlock(masked, blocks[p])) {
                state.SkipWithError("record not found");
                return;
            }
            // Steps over the length field and the block, to where the next record starts. A masked
            // block of 1,000 bytes moves the position by RecordLengthBytes + 1,000.
            position += RecordLengthBytes + masked.size();
            // The callback captures this reference, which stands for the element of restored
            // itself, so it stays valid after this turn of the loop has ended.
            std::vector<int32_t>& out = restored[p];
            inputs.push_back({blocks[p], static_cast<int32_t>(out.size()),
                              [&out](size_t first, std::span<const int32_t> values) {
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
    // Compares what the last iteration restored with the original values, outside the timed loop.
    // A mismatch marks the whole benchmark as failed.
    for (size_t p = 0; p < planes->size(); ++p) {
        if (restored[p] != (*planes)[p].values) {
            state.SkipWithError("records did not restore the values");
        }
    }
    setRate(state, valueCount(*planes));
}

// The counterpart of pushEncodeBlocks: same 16-bit values and same range, but handed over in a
// single call.
void encodeShortBlocks(benchmark::State& state, const std::vector<ResidualPlane>* planes) {
    for (auto _ : state) {
        for (const ResidualPlane& plane : *planes) {
            CodedBlock block = encodeBlock(plane.residuals, plane.lowest, plane.highest);
            benchmark::DoNotOptimize(block.data.data());
        }
    }
    setRate(state, valueCount(*planes));
}

// The values pushed a row at a time; the block kept whole, or handed out chunk by chunk to a
// sink that masks it.
void pushEncodeBlocks(benchmark::State& state, const std::vector<ResidualPlane>* planes,
                      bool toSink) {
    size_t handedOut = 0;
    // The sink masks each chunk in place, which is why it takes writable bytes. Counting them
    // gives the sink a result that is used after the loop.
    const BlockSink sink = [&handedOut](std::span<uint8_t> bytes) {
        maskBlockBytes(bytes);
        handedOut += bytes.size();
        return true;
    };
    for (auto _ : state) {
        for (const ResidualPlane& plane : *planes) {
            // The encoder is told the number of values and their range before it sees the first
            // value. Without a sink, the block is kept and comes back from finish().
            BlockEncoder encoder = toSink
                                       ? BlockEncoder(static_cast<int32_t>(plane.residuals.size()),
                                                      plane.lowest, plane.highest, sink)
                                       : BlockEncoder(static_cast<int32_t>(plane.residuals.size()),
                                                      plane.lowest, plane.highest);
            const std::span<const int16_t> values = plane.residuals;
            // The plane's size is width × height, so the steps end exactly at its end and each
            // subspan is a full row. A plane 6 wide and 2 high is added at 0 and at 6.
            for (size_t at = 0; at < values.size(); at += static_cast<size_t>(plane.width)) {
                encoder.add(values.subspan(at, static_cast<size_t>(plane.width)));
            }
            // Called once all the values announced to the constructor have been added.
            CodedBlock block = encoder.finish();
            benchmark::DoNotOptimize(block.data.data());
        }
    }
    benchmark::DoNotOptimize(handedOut);
    setRate(state, valueCount(*planes));
}

// The planes' blocks, unmasked, and as stored.
struct Blocks {
    // Both lists are in plane order and hold the same blocks, so the two ways of decoding work on
    // equal data.
    std::vector<CodedBlock> plain;
    std::vector<std::vector<uint8_t>> stored;
};

Blocks blocksOf(const std::vector<ResidualPlane>& planes) {
    Blocks blocks;
    for (const ResidualPlane& plane : planes) {
        blocks.plain.push_back(encodeBlock(plane.residuals, plane.lowest, plane.highest));
        const LargeBytes& data = blocks.plain.back().data;
        // The bytes are copied before masking, since maskBlockBytes changes them in place and the
        // plain block must stay readable for decodeBlockInto.
        blocks.stored.emplace_back(data.begin(), data.end());
        maskBlockBytes(blocks.stored.back());
    }
    return blocks;
}

// A stored block read from its start, as a file's bytes would be.
BlockSource storedSource(const std::vector<uint8_t>& stored, size_t& position) {
    // The returned source holds references to the bytes and to the position, so the caller must
    // keep both alive and in place for as long as the source is used.
    position = 0;
    return [&stored, &position](std::span<uint8_t> into) {
        // Compares with what is left instead of adding to the position, so the sum cannot
        // overflow. With 100 bytes stored and the position at 90, asking for 16 copies nothing and
        // returns false; asking for 10 succeeds and moves the position to 100.
        if (into.size() > stored.size() - position) {
            return false;
        }
        std::memcpy(into.data(), stored.data() + position, into.size());
        position += into.size();
        return true;
    };
}

// One block after the other, each value copied out as it comes: decodeBlockInto, or the reader.
void decodeEach(benchmark::State& state, const std::vector<ResidualPlane>* planes, bool piecewise) {
    const Blocks blocks = blocksOf(*planes);
    // One buffer sized for the first plane serves all of them, as residualPlanes gives every plane
    // of a picture the same number of values.
    std::vector<int32_t> out(planes->front().values.size());
    for (auto _ : state) {
        for (size_t p = 0; p < planes->size(); ++p) {
            const auto count = static_cast<int32_t>((*planes)[p].values.size());
            bool decoded = true;
            if (piecewise) {
                // Declared before the reader, which uses it through its source, so that it
                // outlives the reader. Each block starts with its own position.
                size_t position = 0;
                BlockReader reader(storedSource(blocks.stored[p], position),
                                   blocks.stored[p].size(), count);
                std::span<const int32_t> values;
                // Each chunk lands right behind the one before it: chunks of 500 and 300 values go
                // to 0 and 500. The offset grows only after the copy.
                for (size_t first = 0; reader.next(values); first += values.size()) {
                    std::memcpy(out.data() + first, values.data(), values.size_bytes());
                }
                // The loop ends whenever next() returns false, so done() is asked whether the
                // block was really read to its end.
                decoded = reader.done();
            } else {
                decoded = decodeBlockInto(blocks.plain[p].data, count,
                                          [&out](size_t first, std::span<const int32_t> values) {
                                              std::memcpy(out.data() + first, values.data(),
                                                          values.size_bytes());
                                              return true;
                                          });
            }
            if (!decoded) {
                state.SkipWithError("block does not decode");
                return;
            }
            benchmark::DoNotOptimize(out.data());
        }
    }
    setRate(state, valueCount(*planes));
}

// The three planes side by side on one thread: decodeBlocksInto, or the readers in lockstep.
void decodeTogether(benchmark::State& state, const std::vector<ResidualPlane>* planes,
                    bool piecewise) {
    // Encoding and masking happen once, before the timed loop, for both ways of decoding.
    const Blocks blocks = blocksOf(*planes);
    std::vector<std::vector<int32_t>> out(planes->size());
    for (size_t p = 0; p < planes->size(); ++p) {
        out[p].resize((*planes)[p].values.size());
    }
    for (auto _ : state) {
        bool decoded = true;
        if (piecewise) {
            // Sized in full before any source is made, because every source keeps a reference to
            // its own element; growing the vector later would leave those references dangling.
            std::vector<size_t> positions(planes->size());
            std::vector<BlockReader> readers;
            std::vector<BlockReader*> pointers;
            for (size_t p = 0; p < planes->size(); ++p) {
                readers.emplace_back(storedSource(blocks.stored[p], positions[p]),
                                     blocks.stored[p].size(), static_cast<int32_t>(out[p].size()));
            }
            // Pointers are taken only after all readers are in the vector. Adding a reader can
            // move the earlier ones, and pointers taken in the first loop would then be wrong.
            for (BlockReader& reader : readers) {
                pointers.push_back(&reader);
            }
            std::vector<std::span<const int32_t>> values(planes->size());
            // How many values each plane has received so far, starting from zero. Each plane
            // advances by the length of its own chunk.
            std::vector<size_t> firsts(planes->size());
            while (nextChunksTogether(pointers, values)) {
                for (size_t p = 0; p < values.size(); ++p) {
                    std::memcpy(out[p].data() + firsts[p], values[p].data(),
                                values[p].size_bytes());
                    firsts[p] += values[p].size();
                }
            }
            // One reader that has not finished is enough to make the whole round count as failed.
            for (const BlockReader& reader : readers) {
                decoded = decoded && reader.done();
            }
        } else {
            std::vector<BlockInput> inputs;
            for (size_t p = 0; p < planes->size(); ++p) {
                std::vector<int32_t>& into = out[p];
                // Each input carries its own callback, bound to that plane's buffer, so the chunks
                // of different planes can arrive in any order between them.
                inputs.push_back({blocks.plain[p].data, static_cast<int32_t>(into.size()),
                                  [&into](size_t first, std::span<const int32_t> values) {
                                      std::memcpy(into.data() + first, values.data(),
                                                  values.size_bytes());
                                      return true;
                                  }});
            }
            decoded = decodeBlocksInto(inputs);
        }
        if (!decoded) {
            state.SkipWithError("blocks do not decode");
            return;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Checked once after the loop, so the comparison costs no measured time; it covers the values
    // left by the last iteration.
    for (size_t p = 0; p < planes->size(); ++p) {
        if (out[p] != (*planes)[p].values) {
            state.SkipWithError("blocks did not give the values");
        }
    }
    setRate(state, valueCount(*planes));
}

} // namespace
} // namespace talvex

int main(int argc, char** argv) {
    using namespace talvex;
    // Initialize reads the benchmark flags from the command line. Registration may follow it, but
    // must be complete before RunSpecifiedBenchmarks.
    benchmark::Initialize(&argc, argv);
    // Kept alive for the whole run: the benchmarks hold pointers to them.
    static const auto photos = bench::preparePhotos(residualPlanes);
    for (const auto& photo : photos) {
        // Points into the static list, which is const and so never moves its elements while the
        // benchmarks run.
        const auto* planes = &photo.data;
        const std::string& name = photo.name;
        benchmark::RegisterBenchmark(("EncodeBlock/" + name).c_str(), encodeBlocks, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecodeBlock/" + name).c_str(), decodeBlocks, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("RecordsWriteAndRead/" + name).c_str(), records, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("EncodeShortBlock/" + name).c_str(), encodeShortBlocks,
                                     planes)
            ->Unit(benchmark::kMillisecond);
        // The last argument picks the variant: false keeps the block whole in the encoder, true
        // hands it out to the masking sink.
        benchmark::RegisterBenchmark(("PushEncodeBlock/" + name).c_str(), pushEncodeBlocks, planes,
                                     false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("PushEncodeBlockToSink/" + name).c_str(), pushEncodeBlocks,
                                     planes, true)
            ->Unit(benchmark::kMillisecond);
        // Here and in the benchmarks below, false decodes the plain blocks from memory and true
        // reads the stored, masked ones piece by piece.
        benchmark::RegisterBenchmark(("DecodeBlockInto/" + name).c_str(), decodeEach, planes, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ReadBlockPiecewise/" + name).c_str(), decodeEach, planes,
                                     true)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecodeBlocksInto/" + name).c_str(), decodeTogether, planes,
                                     false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("ReadBlocksTogether/" + name).c_str(), decodeTogether, planes,
                                     true)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

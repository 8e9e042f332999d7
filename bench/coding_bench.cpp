// Speed of the arithmetic coder on what it codes in practice: the median-edge residuals of the
// photographs' planes R, G − R and B − R (depth 0), chunk by chunk with 32 context models as the
// block codec drives it. Reported in nanoseconds per symbol (counter "time/symbol").
#include "coding/coding.h"
#include "photo_source.h"
#include "transforms/transforms.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace talvex {
namespace {

// Times the coding of each photograph's residual planes in three ways: as runs, symbol by symbol,
// and with the planes decoded in lockstep. The pictures become symbol planes before anything is
// timed, and the benchmarks get pointers to them. The decoding benchmarks first encode the planes
// outside the timed loop and then read those chunks repeatedly. Both sides must cut a plane at the
// same places and start it with the same models and context 0, since the context carries over from
// one chunk to the next.
constexpr uint32_t CodeBuffer = 131072;
// Symbols per chunk, and the size of a decoder's scratch buffer. The last chunk of a plane may be
// shorter: 150000 symbols make chunks of 65536, 65536 and 18928.
constexpr size_t Chunk = 65536;
using Models = std::array<FrequencyModel, RunContexts>;

// One plane ready for the coder: each symbol lies in 0 to alphabetSize − 1.
struct SymbolPlane {
    std::vector<uint32_t> symbols; // residual − smallest residual
    uint32_t alphabetSize = 2;
};

// The residual planes as the engine derives them, straight from the picture at depth 0.
std::vector<SymbolPlane> residualPlanes(const Raster& raster) {
    const size_t count = static_cast<size_t>(raster.width) * static_cast<size_t>(raster.height);
    std::array<std::vector<int16_t>, HighPlanes> residuals;
    HighPlaneSpans planes;
    for (int k = 0; k < HighPlanes; ++k) {
        // The size must be final before the view is taken, because a later resize could move the
        // storage and leave planes[k] pointing at freed memory.
        residuals[k].resize(count);
        planes[k] = residuals[k];
    }
    std::array<ValueRange, HighPlanes> ranges;
    // Writes through the views into `residuals` and gives the range of each plane, which the shift
    // below needs.
    deriveResidualRows(raster, 0, 0, raster.height, planes, ranges);
    std::vector<SymbolPlane> out;
    for (int k = 0; k < HighPlanes; ++k) {
        SymbolPlane symbols;
        // Residuals from −200 to 180 need 381 symbols. A plane with a single value would need 1,
        // which is raised to 2.
        symbols.alphabetSize = std::max(2, ranges[k].highest - ranges[k].lowest + 1);
        symbols.symbols.reserve(count);
        for (const int16_t v : residuals[k]) {
            // Subtracting the lowest value makes each symbol non-negative: with a lowest value of
            // −200, −200 becomes 0 and 180 becomes 380.
            symbols.symbols.push_back(static_cast<uint32_t>(v - ranges[k].lowest));
        }
        out.push_back(std::move(symbols));
    }
    return out;
}

// Each pixel counts once per plane, so the rates are per coded symbol and not per pixel.
size_t symbolCount(const std::vector<SymbolPlane>& planes) {
    size_t n = 0;
    for (const SymbolPlane& p : planes) {
        n += p.symbols.size();
    }
    return n;
}

// Runs before each plane on the encoding and the decoding side alike, because planes differ in
// alphabet size.
void setAll(Models& models, uint32_t n) {
    for (FrequencyModel& m : models) {
        m.setAlphabetSize(n);
    }
}

// Encodes every plane into `out` as chunks, with the runs or with one encodeSymbol per symbol.
template <bool UseRun>
void encodePlanes(const std::vector<SymbolPlane>& planes, SymbolCoder& coder, Models& models,
                  std::vector<std::vector<uint8_t>>& out) {
    out.resize(planes.size());
    for (size_t p = 0; p < planes.size(); ++p) {
        setAll(models, planes[p].alphabetSize);
        // Clearing keeps the capacity, so later iterations can append without allocating that
        // memory again.
        out[p].clear();
        // Set once per plane and not per chunk. The decoder has to do the same, or it would pick
        // other models than the encoder from the second chunk on.
        uint32_t context = 0;
        const std::vector<uint32_t>& symbols = planes[p].symbols;
        for (size_t next = 0; next < symbols.size(); next += Chunk) {
            const auto piece =
                std::span(symbols).subspan(next, std::min(Chunk, symbols.size() - next));
            coder.startEncoder();
            if constexpr (UseRun) {
                coder.encodeRun(piece, models, context);
            } else {
                for (uint32_t s : piece) {
                    coder.encodeSymbol(s, models[context]);
                    // The low five bits of a symbol choose the model for the next one, so the
                    // index stays within 0 to 31: symbol 37 leads to model 5.
                    context = s & 31;
                }
            }
            // The present size is the place to write at, so the chunks of a plane lie back to
            // back, as the decoder's running position expects.
            coder.writeChunk(out[p], out[p].size());
        }
    }
}

// Mirrors encodePlanes. The symbol counts come from `planes`, and `scratch` must hold at least
// Chunk symbols, as each chunk overwrites the one before.
template <bool UseRun>
void decodePlanes(const std::vector<SymbolPlane>& planes,
                  const std::vector<std::vector<uint8_t>>& chunks, SymbolCoder& coder,
                  Models& models, std::vector<uint32_t>& scratch) {
    for (size_t p = 0; p < planes.size(); ++p) {
        setAll(models, planes[p].alphabetSize);
        uint32_t context = 0;
        // Handed to readChunk, which moves it on to the next chunk; nothing else in the loop
        // changes it.
        size_t position = 0;
        const size_t total = planes[p].symbols.size();
        for (size_t next = 0; next < total; next += Chunk) {
            const size_t n = std::min(Chunk, total - next);
            if (!coder.readChunk(chunks[p], position)) {
                std::abort();
            }
            const auto piece = std::span(scratch).first(n);
            if constexpr (UseRun) {
                coder.decodeRun(piece, models, context);
            } else {
                for (uint32_t& s : piece) {
                    s = coder.decodeSymbol(models[context]);
                    context = s & 31;
                }
            }
            coder.stopDecoder();
            // Makes the decoded symbols count as used, so the compiler can't drop the work.
            benchmark::DoNotOptimize(scratch.data());
        }
    }
}

// The planes together, chunk by chunk, their symbols in lockstep on one thread (decodeRuns), each
// plane with a coder and models of its own: what the engine's restore does on one thread.
struct PlaneLanes {
    std::deque<SymbolCoder> coders; // coders do not move
    std::vector<Models> models;
    std::vector<uint32_t> contexts;
    // The deque builds each coder in place and leaves the earlier ones where they are, so the
    // coders need not be movable.
    explicit PlaneLanes(size_t planes) : models(planes), contexts(planes) {
        for (size_t p = 0; p < planes; ++p) {
            coders.emplace_back(CodeBuffer);
        }
    }
    // Needed before each pass over the planes, since models and contexts still hold the state of
    // the previous pass.
    void reset(const std::vector<SymbolPlane>& planes) {
        for (size_t p = 0; p < planes.size(); ++p) {
            setAll(models[p], planes[p].alphabetSize);
            contexts[p] = 0;
        }
    }
};

// Needs at least one plane, and all planes of the same length, because the first one sets the
// chunk sizes for all. Planes taken from one raster meet this.
void decodeInterleaved(const std::vector<SymbolPlane>& planes,
                       const std::vector<std::vector<uint8_t>>& chunks, PlaneLanes& lanes,
                       std::vector<std::vector<uint32_t>>& scratch) {
    lanes.reset(planes);
    std::vector<size_t> positions(planes.size(), 0);
    const size_t total = planes[0].symbols.size();
    for (size_t next = 0; next < total; next += Chunk) {
        const size_t n = std::min(Chunk, total - next);
        std::vector<DecodeLane> run;
        for (size_t p = 0; p < planes.size(); ++p) {
            if (!lanes.coders[p].readChunk(chunks[p], positions[p])) {
                std::abort();
            }
            // The lane points at the stored context, so the value reached at the end of this chunk
            // is there for the next.
            run.push_back({&lanes.coders[p], std::span(scratch[p]).first(n), lanes.models[p],
                           &lanes.contexts[p]});
        }
        // Each lane must have its chunk loaded by now, which is why reading and decoding are
        // separate loops.
        SymbolCoder::decodeRuns(run);
        for (size_t p = 0; p < planes.size(); ++p) {
            lanes.coders[p].stopDecoder();
            benchmark::DoNotOptimize(scratch[p].data());
        }
    }
}

// Takes the symbols of one iteration. The harness multiplies by the iterations, divides by the
// seconds and inverts: 3 million symbols, 10 iterations and 0.6 s give 20 ns per symbol.
void setRate(benchmark::State& state, size_t symbols) {
    state.counters["time/symbol"] = benchmark::Counter(
        static_cast<double>(symbols),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <bool UseRun>
void encodeBench(benchmark::State& state, const std::vector<SymbolPlane>* planes) {
    SymbolCoder coder(CodeBuffer);
    Models models;
    std::vector<std::vector<uint8_t>> out;
    for (auto _ : state) {
        encodePlanes<UseRun>(*planes, coder, models, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Each iteration clears the output first, so these sizes are those of one pass: 1500000 bytes
    // for 3000000 symbols are 4 bits per symbol.
    size_t bytes = 0;
    for (const auto& o : out) {
        bytes += o.size();
    }
    state.counters["bits/symbol"] =
        8.0 * static_cast<double>(bytes) / static_cast<double>(symbolCount(*planes));
    setRate(state, symbolCount(*planes));
}

template <bool UseRun>
void decodeBench(benchmark::State& state, const std::vector<SymbolPlane>* planes) {
    SymbolCoder coder(CodeBuffer);
    Models models;
    std::vector<std::vector<uint8_t>> chunks;
    // Encoded as runs even when the decoding goes symbol by symbol, so both decoders are timed on
    // the same bytes.
    encodePlanes<true>(*planes, coder, models, chunks);
    std::vector<uint32_t> scratch(Chunk);
    for (auto _ : state) {
        decodePlanes<UseRun>(*planes, chunks, coder, models, scratch);
    }
    setRate(state, symbolCount(*planes));
}

void decodeInterleavedBench(benchmark::State& state, const std::vector<SymbolPlane>* planes) {
    SymbolCoder coder(CodeBuffer);
    Models models;
    std::vector<std::vector<uint8_t>> chunks;
    encodePlanes<true>(*planes, coder, models, chunks);
    PlaneLanes lanes(planes->size());
    // One buffer per plane, because the lanes write at the same time.
    std::vector<std::vector<uint32_t>> scratch(planes->size(), std::vector<uint32_t>(Chunk));
    for (auto _ : state) {
        decodeInterleaved(*planes, chunks, lanes, scratch);
    }
    setRate(state, symbolCount(*planes));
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
        benchmark::RegisterBenchmark(("EncodeResiduals/" + name).c_str(), encodeBench<true>, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecodeResiduals/" + name).c_str(), decodeBench<true>, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecodeResidualsInterleaved/" + name).c_str(),
                                     decodeInterleavedBench, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("EncodeResidualsSymbolBySymbol/" + name).c_str(),
                                     encodeBench<false>, planes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecodeResidualsSymbolBySymbol/" + name).c_str(),
                                     decodeBench<false>, planes)
            ->Unit(benchmark::kMillisecond);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

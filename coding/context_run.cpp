// Context-modelled runs. The coder's state is held in locals for the whole run and written back
// once at its end; each step is the same inline code as the symbol-by-symbol API (or, once four
// bytes are out, the windowed encoding step tested against it), so the bytes cannot differ from a
// loop of encodeSymbol/decodeSymbol. The decoder's lockstep form runs the same steps for two to
// four coders in turn, each lane with state of its own, so its symbols cannot differ from the
// lanes' own runs either.
#include "coding/coder_steps.h"
#include "coding/coding.h"

#include <algorithm>
#include <array>
#include <utility>

namespace talvex {

namespace {

constexpr uint32_t ContextMask = RunContexts - 1;
static_assert(LockstepLanes == 4, "the lockstep loops are written out for two to four lanes");
static_assert((RunContexts & ContextMask) == 0, "contexts are the symbol's low bits");

// True when every model has the same alphabet, so one decoding loop (with or without table)
// serves the whole run.
bool uniformAlphabet(std::span<FrequencyModel, RunContexts> models) {
    const uint32_t n = models[0].alphabetSize();
    return std::all_of(models.begin(), models.end(),
                       [n](const FrequencyModel& m) { return m.alphabetSize() == n; });
}

// The steps are forced inline: a lane's state must live in registers, which an out-of-line call
// taking it by reference would prevent.

// One lane's decoder state and the parts of its models that all of them share, as locals.
struct DecodeState {
    uint32_t offset;
    uint32_t width;
    uint8_t* cursor;
    uint32_t context;
    coder::SharedShape shape;
    FrequencyModel* models;
    uint32_t* out;
};

template <bool HasTable, coder::ShiftIn Shift = coder::ShiftIn::Branchless>
[[gnu::always_inline]] inline void decodeOneWith(DecodeState& lane, size_t i) {
    FrequencyModel& model = lane.models[lane.context];
    const uint32_t s = coder::decodeStep<HasTable, Shift, coder::TableSearch::Slots>(
        model, lane.shape, lane.offset, lane.width, lane.cursor);
    model.countSymbol(s, false);
    lane.out[i] = s;
    lane.context = s & ContextMask;
}

} // namespace

size_t SymbolCoder::encodeRoom() const {
    // Two bytes per symbol, two for the stop. Once more than bufferSize bytes are out, the stream
    // is certain to overflow.
    const size_t used = static_cast<size_t>(cursor_ - codeBuffer_);
    if (used > bufferSize_) {
        reportCodingError("code buffer overflow");
    }
    return (size_t{bufferSize_} + CodeBufferSpare - 2 - used) / 2;
}

size_t SymbolCoder::decodeRoom() const {
    // The last byte that may be taken in; each symbol takes in at most two.
    const uint8_t* const last = codeBuffer_ + bufferSize_ + CodeBufferSpare - 1;
    const size_t room = static_cast<size_t>(last - cursor_) / 2;
    if (room == 0) {
        reportCodingError("code buffer overflow");
    }
    return room;
}

void SymbolCoder::encodeRun(std::span<const uint32_t> symbols,
                            std::span<FrequencyModel, RunContexts> models, uint32_t& context) {
    uint32_t low = intervalLow_;
    uint32_t width = intervalWidth_;
    uint8_t* cursor = cursor_;
    uint32_t ctx = context & ContextMask;
    const uint32_t highest = models[0].highestSymbol();
    const bool uniform = uniformAlphabet(models);
    const size_t count = symbols.size();
    size_t i = 0;
    // The first symbols of a stream, until the window has its four bytes, and runs whose models
    // differ in alphabet, take the plain step.
    while (i < count &&
           (!uniform || static_cast<size_t>(cursor - codeBuffer_) < coder::WindowBytes)) {
        cursor_ = cursor;
        encodeRoom(); // ends the process when the buffer is full
        const uint32_t s = symbols[i++];
        FrequencyModel& model = models[ctx];
        coder::encodeStep(s, model.lowerBounds().data(), model.highestSymbol(), low, width, cursor);
        model.countSymbol(s, true);
        ctx = s & ContextMask;
    }
    uint64_t window = i < count ? coder::loadWindow(cursor, low) : low;
    const uint32_t* in = symbols.data();
    while (i < count) {
        cursor_ = cursor;
        const uint32_t* end = in + i + std::min(count - i, encodeRoom());
        for (const uint32_t* at = in + i; at != end; ++at) {
            const uint32_t s = *at;
            FrequencyModel& model = models[ctx];
            coder::encodeWindowStep(s, model.lowerBounds().data(), highest, window, width, cursor);
            model.countSymbol(s, true);
            ctx = s & ContextMask;
        }
        i = static_cast<size_t>(end - in);
    }
    intervalLow_ = static_cast<uint32_t>(window);
    intervalWidth_ = width;
    cursor_ = cursor;
    context = ctx;
}

template <bool HasTable>
void SymbolCoder::decodeRunWith(std::span<uint32_t> symbols,
                                std::span<FrequencyModel, RunContexts> models, uint32_t& context) {
    DecodeState lane{codeOffset_,
                     intervalWidth_,
                     cursor_,
                     context & ContextMask,
                     coder::SharedShape(models[0]),
                     models.data(),
                     symbols.data()};
    const size_t count = symbols.size();
    size_t i = 0;
    while (i < count) {
        cursor_ = lane.cursor;
        const size_t end = i + std::min(count - i, decodeRoom());
        for (; i < end; ++i) {
            decodeOneWith<HasTable, coder::ShiftIn::Branchy>(lane, i);
        }
    }
    codeOffset_ = lane.offset;
    intervalWidth_ = lane.width;
    cursor_ = lane.cursor;
    context = lane.context;
}

void SymbolCoder::decodeRun(std::span<uint32_t> symbols,
                            std::span<FrequencyModel, RunContexts> models, uint32_t& context) {
    if (uniformAlphabet(models)) {
        if (models[0].hasLookupTable()) {
            decodeRunWith<true>(symbols, models, context);
        } else {
            decodeRunWith<false>(symbols, models, context);
        }
        return;
    }
    uint32_t ctx = context & ContextMask;
    for (uint32_t& s : symbols) {
        s = decodeSymbol(models[ctx]);
        ctx = s & ContextMask;
    }
    context = ctx;
}

namespace {

// Lane L of a lockstep, its kind of model fixed at compile time: bit L of `Kinds` set for models
// with a table. Every mix of kinds has a loop of its own, so no lane chooses per symbol.
template <int Kinds, size_t L>
[[gnu::always_inline]] inline void decodeLaneAs(DecodeState& lane, size_t i) {
    if constexpr (((Kinds >> L) & 1) != 0) {
        decodeOneWith<true>(lane, i);
    } else {
        decodeOneWith<false>(lane, i);
    }
}

} // namespace

namespace {

// The lockstep loop over lanes held in separate locals: the compiler keeps each one's state in
// registers as far as they go, which it does not for an array of them.
template <int Kinds, size_t... L, typename... Lanes>
[[gnu::always_inline]] inline void lockstepLoop(std::index_sequence<L...>, size_t count,
                                                Lanes&... lanes) {
    for (size_t i = 0; i < count; ++i) {
        (decodeLaneAs<Kinds, L>(lanes, i), ...);
    }
}

} // namespace

template <size_t N, int Kinds>
void SymbolCoder::decodeLockstep(std::span<const DecodeLane, N> lanes, size_t count) {
    auto state = [](const DecodeLane& lane) {
        SymbolCoder& c = *lane.coder;
        return DecodeState{c.codeOffset_,
                           c.intervalWidth_,
                           c.cursor_,
                           *lane.context & ContextMask,
                           coder::SharedShape(lane.models[0]),
                           lane.models.data(),
                           lane.symbols.data()};
    };
    auto keep = [](const DecodeLane& lane, const DecodeState& st) {
        SymbolCoder& c = *lane.coder;
        c.codeOffset_ = st.offset;
        c.intervalWidth_ = st.width;
        c.cursor_ = st.cursor;
        *lane.context = st.context;
    };
    static_assert(N >= 2 && N <= LockstepLanes);
    DecodeState a = state(lanes[0]);
    DecodeState b = state(lanes[1]);
    if constexpr (N == 2) {
        lockstepLoop<Kinds>(std::make_index_sequence<2>{}, count, a, b);
    } else if constexpr (N == 3) {
        DecodeState c = state(lanes[2]);
        lockstepLoop<Kinds>(std::make_index_sequence<3>{}, count, a, b, c);
        keep(lanes[2], c);
    } else {
        DecodeState c = state(lanes[2]);
        DecodeState d = state(lanes[3]);
        lockstepLoop<Kinds>(std::make_index_sequence<4>{}, count, a, b, c, d);
        keep(lanes[2], c);
        keep(lanes[3], d);
    }
    keep(lanes[0], a);
    keep(lanes[1], b);
}

template <size_t N>
void SymbolCoder::decodeLockstepOf(int kinds, std::span<const DecodeLane, N> lanes, size_t count) {
    using Loop = void (*)(std::span<const DecodeLane, N>, size_t);
    static constexpr auto loops = []<size_t... K>(std::index_sequence<K...>) {
        return std::array<Loop, sizeof...(K)>{
            &SymbolCoder::decodeLockstep<N, static_cast<int>(K)>...};
    }
    (std::make_index_sequence<size_t{1} << N>{});
    loops[static_cast<size_t>(kinds)](lanes, count);
}

void SymbolCoder::decodeRuns(std::span<const DecodeLane> lanes) {
    for (size_t g = 0; g < lanes.size(); g += LockstepLanes) {
        const auto group = lanes.subspan(g, std::min(LockstepLanes, lanes.size() - g));
        // Lanes whose models differ in alphabet take the symbol-by-symbol path on their own.
        std::array<DecodeLane, LockstepLanes> uniform{group[0], group[0], group[0], group[0]};
        size_t count = 0;
        for (const DecodeLane& lane : group) {
            if (uniformAlphabet(lane.models)) {
                uniform[count++] = lane;
            } else {
                lane.coder->decodeRun(lane.symbols, lane.models, *lane.context);
            }
        }
        // All live lanes advance together for as many symbols as the shortest has left and
        // every coder's guard zone allows; a lane that is done drops out, and the last one left
        // runs alone.
        std::array<size_t, LockstepLanes> done{};
        std::array<size_t, LockstepLanes> live{};
        size_t liveCount = 0;
        for (size_t l = 0; l < count; ++l) {
            if (!uniform[l].symbols.empty()) {
                live[liveCount++] = l;
            }
        }
        auto rest = [&](size_t k, size_t n) {
            DecodeLane lane = uniform[live[k]];
            lane.symbols = lane.symbols.subspan(done[live[k]], n);
            return lane;
        };
        while (liveCount >= 2) {
            size_t n = SIZE_MAX;
            for (size_t k = 0; k < liveCount; ++k) {
                const size_t l = live[k];
                n = std::min(
                    {n, uniform[l].symbols.size() - done[l], uniform[l].coder->decodeRoom()});
            }
            // Which lanes have tables: bit k for live lane k.
            int kinds = 0;
            for (size_t k = 0; k < liveCount; ++k) {
                kinds |= uniform[live[k]].models[0].hasLookupTable() ? 1 << k : 0;
            }
            if (liveCount == 2) {
                const std::array<DecodeLane, 2> two{rest(0, n), rest(1, n)};
                decodeLockstepOf<2>(kinds, std::span<const DecodeLane, 2>(two), n);
            } else if (liveCount == 3) {
                const std::array<DecodeLane, 3> three{rest(0, n), rest(1, n), rest(2, n)};
                decodeLockstepOf<3>(kinds, std::span<const DecodeLane, 3>(three), n);
            } else {
                const std::array<DecodeLane, 4> four{rest(0, n), rest(1, n), rest(2, n),
                                                     rest(3, n)};
                decodeLockstepOf<4>(kinds, std::span<const DecodeLane, 4>(four), n);
            }
            size_t kept = 0;
            for (size_t k = 0; k < liveCount; ++k) {
                const size_t l = live[k];
                done[l] += n;
                if (done[l] < uniform[l].symbols.size()) {
                    live[kept++] = l;
                }
            }
            liveCount = kept;
        }
        if (liveCount == 1) {
            const DecodeLane lane = rest(0, uniform[live[0]].symbols.size() - done[live[0]]);
            lane.coder->decodeRun(lane.symbols, lane.models, *lane.context);
        }
    }
}

} // namespace talvex

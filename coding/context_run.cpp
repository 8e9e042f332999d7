// Context-modelled runs: the block codec's inner loops. The coder's state is held in locals for
// the whole run and written back once at its end; each step is the same inline code as the
// symbol-by-symbol API, so the bytes cannot differ from a loop of encodeSymbol/decodeSymbol.
#include "coding/coder_steps.h"
#include "coding/coding.h"

#include <algorithm>

namespace talvex {

namespace {

constexpr uint32_t ContextMask = RunContexts - 1;
static_assert((RunContexts & ContextMask) == 0, "contexts are the symbol's low bits");

// True when every model has the same alphabet, so one decoding loop (with or without table)
// serves the whole run.
bool uniformAlphabet(std::span<FrequencyModel, RunContexts> models) {
    const uint32_t n = models[0].alphabetSize();
    return std::all_of(models.begin(), models.end(),
                       [n](const FrequencyModel& m) { return m.alphabetSize() == n; });
}

} // namespace

void SymbolCoder::encodeRun(std::span<const uint32_t> symbols,
                            std::span<FrequencyModel, RunContexts> models, uint32_t& context) {
    uint32_t low = intervalLow_;
    uint32_t width = intervalWidth_;
    uint8_t* cursor = cursor_;
    uint32_t ctx = context & ContextMask;
    const size_t count = symbols.size();
    size_t i = 0;
    while (i < count) {
        // Batches that cannot leave the guard zone: two bytes per symbol, two for the stop. Once
        // more than bufferSize bytes are out, the stream is certain to overflow.
        const size_t used = static_cast<size_t>(cursor - codeBuffer_);
        if (used > bufferSize_) {
            reportCodingError("code buffer overflow");
        }
        const size_t room = (size_t{bufferSize_} + CodeBufferSpare - 2 - used) / 2;
        const size_t end = count - i < room ? count : i + room;
        for (; i < end; ++i) {
            const uint32_t s = symbols[i];
            FrequencyModel& model = models[ctx];
            coder::encodeStep(s, model.lowerBounds().data(), model.highestSymbol(), low, width,
                              cursor);
            model.countSymbol(s, true);
            ctx = s & ContextMask;
        }
    }
    intervalLow_ = low;
    intervalWidth_ = width;
    cursor_ = cursor;
    context = ctx;
}

template <bool HasTable>
void SymbolCoder::decodeRunWith(std::span<uint32_t> symbols,
                                std::span<FrequencyModel, RunContexts> models, uint32_t& context) {
    uint32_t offset = codeOffset_;
    uint32_t width = intervalWidth_;
    uint8_t* cursor = cursor_;
    uint32_t ctx = context & ContextMask;
    const coder::SharedShape shape(models[0]);
    const size_t count = symbols.size();
    // The last byte that may be taken in; each symbol takes in at most two.
    const uint8_t* const last = codeBuffer_ + bufferSize_ + CodeBufferSpare - 1;
    size_t i = 0;
    while (i < count) {
        const size_t room = static_cast<size_t>(last - cursor) / 2;
        if (room == 0) {
            reportCodingError("code buffer overflow");
        }
        const size_t end = count - i < room ? count : i + room;
        for (; i < end; ++i) {
            FrequencyModel& model = models[ctx];
            const uint32_t s = coder::decodeStep<HasTable>(model, shape, offset, width, cursor);
            model.countSymbol(s, false);
            symbols[i] = s;
            ctx = s & ContextMask;
        }
    }
    codeOffset_ = offset;
    intervalWidth_ = width;
    cursor_ = cursor;
    context = ctx;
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

} // namespace talvex

// Entropy coding: the adaptive arithmetic coder that turns symbols into a code stream and back,
// and the adaptive frequency models (2 … 2,048 symbols) that divide its interval. Misuse of
// either by our own code ends the process through reportCodingError; damaged input handed to
// readChunk is refused with a false result instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace talvex {

// Writes "\n\n -> Arithmetic coding error: ", the message and "\n Execution terminated!\n" to the
// standard error stream and ends the process with exit status 1.
[[noreturn]] void reportCodingError(const char* message);

// The models divide the coder's interval in units of 2^-15.
inline constexpr uint32_t ProbabilityBits = 15;
inline constexpr uint32_t ProbabilityWhole = 1u << ProbabilityBits;
inline constexpr uint32_t MinAlphabetSize = 2;
inline constexpr uint32_t MaxAlphabetSize = 2048;
// Models of more than this many symbols keep a decoder lookup table.
inline constexpr uint32_t MaxSymbolsWithoutTable = 16;
// The slot words of the decoder's runs split the interval this many bits finer than the table.
inline constexpr uint32_t SlotBitsBeyondTable = 2;
// Words of 0xFFFFFFFF after a model's bounds: L[n], L[n + 1] and L[n + 2] lie above every offset.
inline constexpr uint32_t BoundSentinels = 3;

// Code buffer sizes that setBuffer accepts, and the spare bytes past bufferSize that every code
// buffer has (see SymbolCoder).
inline constexpr uint32_t MinCodeBufferSize = 16;
inline constexpr uint32_t MaxCodeBufferSize = 1u << 24;
inline constexpr uint32_t CodeBufferSpare = 16;
// A chunk's length prefix: seven bits per byte; N ≤ 2^24 takes at most four bytes.
inline constexpr size_t MaxChunkPrefixBytes = 4;

// Adaptive occurrence counts for an alphabet of n symbols, turned from time to time into the
// cumulative lower bounds L[s] (scaled to a whole of 2^15) with which the coder divides its
// interval. All counts start at 1; the bounds are rebuilt after a number of symbols that grows by
// a quarter per rebuild up to 8n + 48, and the counts are halved (rounded up) whenever their
// total passes 32,768. Models of more than 16 symbols also keep a table that takes the decoder
// from a scaled code value to a narrow range of candidate symbols.
//
// Invariants after every reset and rebuild: L[0] = 0, L[s + 1] − L[s] ≥ 1 and L[n − 1] ≤ 32,767,
// so every symbol keeps at least one unit; totalFrequency ≤ 32,768. Table entry 0 is 0, and for
// j = 1 … 2^b + 5 entry j is the largest s with (L[s] >> lookupShift) < j, or n − 1.
//
// Models with a table also keep, for the decoder's runs, 2^(b + 2) + 1 words of 64 bits, one per
// slot k of a quarter of a table slot (k < 2^(b + 2)) and one for symbol n − 1: the slot's first
// candidate c, the largest s with (L[s] >> (lookupShift − 2)) < k, or 0, in bits 0–15 and L[c],
// L[c + 1], L[c + 2] in bits 16–31, 32–47 and 48–63 (a sentinel as 0xFFFF), so that one load
// gives a slot's likely symbols and their bounds. A decoder's rebuild refills them with the
// table.
class FrequencyModel {
public:
    FrequencyModel() = default;
    FrequencyModel(const FrequencyModel&) = delete;
    FrequencyModel& operator=(const FrequencyModel&) = delete;
    ~FrequencyModel() = default;

    // Gives the model n symbols (2 … 2,048, else "invalid number of data symbols") and fresh
    // statistics. The memory block is replaced only when n changes.
    void setAlphabetSize(uint32_t n);
    // All counts back to 1, bounds and table recomputed, rebuild interval (n + 6) >> 1.
    void resetStatistics();
    // Folds the symbols counted since the last rebuild into the bounds; the decoder's models
    // (forEncoder false) also refill the lookup table and the slot words.
    void rebuildDistribution(bool forEncoder);

    // Counts one coded symbol; rebuilds when the countdown runs out.
    void countSymbol(uint32_t s, bool forEncoder) {
        frequencies_[s] += 1;
        if (--rebuildCountdown_ == 0) {
            rebuildDistribution(forEncoder);
        }
    }

    // The decoder's search: the largest s with L[s] ≤ e, through the lookup table and a short
    // bisection between two adjacent entries. Only for models with a table. The slot is clamped
    // to the table: any e past the last slot lies above L[n − 1] and so is symbol n − 1 anyway,
    // which is what the clamped slot gives, and garbage input can never index outside.
    uint32_t findSymbol(uint32_t e) const {
        return searchTable(lowerBounds_, lookupTable_, e, lookupShift_, lookupLimit_);
    }
    // The same search on a model's parts, for loops that keep the shared parameters of their
    // models in registers.
    static uint32_t searchTable(const uint32_t* bounds, const uint32_t* table, uint32_t e,
                                uint32_t shift, uint32_t limit) {
        uint32_t slot = e >> shift;
        slot = slot < limit ? slot : limit;
        uint32_t lo = table[slot];
        uint32_t hi = table[slot + 1] + 1;
        // Most coded symbols are wide enough that the two entries are adjacent and no step
        // runs; the steps that do are selects, not branches.
        while (hi > lo + 1) {
            const uint32_t mid = (lo + hi) >> 1;
            const bool above = bounds[mid] > e;
            hi = above ? mid : hi;
            lo = above ? lo : mid;
        }
        return lo;
    }

    std::span<const uint32_t> lowerBounds() const { return {lowerBounds_, alphabetSize_}; }
    std::span<const uint32_t> frequencies() const { return {frequencies_, alphabetSize_}; }
    // The 2^b + 10 table words, empty for models of 16 symbols or fewer.
    std::span<const uint32_t> lookupTable() const {
        return {lookupTable_, lookupTable_ ? lookupLimit_ + 6 : 0};
    }
    // The 2^(b + 2) + 1 slot words, empty for models of 16 symbols or fewer.
    std::span<const uint64_t> slotWords() const {
        return {slotWords_.get(),
                slotWords_ ? (size_t{lookupLimit_ - 4} << SlotBitsBeyondTable) + 1 : 0};
    }
    bool hasLookupTable() const { return lookupTable_ != nullptr; }
    uint32_t totalFrequency() const { return totalFrequency_; }
    uint32_t rebuildInterval() const { return rebuildInterval_; }
    uint32_t rebuildCountdown() const { return rebuildCountdown_; }
    uint32_t alphabetSize() const { return alphabetSize_; }
    uint32_t highestSymbol() const { return highestSymbol_; }
    uint32_t lookupLimit() const { return lookupLimit_; }
    uint32_t lookupShift() const { return lookupShift_; }

private:
    // The decoder's slot words and table, from the bounds.
    void refillSearch();

    // Views into block_: n bound words, BoundSentinels words of 0xFFFFFFFF, n count words, then
    // for n > 16 the 2^b + 10 table words.
    uint32_t* lowerBounds_ = nullptr;
    uint32_t* frequencies_ = nullptr;
    uint32_t* lookupTable_ = nullptr;
    uint32_t totalFrequency_ = 0;
    uint32_t rebuildInterval_ = 0;
    uint32_t rebuildCountdown_ = 0;
    uint32_t alphabetSize_ = 0;
    uint32_t highestSymbol_ = 0;
    uint32_t lookupLimit_ = 0;
    uint32_t lookupShift_ = 0;
    std::unique_ptr<uint32_t[]> block_;
    std::unique_ptr<uint64_t[]> slotWords_;
};

enum class CoderPhase : uint32_t { Idle = 0, Encoding = 1, Decoding = 2 };

// Contexts of a context-modelled run: the previous symbol's low five bits pick the model.
inline constexpr uint32_t RunContexts = 32;
// Decoders that SymbolCoder::decodeRuns advances in lockstep: four decoders' state still fits the
// registers together, so their chains overlap without spilling.
inline constexpr size_t LockstepLanes = 4;

class SymbolCoder;

// One coder's share of a lockstep decode (SymbolCoder::decodeRuns): its symbols, its 32 models
// and its context, as the coder's own decodeRun would take them.
struct DecodeLane {
    SymbolCoder* coder;
    std::span<uint32_t> symbols;
    std::span<FrequencyModel, RunContexts> models;
    uint32_t* context;
};

// The arithmetic coder. A 32-bit interval (intervalLow, intervalWidth) is narrowed in proportion
// to a model's bounds for every symbol; settled top bytes of intervalLow go to the code buffer,
// and a carry out of intervalLow is added into the bytes already written.
//
// Invariants: between symbols intervalWidth ≥ 2^24; the written bytes followed by intervalLow,
// read big-endian, are the exact low end of the interval, which never passes 0xFFFFFFFF at the
// scale of the stream's first four bytes, so a carry never runs past the first byte. After any
// symbol the width is at least 512 (one unit of 2^-15 of a width ≥ 2^24), so one symbol moves at
// most two bytes in either direction.
//
// Guard zone: every code buffer is bufferSize + 16 bytes long.
//  - Encoder: it refuses to code a symbol once more than bufferSize bytes are written (the
//    stream is then certain to overflow), so before any symbol at most bufferSize bytes are in
//    use; the symbol stores two bytes (keeping zero, one or both) and the stop at most two more:
//    never past bufferSize + 4.
//  - Decoder: it takes in four bytes at the start and at most two per symbol, and readChunk
//    accepts at most bufferSize code bytes. A valid stream makes it read two or three bytes past
//    its end. Garbage can make it read on, at most 4 + 2k bytes for k symbols: 65,536 symbols
//    from a 131,072-byte buffer reach byte 131,075 at most, inside the 16 spare bytes. Should a
//    caller decode more symbols than the buffer could ever hold, the decoder ends the process
//    ("code buffer overflow") instead of reading outside.
//  The coder's own buffer is zero-filled at allocation, so stale bytes are never uninitialised.
class SymbolCoder {
public:
    // A coder with a buffer of `size` bytes: its own (zero-filled), or `externalBuffer`, which
    // must then hold size + 16 bytes and outlive its use by the coder.
    explicit SymbolCoder(uint32_t size, std::span<uint8_t> externalBuffer = {});
    SymbolCoder(const SymbolCoder&) = delete;
    SymbolCoder& operator=(const SymbolCoder&) = delete;
    ~SymbolCoder() = default;

    // Size 16 … 2^24, else "invalid codec buffer size" (checked first, also while coding); only
    // while Idle, else "cannot set buffer while encoding or decoding". With an external buffer it
    // becomes the code buffer; without, a smaller size keeps the current buffer and a larger one
    // replaces it (old bytes gone).
    void setBuffer(uint32_t size, std::span<uint8_t> externalBuffer = {});

    void startEncoder();
    void encodeSymbol(uint32_t symbol, FrequencyModel& model);
    // Ends the stream; returns N, its length, with the code bytes at the start of the buffer.
    uint32_t stopEncoder();
    // Ends the stream and writes it as a chunk (base-128 length prefix, then the N code bytes) at
    // `position` of `destination`, which grows as needed. Returns the offset past the chunk.
    template <typename Allocator>
    size_t writeChunk(std::vector<uint8_t, Allocator>& destination, size_t position) {
        uint8_t prefix[MaxChunkPrefixBytes + 1];
        const size_t prefixLength = stopChunk(prefix);
        const size_t codeLength = static_cast<size_t>(cursor_ - codeBuffer_);
        const size_t end = position + prefixLength + codeLength;
        if (destination.size() < end) {
            destination.resize(end);
        }
        std::memcpy(destination.data() + position, prefix, prefixLength);
        std::memcpy(destination.data() + position + prefixLength, codeBuffer_, codeLength);
        return end;
    }

    void startDecoder();
    uint32_t decodeSymbol(FrequencyModel& model);
    void stopDecoder();
    // Takes the chunk at `position` of `source` into the code buffer and starts the decoder;
    // `position` moves past the chunk. False, with the coder left Idle and `position` unchanged,
    // for a damaged chunk: a prefix longer than four bytes, a length of 0 or above bufferSize,
    // or code bytes running past the end of `source`.
    bool readChunk(std::span<const uint8_t> source, size_t& position);

    // Context-modelled runs: symbol i is coded with
    // models[context], then context = symbol & 31. The bytes are exactly those of the same
    // encodeSymbol/decodeSymbol calls; the coder's state lives in registers for the whole run.
    void encodeRun(std::span<const uint32_t> symbols, std::span<FrequencyModel, RunContexts> models,
                   uint32_t& context);
    void decodeRun(std::span<uint32_t> symbols, std::span<FrequencyModel, RunContexts> models,
                   uint32_t& context);
    // Several decoders' runs on one thread, symbol by symbol in turn: the lanes' dependency chains
    // (division, table lookup, bisection, interval update) are independent, so the processor
    // overlaps them. Up to LockstepLanes lanes go together, their state in registers; more go
    // in groups of that many, in the order given. Each lane ends exactly as its own decodeRun
    // would leave it: the same symbols, model states and context. Every lane needs a coder of its
    // own, decoding; lanes may have different lengths and alphabets. (Encoders have no such form:
    // an encoder's chain is short, and lanes in lockstep only measured slower than one run after
    // another.)
    static void decodeRuns(std::span<const DecodeLane> lanes);

    CoderPhase phase() const { return phase_; }
    uint32_t bufferSize() const { return bufferSize_; }
    uint32_t intervalWidth() const { return intervalWidth_; }
    // The whole code buffer, bufferSize + 16 bytes: a finished stream sits at its start, and a
    // stream placed there can be decoded with startDecoder.
    std::span<uint8_t> buffer() { return {codeBuffer_, bufferSize_ + size_t{CodeBufferSpare}}; }

private:
    // Ends the stream and writes its base-128 length prefix to `prefix`; returns the prefix's
    // length.
    size_t stopChunk(uint8_t (&prefix)[MaxChunkPrefixBytes + 1]);
    template <bool HasTable>
    void decodeRunWith(std::span<uint32_t> symbols, std::span<FrequencyModel, RunContexts> models,
                       uint32_t& context);
    // Symbols that the next encodeRun step may code, or decodeRun step decode, before the guard
    // zone could be left; ends the process when there is no room at all.
    size_t encodeRoom() const;
    size_t decodeRoom() const;
    template <size_t N, int Kinds>
    static void decodeLockstep(std::span<const DecodeLane, N> lanes, size_t count);
    template <size_t N>
    static void decodeLockstepOf(int kinds, std::span<const DecodeLane, N> lanes, size_t count);

    uint8_t* codeBuffer_ = nullptr;
    std::unique_ptr<uint8_t[]> ownedBuffer_;
    uint8_t* cursor_ = nullptr;
    uint32_t intervalLow_ = 0;
    uint32_t codeOffset_ = 0;
    uint32_t intervalWidth_ = 0;
    uint32_t bufferSize_ = 0;
    CoderPhase phase_ = CoderPhase::Idle;
};

} // namespace talvex

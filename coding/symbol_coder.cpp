// The arithmetic coder, symbol by symbol: buffer management, starting and stopping streams,
// coding single symbols, chunks in and out, and the fatal error report of the coding layer.
#include "coding/coder_steps.h"
#include "coding/coding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace talvex {

void reportCodingError(const char* message) {
#ifdef _WIN32
    // The text is specified with bare line feeds; a text-mode stream would add carriage returns.
    std::fflush(stderr);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::fputs("\n\n -> Arithmetic coding error: ", stderr);
    std::fputs(message, stderr);
    std::fputs("\n Execution terminated!\n", stderr);
    std::fflush(stderr);
    std::exit(1);
}

SymbolCoder::SymbolCoder(uint32_t size, std::span<uint8_t> externalBuffer) {
    setBuffer(size, externalBuffer);
}

void SymbolCoder::setBuffer(uint32_t size, std::span<uint8_t> externalBuffer) {
    if (size < MinCodeBufferSize || size > MaxCodeBufferSize) {
        reportCodingError("invalid codec buffer size");
    }
    if (phase_ != CoderPhase::Idle) {
        reportCodingError("cannot set buffer while encoding or decoding");
    }
    if (!externalBuffer.empty()) {
        // The decoder reads past a stream's end and the encoder's overflow bound relies on the
        // spare bytes: a caller's buffer needs them as much as our own.
        if (externalBuffer.size() < size_t{size} + CodeBufferSpare) {
            reportCodingError("invalid codec buffer size");
        }
        bufferSize_ = size;
        ownedBuffer_.reset();
        codeBuffer_ = externalBuffer.data();
        cursor_ = codeBuffer_;
        return;
    }
    if (size <= bufferSize_) {
        return; // the capacity never shrinks
    }
    bufferSize_ = size;
    ownedBuffer_.reset();
    codeBuffer_ = nullptr;
    try {
        ownedBuffer_ = std::make_unique<uint8_t[]>(size_t{size} + CodeBufferSpare); // zero-filled
    } catch (const std::bad_alloc&) {
        reportCodingError("cannot assign memory for compressed data buffer");
    }
    codeBuffer_ = ownedBuffer_.get();
    cursor_ = codeBuffer_;
}

void SymbolCoder::startEncoder() {
    if (phase_ != CoderPhase::Idle) {
        reportCodingError("cannot start encoder");
    }
    if (bufferSize_ == 0) {
        reportCodingError("no code buffer set");
    }
    phase_ = CoderPhase::Encoding;
    intervalLow_ = 0;
    intervalWidth_ = coder::FullWidth;
    cursor_ = codeBuffer_;
}

void SymbolCoder::encodeSymbol(uint32_t symbol, FrequencyModel& model) {
    // Past bufferSize bytes the stream can only overflow; refusing here keeps every write of
    // this symbol (two bytes at most) and of the stop (two more) inside the spare zone.
    if (static_cast<size_t>(cursor_ - codeBuffer_) > bufferSize_) {
        reportCodingError("code buffer overflow");
    }
    coder::encodeStep(symbol, model.lowerBounds().data(), model.highestSymbol(), intervalLow_,
                      intervalWidth_, cursor_);
    model.countSymbol(symbol, true);
}

uint32_t SymbolCoder::stopEncoder() {
    if (phase_ != CoderPhase::Encoding) {
        reportCodingError("invalid to stop encoder");
    }
    phase_ = CoderPhase::Idle;
    // Final bytes: any continuation the decoder reads after them must stay inside the interval.
    // A width above 2^25 leaves room for low + 2^24 rounded down to its top byte; otherwise
    // (2^24 ≤ width ≤ 2^25) two bytes of low + 2^23 are needed.
    const uint32_t oldLow = intervalLow_;
    const bool oneByte = intervalWidth_ > (1u << 25);
    intervalLow_ += oneByte ? (1u << 24) : (1u << 23);
    if (intervalLow_ < oldLow) {
        coder::addCarry(cursor_);
    }
    *cursor_++ = static_cast<uint8_t>(intervalLow_ >> 24);
    if (!oneByte) {
        *cursor_++ = static_cast<uint8_t>(intervalLow_ >> 16);
    }
    const size_t written = static_cast<size_t>(cursor_ - codeBuffer_);
    if (written > bufferSize_) {
        reportCodingError("code buffer overflow");
    }
    return static_cast<uint32_t>(written);
}

size_t SymbolCoder::stopChunk(uint8_t (&prefix)[MaxChunkPrefixBytes + 1]) {
    uint32_t n = stopEncoder();
    size_t prefixLength = 0;
    do {
        uint8_t byte = n & 0x7F;
        n >>= 7;
        if (n != 0) {
            byte |= 0x80;
        }
        prefix[prefixLength++] = byte;
    } while (n != 0);
    return prefixLength;
}

void SymbolCoder::startDecoder() {
    if (phase_ != CoderPhase::Idle) {
        reportCodingError("cannot start decoder");
    }
    if (bufferSize_ == 0) {
        reportCodingError("no code buffer set");
    }
    phase_ = CoderPhase::Decoding;
    intervalWidth_ = coder::FullWidth;
    codeOffset_ = (uint32_t{codeBuffer_[0]} << 24) | (uint32_t{codeBuffer_[1]} << 16) |
                  (uint32_t{codeBuffer_[2]} << 8) | uint32_t{codeBuffer_[3]};
    cursor_ = codeBuffer_ + 3;
}

uint32_t SymbolCoder::decodeSymbol(FrequencyModel& model) {
    // Two bytes at most come in per symbol (see the guard zone in the header).
    if (cursor_ + 2 >= codeBuffer_ + bufferSize_ + CodeBufferSpare) {
        reportCodingError("code buffer overflow");
    }
    const uint32_t symbol = model.hasLookupTable()
                                ? coder::decodeStep<true>(model, coder::SharedShape(model),
                                                          codeOffset_, intervalWidth_, cursor_)
                                : coder::decodeStep<false>(model, coder::SharedShape(model),
                                                           codeOffset_, intervalWidth_, cursor_);
    model.countSymbol(symbol, false);
    return symbol;
}

void SymbolCoder::stopDecoder() {
    if (phase_ != CoderPhase::Decoding) {
        reportCodingError("invalid to stop decoder");
    }
    phase_ = CoderPhase::Idle;
}

bool SymbolCoder::readChunk(std::span<const uint8_t> source, size_t& position) {
    if (phase_ != CoderPhase::Idle) {
        reportCodingError("cannot start decoder");
    }
    size_t at = position;
    uint32_t n = 0;
    for (size_t i = 0;; ++i) {
        if (i == MaxChunkPrefixBytes || at >= source.size()) {
            return false; // a prefix longer than four bytes, or one cut off
        }
        const uint8_t byte = source[at++];
        n |= uint32_t{byte & 0x7Fu} << (7 * i);
        if ((byte & 0x80) == 0) {
            break;
        }
    }
    // A stream is never empty (the stop writes at least one byte) and never longer than the
    // buffer; the code bytes must lie inside the source.
    if (n == 0 || n > bufferSize_ || n > source.size() - at) {
        return false;
    }
    std::memcpy(codeBuffer_, source.data() + at, n);
    startDecoder();
    position = at + n;
    return true;
}

} // namespace talvex

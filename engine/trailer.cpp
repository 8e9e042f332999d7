// The integrity trailer: its hashes (XXH3, 64 bits, seed 0) and how a reader finds and judges it.
#include "engine/trailer.h"

#include "common/little_endian.h"
#include "engine/kvz_layout.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace talvex::trailer {

namespace {

constexpr size_t PixelHashAt = TagBytes;
constexpr size_t FileHashAt = TagBytes + Word64Bytes;

// The first place where either tag lies in `file`, or none, searched a piece at a time (each piece
// overlapping the next by a tag's length less one, so that no tag across two is missed). memchr
// finds the candidates for their first byte (one in 256 positions of coded data) faster than a
// general search would walk the file.
std::optional<size_t> findTag(const kvz::Source& file) {
    static_assert(Tag[0] == FileTag[0]);
    std::vector<uint8_t> buffer;
    for (size_t start = 0; file.size() - start >= TagBytes; start += kvz::Source::PieceBytes) {
        const size_t count = std::min(file.size() - start, kvz::Source::PieceBytes + TagBytes - 1);
        std::span<const uint8_t> piece;
        if (!file.view(start, count, buffer, piece)) {
            return std::nullopt;
        }
        const uint8_t* const begin = piece.data();
        // The last place in the piece where a tag could start.
        const uint8_t* const last = begin + (piece.size() - TagBytes);
        const uint8_t* at = begin;
        while (at <= last) {
            const void* found = std::memchr(at, Tag[0], static_cast<size_t>(last - at) + 1);
            if (found == nullptr) {
                break;
            }
            at = static_cast<const uint8_t*>(found);
            if (std::memcmp(at, Tag.data(), TagBytes) == 0 ||
                std::memcmp(at, FileTag.data(), TagBytes) == 0) {
                return start + static_cast<size_t>(at - begin);
            }
            ++at;
        }
        if (count < kvz::Source::PieceBytes + TagBytes - 1) {
            break; // the last piece
        }
    }
    return std::nullopt;
}

// The hash of the first `bytes` bytes of `file`, read a piece at a time; false when they cannot
// be read.
bool hashOfFirst(const kvz::Source& file, size_t bytes, uint64_t& hash) {
    FileHash running;
    std::vector<uint8_t> buffer;
    for (size_t at = 0; at < bytes;) {
        const size_t count = std::min(bytes - at, kvz::Source::PieceBytes);
        std::span<const uint8_t> piece;
        if (!file.view(at, count, buffer, piece)) {
            return false;
        }
        running.add(piece);
        at += count;
    }
    hash = running.value();
    return true;
}

int bitsFrom(std::span<const uint8_t> bytes, const std::array<uint8_t, TagBytes>& tag) {
    int bits = 0;
    for (size_t i = 0; i < TagBytes; ++i) {
        bits += std::popcount(static_cast<unsigned>(bytes[i] ^ tag[i]));
    }
    return bits;
}

// Whether the first bytes of `bytes` are within NearTagBits of either tag: a tag damaged in
// place.
bool nearTag(std::span<const uint8_t> bytes) {
    return bytes.size() >= TagBytes &&
           std::min(bitsFrom(bytes, Tag), bitsFrom(bytes, FileTag)) <= NearTagBits;
}

// ---------------------------------------------------------------------------------------------
// The original file's section. After the tag, its body, in base-128 numbers (seven bits a byte,
// lowest group first, bit 7 on every byte but the last) and bytes:
//   the source file's size; its header bytes H (everything before the first row); the bytes of
//   its kept padding P (0, or 0 … 3 a row for every row); its trailing bytes T;
//   the header's first min(H, 54) bytes, XORed with those writeBmp would write for the picture
//   and stored as runs: a count of zero bytes, a count of literal bytes, the literals, repeated
//   until they are covered; the header's other H − 54 bytes as they are;
//   the P pad bytes; the T trailing bytes.
// Then the three hashes: the source file's, the pixels', every byte of this file before it.

constexpr size_t MaxNumberBytes = 10;

void appendNumber(std::vector<uint8_t>& out, uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<uint8_t>(value));
}

// The bytes of a section being read, front to back, from `at` to the file's end; every read is
// checked against what is left. Its numbers come through a small window of the file.
class SectionReader {
public:
    SectionReader(const kvz::Source& file, size_t at) : file_(file), at_(at) {}

    bool number(uint64_t& value) {
        value = 0;
        for (size_t i = 0; i < MaxNumberBytes; ++i) {
            uint8_t byte = 0;
            if (!nextByte(byte)) {
                return false;
            }
            const uint64_t bits = byte & 0x7F;
            if (i == MaxNumberBytes - 1 && bits > 1) {
                return false; // past 64 bits
            }
            value |= bits << (7 * i);
            if ((byte & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }
    // The bytes left after the reader's position.
    uint64_t left() const { return file_.size() - at_; }
    // The next into.size() bytes into `into` (the caller has checked them against left()).
    bool take(std::span<uint8_t> into) {
        if (into.size() > left()) {
            return false;
        }
        const size_t early = std::min(into.size(), window_.size());
        std::copy_n(window_.begin(), early, into.begin());
        window_ = window_.subspan(early);
        if (early < into.size() && !file_.read(at_ + early, into.subspan(early))) {
            return false;
        }
        at_ += into.size();
        return true;
    }
    // Where the reader stands in the file.
    size_t position() const { return at_; }

private:
    static constexpr size_t WindowBytes = 256;

    bool nextByte(uint8_t& byte) {
        if (window_.empty()) {
            const size_t count = std::min<size_t>(WindowBytes, file_.size() - at_);
            if (count == 0 || !file_.view(at_, count, buffer_, window_)) {
                return false;
            }
        }
        byte = window_[0];
        window_ = window_.subspan(1);
        ++at_;
        return true;
    }

    const kvz::Source& file_;
    size_t at_; // the next byte not yet handed out
    std::vector<uint8_t> buffer_;
    std::span<const uint8_t> window_; // bytes at_ … read ahead
};

constexpr const char* SectionDamaged = "the original file's section is damaged";

// The section's body (after the tag) for a picture of `width` × `height`: what it keeps, and
// where its hashes start. False for a body that does not fit together.
bool readSectionBody(SectionReader& reader, int32_t width, int32_t height, Original& original) {
    uint64_t fileBytes = 0;
    uint64_t headerBytes = 0;
    uint64_t paddingBytes = 0;
    uint64_t trailingBytes = 0;
    if (!reader.number(fileBytes) || !reader.number(headerBytes) || !reader.number(paddingBytes) ||
        !reader.number(trailingBytes) || headerBytes < BmpHeaderBytes) {
        return false;
    }
    const std::array<uint8_t, BmpHeaderBytes> standard =
        bmpHeader(std::max(width, 0), std::max(height, 0));
    std::array<uint8_t, BmpHeaderBytes> first{};
    size_t filled = 0;
    while (filled < BmpHeaderBytes) {
        uint64_t zeros = 0;
        uint64_t literals = 0;
        if (!reader.number(zeros) || !reader.number(literals) || zeros > BmpHeaderBytes - filled ||
            literals > BmpHeaderBytes - filled - zeros || zeros + literals == 0) {
            return false;
        }
        filled += static_cast<size_t>(zeros);
        if (!reader.take(std::span(first).subspan(filled, static_cast<size_t>(literals)))) {
            return false;
        }
        filled += static_cast<size_t>(literals);
    }
    // Every length is checked against the bytes at hand before anything is allocated for it.
    const uint64_t restBytes = headerBytes - BmpHeaderBytes;
    const uint64_t left = reader.left();
    if (restBytes > left || paddingBytes > left - restBytes ||
        trailingBytes > left - restBytes - paddingBytes) {
        return false;
    }
    BmpOriginal& bytes = original.bytes;
    bytes.header.resize(static_cast<size_t>(headerBytes));
    bytes.padding.resize(static_cast<size_t>(paddingBytes));
    bytes.trailing.resize(static_cast<size_t>(trailingBytes));
    if (!reader.take(std::span(bytes.header).subspan(BmpHeaderBytes)) ||
        !reader.take(bytes.padding) || !reader.take(bytes.trailing)) {
        return false;
    }
    for (size_t i = 0; i < BmpHeaderBytes; ++i) {
        bytes.header[i] = static_cast<uint8_t>(first[i] ^ standard[i]);
    }
    original.fileBytes = fileBytes;
    BmpForm form;
    return bmpFormOf(bytes, width, height, form) && form.fileBytes == fileBytes;
}

// The section that starts at `at` (its tag), for a picture of `width` × `height` (0 × 0 when the
// header could not be read: the section is then only walked to find its hashes). Sets the
// reading's original and end; false when the section does not fit together.
bool readSection(const kvz::Source& file, size_t at, int32_t width, int32_t height,
                 Reading& reading) {
    SectionReader reader(file, at + TagBytes);
    if (!readSectionBody(reader, width, height, reading.original)) {
        return false;
    }
    const size_t hashes = reader.position();
    std::array<uint8_t, 2 * Word64Bytes> words{};
    if (file.size() - hashes < SectionHashBytes || !file.read(hashes, words)) {
        return false;
    }
    reading.original.fileHash = loadWord64(words.data());
    reading.pixelHash = loadWord64(words.data() + Word64Bytes);
    reading.hasOriginal = true;
    reading.end = hashes + SectionHashBytes;
    return true;
}

constexpr const char* FileHashFails = "the file's checksum does not match";

Reading fails(std::string problem) {
    Reading reading;
    reading.check = Check::Fails;
    reading.problem = std::move(problem);
    return reading;
}

} // namespace

namespace {

Reading readTrailer(const kvz::Source& file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred, bool defer);

} // namespace

uint64_t pixelHash(const Raster& raster) {
    // The rows are contiguous and unpadded: the bytes are exactly those hashed.
    return XXH3_64bits(raster.bytes.data(), raster.bytes.size());
}

struct FileHash::State {
    XXH3_state_t xxh;
};

FileHash::FileHash() : state_(std::make_unique<State>()) {
    XXH3_64bits_reset(&state_->xxh);
}

FileHash::~FileHash() = default;

void FileHash::add(std::span<const uint8_t> bytes) {
    XXH3_64bits_update(&state_->xxh, bytes.data(), bytes.size());
}

uint64_t FileHash::value() const {
    return XXH3_64bits_digest(&state_->xxh);
}

uint64_t fileHash(std::span<const uint8_t> bytes) {
    return XXH3_64bits(bytes.data(), bytes.size());
}

bool originalFileHash(const Raster& raster, const BmpOriginal& original, uint64_t& hash) {
    FileHash running;
    const bool made = writeBmpOriginalTo(
        [&running](std::span<const uint8_t> bytes) {
            running.add(bytes);
            return true;
        },
        raster, original);
    hash = running.value();
    return made;
}

std::array<uint8_t, TrailerBytes> trailerBytes(uint64_t pixels, uint64_t file) {
    std::array<uint8_t, TrailerBytes> bytes{};
    std::copy(Tag.begin(), Tag.end(), bytes.begin());
    storeWord64(bytes.data() + PixelHashAt, pixels);
    storeWord64(bytes.data() + FileHashAt, file);
    return bytes;
}

std::vector<uint8_t> checkBytes(const Original* original, int32_t width, int32_t height,
                                uint64_t pixelHash, FileHash& records) {
    std::vector<uint8_t> out;
    if (original == nullptr) {
        const auto bytes = trailerBytes(pixelHash, records.value());
        out.assign(bytes.begin(), bytes.end());
        records.add(out);
        return out;
    }
    const BmpOriginal& bytes = original->bytes;
    out.assign(FileTag.begin(), FileTag.end());
    appendNumber(out, original->fileBytes);
    appendNumber(out, bytes.header.size());
    appendNumber(out, bytes.padding.size());
    appendNumber(out, bytes.trailing.size());
    const std::array<uint8_t, BmpHeaderBytes> standard = bmpHeader(width, height);
    std::array<uint8_t, BmpHeaderBytes> difference{};
    for (size_t i = 0; i < BmpHeaderBytes; ++i) {
        difference[i] = static_cast<uint8_t>(bytes.header[i] ^ standard[i]);
    }
    for (size_t i = 0; i < BmpHeaderBytes;) {
        size_t zeros = 0;
        while (i + zeros < BmpHeaderBytes && difference[i + zeros] == 0) {
            ++zeros;
        }
        size_t literals = 0;
        while (i + zeros + literals < BmpHeaderBytes && difference[i + zeros + literals] != 0) {
            ++literals;
        }
        appendNumber(out, zeros);
        appendNumber(out, literals);
        out.insert(out.end(), difference.begin() + static_cast<ptrdiff_t>(i + zeros),
                   difference.begin() + static_cast<ptrdiff_t>(i + zeros + literals));
        i += zeros + literals;
    }
    out.insert(out.end(), bytes.header.begin() + BmpHeaderBytes, bytes.header.end());
    out.insert(out.end(), bytes.padding.begin(), bytes.padding.end());
    out.insert(out.end(), bytes.trailing.begin(), bytes.trailing.end());
    std::array<uint8_t, 2 * Word64Bytes> hashes{};
    storeWord64(hashes.data(), original->fileHash);
    storeWord64(hashes.data() + Word64Bytes, pixelHash);
    out.insert(out.end(), hashes.begin(), hashes.end());
    records.add(out);
    std::array<uint8_t, Word64Bytes> own{};
    storeWord64(own.data(), records.value());
    out.insert(out.end(), own.begin(), own.end());
    records.add(own);
    return out;
}

Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd) {
    DeferredHash none;
    return readTrailer(kvz::Source(file), recordsEnd, none, false);
}

Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred) {
    return readTrailer(kvz::Source(file), recordsEnd, deferred, true);
}

Reading readTrailer(const kvz::Source& file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred) {
    return readTrailer(file, recordsEnd, deferred, true);
}

bool deferredHashHolds(std::span<const uint8_t> file, const DeferredHash& deferred) {
    return deferredHashHolds(kvz::Source(file), deferred);
}

bool deferredHashHolds(const kvz::Source& file, const DeferredHash& deferred) {
    uint64_t hash = 0;
    return !deferred.pending ||
           (deferred.bytes <= file.size() && hashOfFirst(file, deferred.bytes, hash) &&
            hash == deferred.expected);
}

Reading deferredHashFails() {
    return fails(FileHashFails);
}

namespace {

// Whether the first bytes of `bytes` are either tag.
bool tagged(std::span<const uint8_t> bytes) {
    return bytes.size() >= TagBytes && (std::memcmp(bytes.data(), Tag.data(), TagBytes) == 0 ||
                                        std::memcmp(bytes.data(), FileTag.data(), TagBytes) == 0);
}

// The check whose tag (`tag`, read) lies at `at`, read: where it ends and what it says, its file
// hash still to be compared (the bytes it covers and the hash it holds for them). False when it
// is cut short or its section does not fit together.
bool readCheckAt(const kvz::Source& file, size_t at, bool plainTag, Reading& reading,
                 size_t& covered, uint64_t& expected) {
    if (plainTag) {
        std::array<uint8_t, TrailerBytes> check{};
        if (file.size() - at < TrailerBytes || !file.read(at, check)) {
            return false;
        }
        reading.pixelHash = loadWord64(check.data() + PixelHashAt);
        covered = at;
        expected = loadWord64(check.data() + FileHashAt);
        reading.end = at + TrailerBytes;
        return true;
    }
    std::array<uint8_t, kvz::HeaderBytes> head{};
    kvz::Header header;
    const bool sized = file.read(0, head) && kvz::readHeader(head, header);
    std::array<uint8_t, Word64Bytes> own{};
    if (!readSection(file, at, sized ? header.width : 0, sized ? header.height : 0, reading) ||
        !file.read(reading.end - Word64Bytes, own)) {
        return false;
    }
    covered = reading.end - Word64Bytes;
    expected = loadWord64(own.data());
    return true;
}

// The reading; with `defer`, the hash of a check where the records end is left to `deferred`.
Reading readTrailer(const kvz::Source& file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred, bool defer) {
    deferred = DeferredHash{};
    const bool atEnd = recordsEnd && *recordsEnd <= file.size();
    // Where the check must lie: where the records end, when they could be walked and something
    // follows them; otherwise wherever a tag is found.
    std::optional<size_t> at;
    std::vector<uint8_t> buffer;
    std::span<const uint8_t> first; // the first bytes at `at`, a tag's length at most
    if (atEnd && *recordsEnd < file.size()) {
        at = *recordsEnd;
        const size_t after = file.size() - *at;
        if (!file.view(*at, std::min(after, TagBytes), buffer, first)) {
            return fails("the check trailer is damaged"); // unread: the source says why
        }
        if (!tagged(first)) {
            if (nearTag(first)) {
                return fails("the check trailer is damaged");
            }
            // A tag elsewhere: a record length that moved the records' end; its hash is judged
            // first, as for any file with a check.
            at = findTag(file);
            if (!at) {
                return fails("the records are followed by " + std::to_string(after) +
                             " bytes that are not a check");
            }
        }
    } else {
        at = findTag(file);
        if (!at) {
            return Reading{};
        }
    }
    std::array<uint8_t, TagBytes> tag{};
    if (!file.read(*at, tag)) {
        return fails("the check trailer is damaged");
    }
    const bool plainTag = std::equal(tag.begin(), tag.end(), Tag.begin());
    Reading reading;
    size_t covered = 0;
    uint64_t expected = 0;
    if (!readCheckAt(file, *at, plainTag, reading, covered, expected)) {
        return fails(plainTag ? "the check trailer is damaged" : SectionDamaged);
    }
    uint64_t hash = 0;
    if (defer && atEnd && *recordsEnd == *at) {
        deferred = {true, covered, expected};
    } else if (!hashOfFirst(file, covered, hash) || hash != expected) {
        return fails(FileHashFails);
    }
    // Bytes that match their hash but records that end elsewhere: not a file this engine wrote.
    if (recordsEnd && *recordsEnd != *at) {
        return fails("the check trailer is not where the records end");
    }
    reading.check = Check::Holds;
    return reading;
}

} // namespace

} // namespace talvex::trailer

// The integrity trailer: its hashes (XXH3, 64 bits, seed 0) and how a reader finds and judges it.
#include "engine/trailer.h"

#include "common/little_endian.h"

#include <algorithm>
#include <bit>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace talvex::trailer {

namespace {

constexpr size_t PixelHashAt = TagBytes;
constexpr size_t FileHashAt = TagBytes + Word64Bytes;

// The first place where the tag lies in `file`, or none. memchr finds the candidates for its first
// byte (one in 256 positions of coded data) faster than a general search would walk the file.
std::optional<size_t> findTag(std::span<const uint8_t> file) {
    if (file.size() < TagBytes) {
        return std::nullopt;
    }
    const uint8_t* const begin = file.data();
    const uint8_t* const last = begin + (file.size() - TagBytes); // the last place it could start
    const uint8_t* at = begin;
    while (at <= last) {
        const void* found = std::memchr(at, Tag[0], static_cast<size_t>(last - at) + 1);
        if (found == nullptr) {
            return std::nullopt;
        }
        at = static_cast<const uint8_t*>(found);
        if (std::memcmp(at, Tag.data(), TagBytes) == 0) {
            return static_cast<size_t>(at - begin);
        }
        ++at;
    }
    return std::nullopt;
}

int bitsFromTag(std::span<const uint8_t> bytes) {
    int bits = 0;
    for (size_t i = 0; i < TagBytes; ++i) {
        bits += std::popcount(static_cast<unsigned>(bytes[i] ^ Tag[i]));
    }
    return bits;
}

constexpr const char* FileHashFails = "the file's checksum does not match";

Reading fails(const char* problem) {
    Reading reading;
    reading.check = Check::Fails;
    reading.problem = problem;
    return reading;
}

} // namespace

namespace {

Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd,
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

std::array<uint8_t, TrailerBytes> trailerBytes(uint64_t pixels, uint64_t file) {
    std::array<uint8_t, TrailerBytes> bytes{};
    std::copy(Tag.begin(), Tag.end(), bytes.begin());
    storeWord64(bytes.data() + PixelHashAt, pixels);
    storeWord64(bytes.data() + FileHashAt, file);
    return bytes;
}

Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd) {
    DeferredHash none;
    return readTrailer(file, recordsEnd, none, false);
}

Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred) {
    return readTrailer(file, recordsEnd, deferred, true);
}

bool deferredHashHolds(std::span<const uint8_t> file, const DeferredHash& deferred) {
    return !deferred.pending || (deferred.bytes <= file.size() &&
                                 fileHash(file.first(deferred.bytes)) == deferred.expected);
}

Reading deferredHashFails() {
    return fails(FileHashFails);
}

namespace {

// The reading; with `defer`, the hash of a trailer where the records end is left to `deferred`.
Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred, bool defer) {
    deferred = DeferredHash{};
    const std::optional<size_t> at = findTag(file);
    if (!at) {
        if (recordsEnd && *recordsEnd <= file.size() && file.size() - *recordsEnd >= TagBytes &&
            bitsFromTag(file.subspan(*recordsEnd)) <= NearTagBits) {
            return fails("the check trailer is damaged");
        }
        return Reading{};
    }
    if (file.size() - *at < TrailerBytes) {
        return fails("the check trailer is damaged");
    }
    const uint8_t* words = file.data() + *at;
    if (defer && recordsEnd && *recordsEnd == *at) {
        deferred = {true, *at, loadWord64(words + FileHashAt)};
    } else if (fileHash(file.first(*at)) != loadWord64(words + FileHashAt)) {
        return fails(FileHashFails);
    }
    // Bytes that match their hash but records that end elsewhere: not a file this engine wrote.
    if (recordsEnd && *recordsEnd != *at) {
        return fails("the check trailer is not where the records end");
    }
    Reading reading;
    reading.check = Check::Holds;
    reading.pixelHash = loadWord64(words + PixelHashAt);
    return reading;
}

} // namespace

} // namespace talvex::trailer

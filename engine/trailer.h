// The integrity trailer of a .kvz file: 24 bytes right after the last record, a fixed tag, the
// hash of the picture's pixels and the hash of every file byte before the tag. Readers of the plain
// layout never read past the last record, so they restore such a file as if it had none.
// Internal to engine/.
#pragma once

#include "common/pictures.h"
#include "engine/engine.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace talvex::trailer {

inline constexpr size_t TagBytes = 8;
inline constexpr size_t TrailerBytes = 24;
// "KVZCHECK".
inline constexpr std::array<uint8_t, TagBytes> Tag = {0x4B, 0x56, 0x5A, 0x43,
                                                      0x48, 0x45, 0x43, 0x4B};
// Bytes at the records' end whose first eight differ from the tag in at most this many bits are
// a tag damaged in place, not bytes someone appended.
inline constexpr int NearTagBits = 4;

// The hash of the picture's pixel bytes, row by row from the top, blue, green, red, no padding:
// the same picture has the same hash whatever the layout of the bitmap it came from.
uint64_t pixelHash(const Raster& raster);

// The hash of a file's bytes, taken in pieces as they are written, or at once.
class FileHash {
public:
    FileHash();
    FileHash(const FileHash&) = delete;
    FileHash& operator=(const FileHash&) = delete;
    ~FileHash();

    void add(std::span<const uint8_t> bytes);
    uint64_t value() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};
uint64_t fileHash(std::span<const uint8_t> bytes);

// The trailer's bytes: the tag, then both hashes as 64-bit little-endian words.
std::array<uint8_t, TrailerBytes> trailerBytes(uint64_t pixels, uint64_t file);

// What a file's trailer says before its records are decoded.
struct Reading {
    // Absent: no trailer. Holds: the trailer lies where the records end and the file's bytes
    // match their hash (the pixels are still to be compared with `pixelHash`). Fails: a damaged
    // or misplaced trailer, or bytes that do not match their hash; `problem` says which.
    Check check = Check::Absent;
    uint64_t pixelHash = 0;
    std::string problem;
};

// Reads the trailer of `file`, whose records end at `recordsEnd` (none when they could not be
// walked). The trailer is found by its tag, wherever it is: the tag found anywhere but at the
// records' end means a record length that moved that end, which is damage. Trailing bytes at the
// records' end that start within NearTagBits of the tag are a damaged tag. Other bytes after the
// records, and everything after a trailer, are not read.
Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd);

// The file's hash left for later, so that it can be taken while the records decode: the bytes
// it covers and the hash the trailer holds for them.
struct DeferredHash {
    bool pending = false;
    size_t bytes = 0;
    uint64_t expected = 0;
};
// readTrailer, except that a trailer where the records end is judged Holds before the file's
// bytes are hashed: `deferred` then says what is still to be compared, and the reading stands
// only when deferredHashHolds. A trailer anywhere else is judged in full, as readTrailer does.
Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred);
bool deferredHashHolds(std::span<const uint8_t> file, const DeferredHash& deferred);
// The reading of a file whose deferred hash did not hold: what readTrailer would have said.
Reading deferredHashFails();

// The checked restore behind restoreRaster, restoreImage and inspectKvz (engine/restore.cpp):
// what the trailer said, and why a file was refused.
struct RestoreOutcome {
    Check check = Check::Absent;
    Failure failure = Failure::None; // DamagedFile or ChecksumMismatch when refused
    std::string problem;             // set when the check fails
};
bool restoreWithCheck(std::span<const uint8_t> kvz, Raster& raster, int threads,
                      RestoreOutcome& outcome);

} // namespace talvex::trailer

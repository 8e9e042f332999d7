// What follows the records of a .kvz file written with the check, in one of two forms:
//   - the check alone, 24 bytes: the tag KVZCHECK, the hash of the picture's pixels and the hash
//     of every file byte before the tag (files of earlier builds, and pictures that came from no
//     bitmap file);
//   - the original file's section: the tag KVZFILE1, what the source bitmap held besides its
//     pixels (its headers as written, padding that is not zero, bytes after the pixels) with its
//     size, then the hash of the whole source file, the pixels' hash and the hash of every file
//     byte before it.
// Readers of the plain layout never read past the last record, so they restore either as if it
// were not there. Internal to engine/.
#pragma once

#include "bitmap/bitmap.h"
#include "common/pictures.h"
#include "engine/engine.h"
#include "engine/kvz_source.h"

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
// "KVZFILE1": the original file's section.
inline constexpr std::array<uint8_t, TagBytes> FileTag = {0x4B, 0x56, 0x5A, 0x46,
                                                          0x49, 0x4C, 0x45, 0x31};
// The section's three hashes after its body: the source file's, the pixels', this file's.
inline constexpr size_t SectionHashBytes = 24;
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
// The hash of the very file `original` and the pixels of `raster` make (writeBmpOriginalTo); false
// when they do not fit together.
bool originalFileHash(const Raster& raster, const BmpOriginal& original, uint64_t& hash);

// The trailer's bytes: the tag, then both hashes as 64-bit little-endian words.
std::array<uint8_t, TrailerBytes> trailerBytes(uint64_t pixels, uint64_t file);

// The source bitmap file as the section keeps it: its bytes that are not pixels, its size and
// the hash of all of it.
struct Original {
    BmpOriginal bytes;
    uint64_t fileBytes = 0;
    uint64_t fileHash = 0;
};

// The bytes that follow the records of a file whose header and records hashed to `records` so
// far (a FileHash that has seen every byte before these): the check alone when `original` is
// null, else the original file's section for a picture of `width` × `height`. `records` has seen
// these bytes too afterwards.
std::vector<uint8_t> checkBytes(const Original* original, int32_t width, int32_t height,
                                uint64_t pixelHash, FileHash& records);

// What a file's check says before its records are decoded.
struct Reading {
    // Absent: a file of the plain layout, nothing after its records. Holds: the check lies where
    // the records end and the file's bytes match their hash (the pixels are still to be compared
    // with `pixelHash`, and a kept original's file with its hash). Fails: a damaged or misplaced
    // check, bytes after the records that are no check, or bytes that do not match their hash;
    // `problem` says which.
    Check check = Check::Absent;
    uint64_t pixelHash = 0;
    std::string problem;
    // The original file's section was there (and `original` holds what it keeps).
    bool hasOriginal = false;
    Original original;
    size_t end = 0; // just past the check, when there is one
};

// Reads what follows the records of `file`, which end at `recordsEnd` (none when they could not
// be walked). Whatever follows them must be a check, whole: bytes there that are none (a zeroed
// tail, a part of a lost sector, a burst over the records' end) refuse the file, so that a
// damaged file with a check is never taken for one of the plain layout. A file that ends with its
// records is of the plain layout, unless a tag lies inside it: a record length that moved the
// records' end, which is damage. When the records cannot be walked, a tag anywhere is judged so
// that a file whose bytes do not match their hash is told so first. Bytes after a check are not
// read.
Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd);

// The file's hash left for later, so that it can be taken while the records decode: the bytes
// it covers and the hash the check holds for them.
struct DeferredHash {
    bool pending = false;
    size_t bytes = 0;
    uint64_t expected = 0;
};
// readTrailer, except that a check where the records end is judged Holds before the file's
// bytes are hashed: `deferred` then says what is still to be compared, and the reading stands
// only when deferredHashHolds. A check anywhere else is judged in full, as readTrailer does.
Reading readTrailer(std::span<const uint8_t> file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred);
bool deferredHashHolds(std::span<const uint8_t> file, const DeferredHash& deferred);
// The same over a file read where its bytes lie: the check, and the file's bytes a piece at a
// time for its hash and, when the check is not where the records end, the search for a tag. A
// read that fails gives a verdict of damage; the source's failed() then says that it is void.
Reading readTrailer(const kvz::Source& file, std::optional<size_t> recordsEnd,
                    DeferredHash& deferred);
bool deferredHashHolds(const kvz::Source& file, const DeferredHash& deferred);
// The reading of a file whose deferred hash did not hold: what readTrailer would have said.
Reading deferredHashFails();

} // namespace talvex::trailer

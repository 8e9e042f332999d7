// The .kvz file's layout as the engine's own files share it: the header, the record order, and
// the checks that a reader makes on the header and the record lengths before it allocates
// anything for the picture. Internal to engine/.
#pragma once

#include "common/pictures.h"
#include "engine/kvz_source.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace talvex::kvz {

// Header: the masked depth byte, then the masked height and width words.
inline constexpr size_t HeaderBytes = 9;
// The records in file order: the three high-order planes, then at depth 1–3 the rank plane and
// the code list.
enum class Record : int { Red, GreenLessRed, BlueLessRed, Ranks, CodeList };
inline constexpr int HighPlaneRecords = 3;
inline constexpr int MaxRecords = 5;

// A record's place in the file (0 for the first) and the record at a place.
constexpr size_t indexOf(Record record) {
    return static_cast<size_t>(record);
}
constexpr Record recordAt(int index) {
    return static_cast<Record>(index);
}
// The high-order plane record of plane 0 … 2.
constexpr Record planeRecord(int plane) {
    return static_cast<Record>(plane);
}
// The code list holds distinct 24-bit colour codes, so it never has more entries than that.
inline constexpr int64_t MaxCodeListEntries = int64_t{1} << 24;

constexpr int recordCount(int32_t depth) {
    return depth == 0 ? HighPlaneRecords : MaxRecords;
}

// The unmasked header. Fields as stored; `read` checks only that 9 bytes are there.
struct Header {
    uint32_t depth = 0; // 0 … 255 as stored; valid files hold 0 … 3
    int32_t height = 0;
    int32_t width = 0;
};
bool readHeader(std::span<const uint8_t> file, Header& header);
void appendHeader(std::vector<uint8_t>& file, int32_t depth, int32_t height, int32_t width);

// Where one record lies and what its block's header says, read without decoding it.
struct RecordSpan {
    size_t offset = 0;                    // of the length word
    size_t blockBytes = 0;                // L, the block's length
    std::span<const uint8_t> maskedBlock; // the block as stored, when the file is in memory
    int32_t minValue = 0;                 // block header words, unmasked (0 when L < 12)
    int32_t count = 0;
    int32_t alphabetSize = 0;
};

// The outcome of walking a file's header and record lengths.
struct Layout {
    Header header;
    int64_t pixels = 0;
    std::vector<RecordSpan> records; // as many as could be located
    size_t end = 0;                  // just past the last record located
    std::string problem;             // empty when every check passed
};

// Checks everything that can be checked without decoding: the depth, the dimensions, the pixel
// count, that every record's length word and block lie inside the file, that each block is long
// enough for the values it must hold (minimumBlockBytes), that its count is the one its position
// calls for and its alphabet size within 2 … 2,048. Only after this has passed may a reader
// allocate for the header's dimensions: a file of a few bytes can then no longer demand more
// memory than its records could describe. Returns problem.empty(). Over a file only the header,
// the length words and the blocks' headers are read; a read that fails stops the walk (the
// source's failed() says so).
bool walkLayout(const Source& file, Layout& layout);
// The same over bytes in memory; each record's maskedBlock views them.
bool walkLayout(std::span<const uint8_t> file, Layout& layout);

} // namespace talvex::kvz

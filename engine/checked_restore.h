// The checked restore behind every form of restore and inspectKvz: the
// records decoded, the check judged, and why a file was refused. Internal to engine/; defined in
// engine/restore.cpp.
#pragma once

#include "common/pictures.h"
#include "engine/engine.h"
#include "engine/trailer.h"

#include <cstdint>
#include <span>
#include <string>

namespace talvex {

struct RestoreRequest {
    int threads = 0;          // as EngineOptions::threads
    int sharers = 1;          // as EngineOptions::sharers
    bool original = true;     // the original file, when the file keeps it
    bool ignoreCheck = false; // the records alone
};

struct RestoreOutcome {
    Check check = Check::Absent;
    Failure failure = Failure::None; // when refused
    std::string problem;             // why, when refused
    bool keepsOriginal = false;      // the file keeps its original file
    bool original = false;           // and the original is what was restored
    uint64_t bitmapBytes = 0;        // the size of the bitmap restored
    int32_t depth = 0;               // when restored: the header's depth and picture size
    int32_t width = 0;
    int32_t height = 0;
    trailer::Original originalBytes; // when restored: what it keeps, its size and hash
};

// Restores `kvz` into `raster` (reused when it has the file's size), checked as restoreImage
// checks. With `request.original`, the original file's bytes come back in the outcome for the
// caller to write with the pixels.
bool restoreWithCheck(std::span<const uint8_t> kvz, Raster& raster, const RestoreRequest& request,
                      RestoreOutcome& outcome);

} // namespace talvex

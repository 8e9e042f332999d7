// The library's one door into the core: what the C interface asks of the engine, in the
// library's own terms. engine_calls.cpp is the only file of the library that includes
// engine/engine.h, so that a change of the engine's interface is met there alone.
#pragma once

#include "common/pictures.h"
#include "library/talvex.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace talvex::library {

// The caller's options, checked.
struct Settings {
    int threads = 0;
    int depth = TALVEX_DEPTH_AUTO;
    bool checksum = true;
    bool verify = false;
    bool keepOriginal = true;
};

// What a call gave: the code and, on failure, the reason in the core's words (empty when the
// core gave none).
struct Outcome {
    talvex_error code = TALVEX_OK;
    std::string reason;

    bool ok() const { return code == TALVEX_OK; }
};

// A .kvz file's facts, as talvex_info gives them.
struct Facts {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    bool hasCheck = false;
    bool keepsOriginal = false;
    uint64_t originalBytes = 0;
};

// Takes an output's bytes in order. It refuses them (false) only when there is no memory left
// to hold them, which the calls below then give as TALVEX_ERROR_OUT_OF_MEMORY. After a failure,
// whatever it took is to be thrown away.
using BytesTaker = std::function<bool(std::span<const uint8_t>)>;

// A BMP file in memory into a .kvz file.
Outcome compressBitmap(std::span<const uint8_t> bmp, const Settings& settings,
                       const BytesTaker& kvz);
// A picture (rows top first, blue, green, red) into a .kvz file that keeps no original file.
Outcome compressPicture(const Raster& picture, const Settings& settings, const BytesTaker& kvz);
// A .kvz file's pixels into `picture`.
Outcome restorePicture(std::span<const uint8_t> kvz, const Settings& settings, Raster& picture);
// A .kvz file into the bitmap file it restores to, handed to `bmp` once every check holds.
Outcome restoreBitmap(std::span<const uint8_t> kvz, const Settings& settings,
                      const BytesTaker& bmp);
// A file's facts from its layout and what follows its records, nothing decoded or hashed.
Outcome describe(std::span<const uint8_t> kvz, Facts& facts);
// Every check a restore makes, nothing written; `facts` (when given) receives the file's.
Outcome verify(std::span<const uint8_t> kvz, const Settings& settings, Facts* facts = nullptr);

} // namespace talvex::library

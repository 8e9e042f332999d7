// The photographs that benchmarks run on, loaded as pictures in memory. ImageMagick's `convert`
// turns each PNG into a binary PPM in a temporary folder, read once and cached.
#pragma once

#include "common/common.h"

#include <string>
#include <vector>

namespace talvex::bench {

// Full paths of the PNG photographs in TALVEX_PHOTOS_DIR, sorted by name.
std::vector<std::string> photoPaths();
// The file name without folder and extension ("kodim04").
std::string photoName(const std::string& path);
// Loads a photograph (top row first, blue-green-red bytes, as a Raster). Cached per path;
// false when it cannot be converted or read.
bool loadPhoto(const std::string& path, Raster& raster);

} // namespace talvex::bench

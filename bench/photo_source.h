// The photographs that benchmarks run on, loaded as pictures in memory. ImageMagick's `convert`
// turns each PNG into a binary PPM in a temporary folder, read once and cached.
#pragma once

#include "common/pictures.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace talvex::bench {

// Full paths of the PNG photographs in TALVEX_PHOTOS_DIR, sorted by name.
std::vector<std::string> photoPaths();
// The file name without folder and extension ("kodim04").
std::string photoName(const std::string& path);
// Loads a photograph (top row first, blue-green-red bytes, as a Raster). Cached per path;
// false when it cannot be converted or read.
bool loadPhoto(const std::string& path, Raster& raster);

// A photograph turned into what a benchmark codes, with the photograph's name.
template <typename T> struct Prepared {
    std::string name;
    T data;
};

// Every photograph loaded and turned once by `prepare(raster)`; one that cannot be loaded is
// skipped with a message. Benchmarks keep the result alive for the whole run.
template <typename Prepare> auto preparePhotos(Prepare prepare) {
    using T = decltype(prepare(std::declval<const Raster&>()));
    std::vector<Prepared<T>> photos;
    for (const std::string& path : photoPaths()) {
        Raster raster;
        if (!loadPhoto(path, raster)) {
            std::fprintf(stderr, "cannot load %s\n", path.c_str());
            continue;
        }
        photos.push_back({photoName(path), prepare(raster)});
    }
    return photos;
}

} // namespace talvex::bench

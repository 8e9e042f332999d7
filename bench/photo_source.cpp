// Loading benchmark photographs through ImageMagick's binary PPM output.
#include "photo_source.h"
#include "common/files.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

namespace talvex::bench {

namespace fs = std::filesystem;

// Finds the PNG photographs and turns each into a Raster by way of a binary PPM. loadPhoto looks
// in its cache first, then takes a ready-made PPM if a folder is named in the environment, and
// otherwise runs `convert` into a temporary file. Both routes end in parsePpm, which checks the
// header and reorders the pixels. A missing photograph folder gives an empty list, not an
// exception, because the directory iterator reports through an error code.
std::vector<std::string> photoPaths() {
    std::vector<std::string> paths;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(TALVEX_PHOTOS_DIR, error)) {
        if (entry.path().extension() == ".png") {
            paths.push_back(entry.path().string());
        }
    }
    // Directory order is unspecified; sorting makes runs list the photographs in the same order.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string photoName(const std::string& path) {
    return fs::path(path).stem().string();
}

namespace {

// Parses a binary PPM (P6, maxval 255) into a Raster.
bool parsePpm(const std::vector<uint8_t>& file, Raster& raster) {
    size_t pos = 0;
    // A comment is skipped up to its newline, which the next turn then takes as ordinary space.
    auto skipSpace = [&] {
        while (pos < file.size() && (std::isspace(file[pos]) || file[pos] == '#')) {
            if (file[pos] == '#') {
                while (pos < file.size() && file[pos] != '\n') {
                    ++pos;
                }
            } else {
                ++pos;
            }
        }
    };
    // Returns 0 when no digit follows, which the checks on width, height and maxval below turn
    // into a rejection.
    auto number = [&] {
        skipSpace();
        long value = 0;
        while (pos < file.size() && file[pos] >= '0' && file[pos] <= '9') {
            value = value * 10 + (file[pos++] - '0');
        }
        return value;
    };
    if (file.size() < 2 || file[0] != 'P' || file[1] != '6') {
        return false;
    }
    pos = 2;
    const long width = number();
    const long height = number();
    const long maxval = number();
    // Exactly one byte is skipped, not skipSpace: a first pixel byte such as 32 or 35 would
    // otherwise be taken for a space or a comment.
    ++pos; // the single whitespace byte before the pixels
    if (maxval != 255 || width <= 0 || height <= 0 ||
        file.size() - pos < static_cast<size_t>(width * height * 3)) {
        return false;
    }
    if (!allocateRaster(raster, static_cast<int32_t>(width), static_cast<int32_t>(height))) {
        return false;
    }
    const uint8_t* rgb = file.data() + pos;
    for (size_t i = 0; i < static_cast<size_t>(width * height); ++i) {
        // PPM stores red, green, blue and the Raster holds blue first, so the outer bytes swap.
        raster.bytes[3 * i + 0] = rgb[3 * i + 2];
        raster.bytes[3 * i + 1] = rgb[3 * i + 1];
        raster.bytes[3 * i + 2] = rgb[3 * i + 0];
    }
    return true;
}

} // namespace

bool loadPhoto(const std::string& path, Raster& raster) {
    // Lives until the program ends and holds full copies; callers get a copy of their own. Access
    // is not locked.
    static std::map<std::string, Raster> cache;
    if (auto found = cache.find(path); found != cache.end()) {
        raster = found->second;
        return true;
    }
    // TALVEX_BENCH_PPM names a folder of the photographs already converted (<name>.ppm): the
    // Windows build under Wine cannot start ImageMagick, and both builds then read the same bytes.
    if (const char* folder = std::getenv("TALVEX_BENCH_PPM"); folder && *folder) {
        std::vector<uint8_t> bytes;
        const std::string ppm = (fs::path(folder) / (photoName(path) + ".ppm")).string();
        if (!readWholeFile(ppm.c_str(), bytes, int64_t{1} << 32) || !parsePpm(bytes, raster)) {
            return false;
        }
        cache[path] = raster;
        return true;
    }
    const fs::path ppm = fs::temp_directory_path() / ("talvex-bench-" + photoName(path) + ".ppm");
    // Dropping alpha and asking for 8 bits leads to the three-channel, maxval 255 form that
    // parsePpm accepts.
    const std::string command =
        "convert '" + path + "' -alpha off -depth 8 ppm:'" + ppm.string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        return false;
    }
    std::vector<uint8_t> bytes;
    const bool ok =
        readWholeFile(ppm.string().c_str(), bytes, int64_t{1} << 32) && parsePpm(bytes, raster);
    // Removed before the result is looked at, so a PPM that does not parse is deleted too.
    fs::remove(ppm);
    // Only successes are cached; a failed path is tried again on the next call.
    if (ok) {
        cache[path] = raster;
    }
    return ok;
}

} // namespace talvex::bench

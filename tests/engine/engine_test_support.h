// Helpers shared by the engine and command-line tests: temporary folders, pictures made to
// order, a small BMP writer for sources in layouts our own writer never produces, a .kvz
// builder for malformed files, and the engine's operations in memory as the tests run them.
#pragma once

#include "common/pictures.h"
#include "engine/engine.h"
#include "streams/streams.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace talvex::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        static int serial = 0;
        std::random_device seed;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            path_ =
                base / ("talvex-test-" + std::to_string(seed()) + "-" + std::to_string(serial++));
            if (std::filesystem::create_directory(path_)) {
                break;
            }
        }
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    // The names of everything in the folder, to show that no temporary file was left behind.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : std::filesystem::directory_iterator(path_)) {
            result.push_back(entry.path().filename().string());
        }
        std::sort(result.begin(), result.end());
        return result;
    }

private:
    std::filesystem::path path_;
};

inline std::vector<uint8_t> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A picture whose pixel (x, y) has the colour colour(x, y) = 0xRRGGBB.
inline Raster makeRaster(int32_t width, int32_t height,
                         const std::function<uint32_t(int32_t, int32_t)>& colour) {
    Raster raster;
    raster.width = width;
    raster.height = height;
    raster.bytes.resize(static_cast<size_t>(width) * height * 3);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* pixel = raster.row(y);
        for (int32_t x = 0; x < width; ++x, pixel += 3) {
            const uint32_t c = colour(x, y);
            pixel[0] = static_cast<uint8_t>(c);
            pixel[1] = static_cast<uint8_t>(c >> 8);
            pixel[2] = static_cast<uint8_t>(c >> 16);
        }
    }
    return raster;
}

// A photograph-like picture: smooth gradients with noise in the low bits.
inline Raster makeNoisyRaster(int32_t width, int32_t height, uint32_t seed = 1) {
    std::mt19937 random(seed);
    return makeRaster(width, height, [&](int32_t x, int32_t y) {
        const uint32_t noise = random() & 0x070707u;
        const uint32_t r = static_cast<uint32_t>(x * 7 + y * 3) & 0xF8;
        const uint32_t g = static_cast<uint32_t>(x * 2 + y * 5 + 40) & 0xF8;
        const uint32_t b = static_cast<uint32_t>(200 - x - y) & 0xF8;
        return ((r << 16) | (g << 8) | b) ^ noise;
    });
}

inline void appendLittleEndian(std::vector<uint8_t>& bytes, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// A 24-bit BMP file of the picture: exactly as writeBmp lays it out (bottom-up, the optional
// fields 0), or top-down (negative height) with image size and resolution filled in, as other
// programs write it.
inline std::vector<uint8_t> bmpBytes(const Raster& raster, bool topDown = false) {
    const uint32_t stride = (static_cast<uint32_t>(raster.width) * 3 + 3) & ~3u;
    const uint32_t pixelBytes = stride * static_cast<uint32_t>(raster.height);
    std::vector<uint8_t> file = {'B', 'M'};
    appendLittleEndian(file, 54 + pixelBytes, 4);
    appendLittleEndian(file, 0, 4);
    appendLittleEndian(file, 54, 4);
    appendLittleEndian(file, 40, 4);
    appendLittleEndian(file, static_cast<uint32_t>(raster.width), 4);
    appendLittleEndian(file, static_cast<uint32_t>(topDown ? -raster.height : raster.height), 4);
    appendLittleEndian(file, 1, 2);
    appendLittleEndian(file, 24, 2);
    appendLittleEndian(file, 0, 4);
    appendLittleEndian(file, topDown ? pixelBytes : 0, 4);
    appendLittleEndian(file, topDown ? 2835 : 0, 4);
    appendLittleEndian(file, topDown ? 2835 : 0, 4);
    appendLittleEndian(file, 0, 4);
    appendLittleEndian(file, 0, 4);
    for (int32_t i = 0; i < raster.height; ++i) {
        const int32_t row = topDown ? i : raster.height - 1 - i;
        const uint8_t* bytes = raster.row(row);
        file.insert(file.end(), bytes, bytes + raster.rowBytes());
        file.resize(file.size() + (stride - raster.rowBytes()), 0);
    }
    return file;
}

inline void writeBmpFile(const std::string& path, const Raster& raster, bool topDown = false) {
    writeBytes(path, bmpBytes(raster, topDown));
}

// Options for an operation in memory on `threads` threads (one unless said). For a compress:
// the plain layout (no check), as the golden files and the pinned hashes were made, or with the
// check after the records; EngineOptions{} alone would ask for the check.
inline EngineOptions onThreads(int threads) {
    EngineOptions options;
    options.threads = threads;
    return options;
}
inline EngineOptions plainLayout(int threads = 1) {
    EngineOptions options = onThreads(threads);
    options.checksum = false;
    return options;
}
inline EngineOptions withCheck(int threads = 1) {
    EngineOptions options = onThreads(threads);
    options.checksum = true;
    return options;
}

// A sink that appends what it is handed to `bytes`.
inline ByteSink appendTo(std::vector<uint8_t>& bytes) {
    return [&bytes](std::span<const uint8_t> piece) {
        bytes.insert(bytes.end(), piece.begin(), piece.end());
        return true;
    };
}

// The .kvz file of `picture` at `depth`, or nothing when the compress fails; `result`, when
// given, receives what the compress gave.
inline std::vector<uint8_t> compressToBytes(const Raster& picture, int32_t depth,
                                            const EngineOptions& options = plainLayout(),
                                            EngineResult* result = nullptr) {
    std::vector<uint8_t> kvz;
    const EngineResult made = compress(picture, {DepthRule::Fixed, depth}, appendTo(kvz), options);
    if (!made.ok()) {
        kvz.clear();
    }
    if (result != nullptr) {
        *result = made;
    }
    return kvz;
}

// Builds .kvz files byte by byte, masked as the format wants, for malformed-file tests.
class KvzBuilder {
public:
    KvzBuilder& header(uint32_t depth, int32_t height, int32_t width) {
        bytes_.push_back(maskByte(static_cast<uint8_t>(depth)));
        appendLittleEndian(bytes_, maskWord(static_cast<uint32_t>(height)), 4);
        appendLittleEndian(bytes_, maskWord(static_cast<uint32_t>(width)), 4);
        return *this;
    }
    // A record holding `values` as a real block.
    KvzBuilder& record(const std::vector<int32_t>& values) {
        return rawRecord(encodeBlock(values).data);
    }
    // A record whose block is `block` (unmasked); its length word says `block.size()` unless
    // `claimedLength` says otherwise.
    KvzBuilder& rawRecord(std::span<const uint8_t> block, int64_t claimedLength = -1) {
        const auto length = static_cast<uint32_t>(
            claimedLength < 0 ? static_cast<int64_t>(block.size()) : claimedLength);
        appendLittleEndian(bytes_, maskWord(length), 4);
        for (uint8_t byte : block) {
            bytes_.push_back(maskByte(byte));
        }
        return *this;
    }
    // A block header alone: minValue, count, alphabetSize, then `chunkBytes` filler bytes.
    static std::vector<uint8_t> blockHeader(int32_t minValue, int32_t count, int32_t alphabetSize,
                                            size_t chunkBytes = 2) {
        std::vector<uint8_t> block;
        appendLittleEndian(block, static_cast<uint32_t>(minValue), 4);
        appendLittleEndian(block, static_cast<uint32_t>(count), 4);
        appendLittleEndian(block, static_cast<uint32_t>(alphabetSize), 4);
        block.resize(block.size() + chunkBytes, 1);
        return block;
    }
    KvzBuilder& pad(size_t count, uint8_t value = 0) {
        bytes_.resize(bytes_.size() + count, value);
        return *this;
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

} // namespace talvex::testing

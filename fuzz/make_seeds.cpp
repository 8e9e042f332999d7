// Writes the seed corpora of the fuzz targets: valid inputs of each kind, small enough that the
// whole set stays at a few tens of KB. Usage: make_fuzz_seeds OUTPUT-FOLDER; it creates one
// folder per target (restore, bmp_reader, block_decode, block_round_trip, join_low_bits).
// The seeds depend only on the code, so running it again reproduces them byte for byte.
#include "common/pictures.h"
#include "engine/engine.h"
#include "streams/streams.h"
#include "transforms/transforms.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

fs::path outputRoot;
int written = 0;

void save(const char* target, const std::string& name, std::span<const uint8_t> bytes) {
    const fs::path folder = outputRoot / target;
    fs::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write %s/%s\n", target, name.c_str());
        std::exit(1);
    }
    ++written;
}

// The .kvz file of `raster` at `depth` on one thread, the records alone or with the check after
// them; false when the compress fails.
bool compressed(const talvex::Raster& raster, int32_t depth, bool checksum, Bytes& kvz) {
    kvz.clear();
    const talvex::ByteSink keep = [&](std::span<const uint8_t> bytes) {
        kvz.insert(kvz.end(), bytes.begin(), bytes.end());
        return true;
    };
    talvex::EngineOptions options;
    options.threads = 1;
    options.checksum = checksum;
    return talvex::compress(raster, {talvex::DepthRule::Fixed, depth}, keep, options).ok();
}

void put16(Bytes& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A deterministic picture: smooth gradients with a little noise and `colours` > 0 limiting the
// palette (0: no limit), like a small patch of a photograph.
talvex::Raster picture(int32_t width, int32_t height, uint32_t seed, int colours) {
    talvex::Raster raster;
    talvex::allocateRaster(raster, width, height);
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* p = raster.row(y);
        for (int32_t x = 0; x < width; ++x, p += 3) {
            state = state * 1664525u + 1013904223u;
            const int noise = static_cast<int>(state >> 29);
            for (int c = 0; c < 3; ++c) {
                int v = (x * (40 + 30 * c) + y * (70 - 20 * c)) / 8 + noise + 60 * c;
                if (colours > 0) {
                    v = (v % colours) * (255 / colours);
                }
                p[c] = static_cast<uint8_t>(v);
            }
        }
    }
    return raster;
}

// A 24-bit bitmap built field by field: bottom-up or top-down, with an info header of
// `infoSize` bytes and `gap` bytes (a palette, say) before the pixels.
Bytes bitmap(const talvex::Raster& raster, bool topDown, uint32_t infoSize, uint32_t gap) {
    const uint32_t rowBytes = static_cast<uint32_t>(raster.width) * 3;
    const uint32_t stride = (rowBytes + 3) & ~3u;
    const uint32_t offBits = 14 + infoSize + gap;
    Bytes b{'B', 'M'};
    put32(b, offBits + stride * static_cast<uint32_t>(raster.height));
    put32(b, 0);
    put32(b, offBits);
    put32(b, infoSize);
    put32(b, static_cast<uint32_t>(raster.width));
    put32(b, static_cast<uint32_t>(topDown ? -raster.height : raster.height));
    put16(b, 1);
    put16(b, 24);
    for (int i = 0; i < 6; ++i) {
        put32(b, 0);
    }
    b.resize(offBits, 0x5A);
    for (int32_t i = 0; i < raster.height; ++i) {
        const int32_t r = topDown ? i : raster.height - 1 - i;
        b.insert(b.end(), raster.row(r), raster.row(r) + rowBytes);
        b.resize(b.size() + (stride - rowBytes), 0);
    }
    return b;
}

std::string sizeName(const talvex::Raster& r) {
    return std::to_string(r.width) + "x" + std::to_string(r.height);
}

void restoreSeeds() {
    const talvex::Raster pictures[] = {picture(1, 1, 1, 0),   picture(4, 3, 2, 0),
                                       picture(8, 8, 3, 5),   picture(16, 16, 4, 0),
                                       picture(23, 17, 5, 0), picture(32, 2, 6, 2)};
    for (const talvex::Raster& raster : pictures) {
        for (int32_t depth = 0; depth <= 3; ++depth) {
            Bytes kvz;
            if (!compressed(raster, depth, false, kvz)) {
                std::fprintf(stderr, "make_fuzz_seeds: compressing %s failed\n",
                             sizeName(raster).c_str());
                std::exit(1);
            }
            save("restore", "d" + std::to_string(depth) + "-" + sizeName(raster) + ".kvz", kvz);
        }
    }
}

void bitmapSeeds() {
    save("bmp_reader", "1x1.bmp", bitmap(picture(1, 1, 7, 0), false, 40, 0));
    save("bmp_reader", "1x2.bmp", bitmap(picture(1, 2, 8, 0), false, 40, 0));
    save("bmp_reader", "2x2-top-down.bmp", bitmap(picture(2, 2, 9, 0), true, 40, 0));
    save("bmp_reader", "3x2.bmp", bitmap(picture(3, 2, 10, 0), false, 40, 0));
    save("bmp_reader", "4x3.bmp", bitmap(picture(4, 3, 11, 0), false, 40, 0));
    save("bmp_reader", "5x3-info108.bmp", bitmap(picture(5, 3, 12, 0), false, 108, 0));
    save("bmp_reader", "2x3-info124-top-down.bmp", bitmap(picture(2, 3, 13, 0), true, 124, 0));
    save("bmp_reader", "3x3-gap16.bmp", bitmap(picture(3, 3, 14, 0), false, 40, 16));
    save("bmp_reader", "7x5.bmp", bitmap(picture(7, 5, 15, 0), false, 40, 0));
    save("bmp_reader", "0x0.bmp", bitmap(talvex::Raster{}, false, 40, 0));
}

void blockSeed(const std::string& name, const std::vector<int32_t>& values) {
    save("block_decode", name, talvex::encodeBlock(values).data);
}

void blockSeeds() {
    blockSeed("empty.blk", {});
    blockSeed("one.blk", {7});
    blockSeed("equal-100.blk", std::vector<int32_t>(100, -3));
    std::vector<int32_t> ramp(2048);
    for (int32_t i = 0; i < 2048; ++i) {
        ramp[i] = i - 1024;
    }
    blockSeed("span-2048.blk", ramp);
    std::vector<int32_t> mixed(700);
    uint32_t state = 99;
    for (int32_t& v : mixed) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<int32_t>(state >> 24) - 128;
    }
    blockSeed("mixed-700.blk", mixed);
    // Two chunks cheaply: 65,537 equal values code to a few bytes.
    blockSeed("zeros-65537.blk", std::vector<int32_t>(65537, 0));
    std::vector<int32_t> extreme{INT32_MAX, INT32_MAX - 5, INT32_MAX - 2047};
    blockSeed("top-of-int32.blk", extreme);
    // A predicted plane of a picture, as record 1 of a file holds it: its rows predicted as the
    // engine predicts them.
    const talvex::Raster raster = picture(20, 12, 16, 0);
    const auto width = static_cast<size_t>(raster.width);
    std::vector<int16_t> red(width * static_cast<size_t>(raster.height));
    for (size_t i = 0; i < red.size(); ++i) {
        red[i] = raster.bytes[3 * i + 2];
    }
    std::vector<int16_t> residuals(red.size());
    int16_t lowest = 0;
    int16_t highest = 0;
    for (size_t y = 0; y < static_cast<size_t>(raster.height); ++y) {
        const std::span<const int16_t> above =
            y == 0 ? std::span<const int16_t>{}
                   : std::span<const int16_t>(red).subspan((y - 1) * width, width);
        talvex::predictRow(above, std::span<const int16_t>(red).subspan(y * width, width),
                           std::span(residuals).subspan(y * width, width), lowest, highest);
    }
    blockSeed("predicted-plane-20x12.blk",
              std::vector<int32_t>(residuals.begin(), residuals.end()));
}

// base, span − 1, repeat − 1, then the offsets.
void roundTripSeed(const std::string& name, int32_t base, uint16_t span, uint8_t repeat,
                   const std::vector<uint16_t>& offsets) {
    Bytes b;
    put32(b, static_cast<uint32_t>(base));
    put16(b, static_cast<uint16_t>(span - 1));
    b.push_back(static_cast<uint8_t>(repeat - 1));
    for (uint16_t v : offsets) {
        put16(b, v);
    }
    save("block_round_trip", name, b);
}

void roundTripSeeds() {
    roundTripSeed("empty.in", 0, 1, 1, {});
    roundTripSeed("small.in", -5, 11, 1, {0, 5, 10, 3, 3, 3, 7});
    std::vector<uint16_t> wide(600);
    for (size_t i = 0; i < wide.size(); ++i) {
        wide[i] = static_cast<uint16_t>((i * 977) % 2048);
    }
    roundTripSeed("span-2048.in", -1024, 2048, 1, wide);
    std::vector<uint16_t> chunky(1100);
    for (size_t i = 0; i < chunky.size(); ++i) {
        chunky[i] = static_cast<uint16_t>((i * i) % 61);
    }
    // 1,100 × 64 values: more than one chunk.
    roundTripSeed("two-chunks.in", 100, 61, 64, chunky);
    roundTripSeed("top-of-int32.in", INT32_MAX, 300, 2, {0, 299, 150});
}

// The join target's input for the split of a picture at a depth: depth − 1, width − 1,
// height − 1, the list's length, then the high planes (red, green less red, blue less red), the
// ranks and the list.
void joinSeed(const talvex::Raster& raster, int32_t depth) {
    talvex::CodeMarks marks;
    talvex::IntList list;
    if (!talvex::markPictureCodes(raster, depth, marks) || !talvex::storedCodeList(marks, list)) {
        std::fprintf(stderr, "make_fuzz_seeds: the split failed\n");
        std::exit(1);
    }
    const size_t pixels = raster.bytes.size() / 3;
    std::vector<int32_t> ranks(pixels);
    talvex::pictureRanks(marks, raster, 0, ranks);
    Bytes b{static_cast<uint8_t>(depth - 1), static_cast<uint8_t>(raster.width - 1),
            static_cast<uint8_t>(raster.height - 1)};
    put16(b, static_cast<uint32_t>(list.count()));
    for (int plane = 0; plane < 3; ++plane) {
        for (size_t i = 0; i < pixels; ++i) {
            const int red = raster.bytes[3 * i + 2] >> depth;
            const int value = plane == 0 ? red : (raster.bytes[3 * i + 2 - plane] >> depth) - red;
            put16(b, static_cast<uint16_t>(value));
        }
    }
    for (const int32_t rank : ranks) {
        put16(b, static_cast<uint32_t>(rank));
    }
    for (const int32_t entry : list.values) {
        put16(b, static_cast<uint32_t>(entry));
    }
    save("join_low_bits", "d" + std::to_string(depth) + "-" + sizeName(raster) + ".in", b);
}

void joinSeeds() {
    const talvex::Raster pictures[] = {picture(1, 1, 17, 0), picture(4, 3, 18, 0),
                                       picture(9, 7, 19, 0), picture(12, 12, 20, 6)};
    for (const talvex::Raster& raster : pictures) {
        for (int32_t depth = 1; depth <= 3; ++depth) {
            joinSeed(raster, depth);
        }
    }
}

// Files with the integrity trailer, for the restore target; and for the block decoder, the last
// record's block with the trailer after it, as a record length grown by 24 would hand it over.
void checkedSeeds() {
    for (const talvex::Raster& raster : {picture(4, 3, 21, 0), picture(16, 16, 22, 0)}) {
        for (int32_t depth = 0; depth <= 3; ++depth) {
            Bytes kvz;
            talvex::KvzInfo info;
            if (!compressed(raster, depth, true, kvz) || !talvex::inspectKvz(kvz, info)) {
                std::fprintf(stderr, "make_fuzz_seeds: compressing %s failed\n",
                             sizeName(raster).c_str());
                std::exit(1);
            }
            const std::string name = "d" + std::to_string(depth) + "-" + sizeName(raster);
            save("restore", name + "-checked.kvz", kvz);
            if (depth == 1) {
                Bytes block(kvz.begin() + info.records.back().offset + 4, kvz.end());
                talvex::maskBlockBytes(block);
                save("block_decode", "code-list-" + sizeName(raster) + "-and-trailer.blk", block);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds OUTPUT-FOLDER\n");
        return 2;
    }
    outputRoot = argv[1];
    restoreSeeds();
    bitmapSeeds();
    blockSeeds();
    roundTripSeeds();
    joinSeeds();
    checkedSeeds();
    std::printf("make_fuzz_seeds: %d seeds written under %s\n", written, argv[1]);
    return 0;
}

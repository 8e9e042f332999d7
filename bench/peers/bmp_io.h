// Minimal 24-bit BMP reading and writing for the benchmark's peer drivers: each driver turns a
// BMP into its codec's file and back, so that every codec starts from and ends at the same
// bitmap as the talvex tool does. Pixels are held top-down, three bytes per pixel, R G B.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace peers {

struct RgbImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgb; // width * height * 3 bytes, row 0 at the top
};

std::vector<std::uint8_t> readFile(const std::string& path);
void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size);

// Reads an uncompressed 24-bit BMP (bottom-up or top-down, any info header of 40 bytes or more,
// padded rows); throws std::runtime_error on anything else.
RgbImage readBmp(const std::string& path);
// Writes a 54-byte-header, bottom-up 24-bit BMP.
void writeBmp(const std::string& path, const RgbImage& image);

} // namespace peers

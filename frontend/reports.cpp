// The report texts and proposed output names that the Compress/Restore dialog and the command
// line share. Needs no window system, so it is tested natively.
#include "bitmap/bitmap.h"
#include "frontend/frontend.h"

#include <cstdio>

namespace talvex {

namespace {

// "%f": fixed notation, six digits after the point, as the window has always shown it.
std::string formatNumber(double value) {
    char text[512];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

char upperAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool endsWithIgnoringCase(std::string_view path, std::string_view upperSuffix) {
    if (path.size() < upperSuffix.size()) {
        return false;
    }
    const std::string_view tail = path.substr(path.size() - upperSuffix.size());
    for (size_t i = 0; i < tail.size(); ++i) {
        if (upperAscii(tail[i]) != upperSuffix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

std::string compressReport(const char* inputPath, const char* outputPath, double compressionRatio,
                           double lowBitReduction) {
    std::string report = " Source: \n   ";
    report += inputPath;
    report += "\n Result: \n   ";
    report += outputPath;
    report += "\n Compression ratio: \n   ";
    report += formatNumber(compressionRatio);
    report += "\n Low-bit reduction: \n   ";
    report += formatNumber(lowBitReduction);
    return report;
}

std::string restoreReport(const char* inputPath, const char* outputPath, double ratio) {
    std::string report = " Compressed file: \n   ";
    report += inputPath;
    report += "\n Restored file: \n   ";
    report += outputPath;
    report += "\n Ratio: \n   ";
    report += formatNumber(ratio);
    return report;
}

double restoreRatio(const char* compressedPath, const char* bitmapPath) {
    const int64_t bitmapBytes = countFileBytes(bitmapPath);
    const int64_t compressedBytes = countFileBytes(compressedPath);
    if (bitmapBytes < 0 || compressedBytes <= 0) {
        return 0.0;
    }
    return static_cast<double>(bitmapBytes) / static_cast<double>(compressedBytes);
}

FileKind fileKindByName(std::string_view path) {
    // Only the last three characters count; there is no test for a dot before them.
    if (endsWithIgnoringCase(path, "BMP")) {
        return FileKind::Bitmap;
    }
    if (endsWithIgnoringCase(path, "KVZ")) {
        return FileKind::Compressed;
    }
    return FileKind::Other;
}

std::string proposeOutputName(std::string_view path) {
    const FileKind kind = fileKindByName(path);
    if (kind == FileKind::Other) {
        return {};
    }
    std::string name(path.substr(0, path.size() - 3));
    name += kind == FileKind::Bitmap ? "kvz" : "bmp";
    return name;
}

} // namespace talvex

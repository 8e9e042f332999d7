// The report texts and proposed output names that the dialogs and the command line share.
#include "frontend/frontend.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

namespace talvex {
namespace {

// The whole text is compared, so label spacing, the three-space indent and the missing final line
// end all count. In the second report 2.4567891 loses its seventh decimal and shows as 2.456789.
TEST(CompressReport, JoinsPiecesWithSixDigitNumbers) {
    EXPECT_EQ(compressReport("a.bmp", "a.kvz", 3.0, 5.0),
              " Source: \n   a.bmp\n Result: \n   a.kvz\n Compression ratio: \n   3.000000\n"
              " Low-bit reduction: \n   5.000000");
    EXPECT_EQ(compressReport("x", "y", 2.4567891, 0.0),
              " Source: \n   x\n Result: \n   y\n Compression ratio: \n   2.456789\n"
              " Low-bit reduction: \n   0.000000");
}

TEST(RestoreReport, JoinsPiecesWithSixDigitRatio) {
    EXPECT_EQ(restoreReport("a.kvz", "a.bmp", 2.5),
              " Compressed file: \n   a.kvz\n Restored file: \n   a.bmp\n Ratio: \n   2.500000");
}

TEST(RestoreRatio, DividesBitmapBytesByCompressedBytes) {
    testing::TempDir dir;
    // Only the file sizes matter, not the fill values: 250 bitmap bytes over 100 compressed bytes
    // give 2.5.
    testing::writeBytes(dir.file("a.kvz"), std::vector<uint8_t>(100, 1));
    testing::writeBytes(dir.file("a.bmp"), std::vector<uint8_t>(250, 2));
    testing::writeBytes(dir.file("empty.kvz"), {});
    EXPECT_DOUBLE_EQ(restoreRatio(dir.file("a.kvz").c_str(), dir.file("a.bmp").c_str()), 2.5);
    // An empty compressed file would mean dividing by zero; the ratio is 0.0 instead, the same
    // result as when either file is missing.
    EXPECT_EQ(restoreRatio(dir.file("empty.kvz").c_str(), dir.file("a.bmp").c_str()), 0.0);
    EXPECT_EQ(restoreRatio(dir.file("none.kvz").c_str(), dir.file("a.bmp").c_str()), 0.0);
    EXPECT_EQ(restoreRatio(dir.file("a.kvz").c_str(), dir.file("none.bmp").c_str()), 0.0);
}

TEST(ProposeOutputName, ReplacesLastThreeCharactersByKind) {
    struct Case {
        const char* path;
        FileKind kind;
        const char* proposed;
    };
    // The last three characters decide, whatever their case. No dot is needed, as "abcbmp" shows,
    // and "kvz" is replaced whole. "mp" is too short, and the trailing space makes "photo.bmp "
    // end in "mp ", so both are Other and get an empty proposal.
    const Case cases[] = {
        {"D:\\pics\\photo.BMP", FileKind::Bitmap, "D:\\pics\\photo.kvz"},
        {"D:\\pics\\photo.Kvz", FileKind::Compressed, "D:\\pics\\photo.bmp"},
        {"abcbmp", FileKind::Bitmap, "abckvz"},
        {"/Photos/X.bMp", FileKind::Bitmap, "/Photos/X.kvz"},
        {"kvz", FileKind::Compressed, "bmp"},
        {"mp", FileKind::Other, ""},
        {"", FileKind::Other, ""},
        {"photo.png", FileKind::Other, ""},
        {"photo.bmp ", FileKind::Other, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fileKindByName(c.path), c.kind);
        EXPECT_EQ(proposeOutputName(c.path), c.proposed);
    }
}

} // namespace
} // namespace talvex

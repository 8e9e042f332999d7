// Tests of the pixel comparison: only dimensions and pixel bytes count, never headers, row order
// or pad bytes; an unreadable file is told apart from a difference (and comparePixels, the yes or
// no of it, counts it as different).
#include "bitmap/bitmap.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <string>

namespace talvex {
namespace {

using test::BmpBuilder;
using test::patternRaster;

// Builds pairs of BMP files that differ in one chosen respect and checks what the comparison says
// about them. A picture goes into a BmpBuilder, a test changes some of its fields, and fileOf
// stores the resulting bytes and hands back the path to compare. Because the builder is separate
// from writeBmp, it can produce headers and layouts that the writer is not asked for. The
// yes-or-no tests come first; the last test checks the detailed result and that both functions
// agree.
std::string fileOf(const std::string& name, const BmpBuilder& builder) {
    const std::string path = test::scratchPath(name);
    EXPECT_TRUE(test::writeFile(path, builder.bytes()));
    return path;
}

// Leaves the other fields at their defaults, so whatever a test sets afterwards is the only
// departure from a plain file.
BmpBuilder builderOf(const Raster& picture) {
    BmpBuilder builder;
    builder.picture = picture;
    return builder;
}

TEST(ComparePixels, SamePictureInDifferentFilesIsIdentical) {
    // Five pixels make 15 bytes, so a row has one pad byte. A width divisible by 4 would have
    // none, and the pad value variant would then change nothing.
    const Raster picture = patternRaster(5, 3);
    const std::string plain = fileOf("plain.bmp", builderOf(picture));
    struct Variant {
        const char* name;
        void (*apply)(BmpBuilder&);
    };
    // The header length and gap variants move the pixels: 14 + 124 = 138 and 54 + 8 = 62 instead
    // of 54. A comparison that assumed a fixed offset would fail on them.
    const Variant variants[] = {
        {"itself", [](BmpBuilder&) {}},
        {"top-down", [](BmpBuilder& b) { b.topDown = true; }},
        {"signature", [](BmpBuilder& b) { b.type[0] = 'Q'; }},
        {"resolution", [](BmpBuilder& b) { b.pelsPerMeter = 3780; }},
        {"info header length", [](BmpBuilder& b) { b.infoSize = 124; }},
        {"gap", [](BmpBuilder& b) { b.gapBytes = 8; }},
        {"pad byte values", [](BmpBuilder& b) { b.padValue = 0xFF; }},
    };
    for (const Variant& v : variants) {
        BmpBuilder builder = builderOf(picture);
        v.apply(builder);
        // other.bmp is overwritten in each round, while plain.bmp stays as the fixed reference.
        EXPECT_TRUE(comparePixels(plain.c_str(), fileOf("other.bmp", builder).c_str())) << v.name;
    }
    const std::string copy = test::scratchPath("copy.bmp");
    Raster read;
    ASSERT_TRUE(readBmp(plain.c_str(), read));
    ASSERT_TRUE(writeBmp(copy.c_str(), read, read.width, read.height));
    EXPECT_TRUE(comparePixels(plain.c_str(), copy.c_str()));
}

TEST(ComparePixels, DifferencesAndUnreadableFilesAreNotIdentical) {
    // Both files are 54 + 24 = 78 bytes long, from three rows of 8 or two rows of 12, so the file
    // size can't tell them apart.
    const std::string twoByThree = fileOf("2x3.bmp", builderOf(patternRaster(2, 3)));
    const std::string threeByTwo = fileOf("3x2.bmp", builderOf(patternRaster(3, 2)));
    EXPECT_FALSE(comparePixels(twoByThree.c_str(), threeByTwo.c_str()));

    Raster changed = patternRaster(2, 3);
    // Flipping the lowest bit at the very end catches a comparison that stops early or tolerates
    // small differences.
    changed.bytes.back() ^= 1; // last byte of the last pixel of the last row
    EXPECT_FALSE(
        comparePixels(twoByThree.c_str(), fileOf("changed.bmp", builderOf(changed)).c_str()));

    const std::string missing = test::scratchPath("missing.bmp");
    const std::string alsoMissing = test::scratchPath("also-missing.bmp");
    // Failing in the same way on both sides must not count as being equal.
    EXPECT_FALSE(comparePixels(missing.c_str(), alsoMissing.c_str()));
    EXPECT_FALSE(comparePixels(missing.c_str(), twoByThree.c_str()));
    EXPECT_FALSE(comparePixels(twoByThree.c_str(), missing.c_str()));

    BmpBuilder deep = builderOf(patternRaster(2, 3));
    // Only the header field changes; the rows are still laid out with 3 bytes per pixel. The file
    // is then unequal even to itself, because it can't be read.
    deep.bitCount = 32;
    const std::string thirtyTwo = fileOf("32.bmp", deep);
    EXPECT_FALSE(comparePixels(thirtyTwo.c_str(), thirtyTwo.c_str()));
}

TEST(ComparePixels, HeightZeroOfEqualWidthIsIdentical) {
    const std::string a = fileOf("a.bmp", builderOf(patternRaster(4, 0)));
    BmpBuilder topDown = builderOf(patternRaster(4, 0));
    // The longer info header puts the end of b at 122 bytes against 54 for a, yet both hold the
    // same zero rows.
    topDown.infoSize = 108;
    const std::string b = fileOf("b.bmp", topDown);
    const std::string c = fileOf("c.bmp", builderOf(patternRaster(5, 0)));
    EXPECT_TRUE(comparePixels(a.c_str(), b.c_str()));
    // With no pixels to compare, the width alone must make the difference.
    EXPECT_FALSE(comparePixels(a.c_str(), c.c_str()));
}

// Which file could not be read is told even when the dimensions already differ, and the first
// file is named when neither can be read.
TEST(ComparePixelData, TellsIdenticalDifferentAndWhichFileIsUnreadable) {
    const std::string picture = fileOf("picture.bmp", builderOf(patternRaster(2, 3)));
    BmpBuilder topDown = builderOf(patternRaster(2, 3));
    topDown.topDown = true;
    const std::string same = fileOf("same.bmp", topDown);
    Raster changed = patternRaster(2, 3);
    // Changes the first byte of the top row, the opposite end from the last-byte change tested
    // above.
    changed.bytes[0] ^= 0x80;
    const std::string other = fileOf("other.bmp", builderOf(changed));
    const std::string wider = fileOf("wider.bmp", builderOf(patternRaster(3, 3)));
    const std::string noRows = fileOf("no-rows.bmp", builderOf(patternRaster(2, 0)));
    BmpBuilder deep = builderOf(patternRaster(2, 3));
    deep.bitCount = 32;
    const std::string thirtyTwo = fileOf("32.bmp", deep);
    const std::string text = test::scratchPath("text.bmp");
    // Nine bytes are fewer than the 14 of a BMP file header.
    ASSERT_TRUE(test::writeFile(text, {'n', 'o', 't', ' ', 'a', ' ', 'b', 'm', 'p'}));
    const std::string missing = test::scratchPath("missing.bmp");

    using enum PixelComparison;
    struct Case {
        const char* name;
        std::string first, second;
        PixelComparison comparison;
        // 0 names the first file, 1 the second, and -1 means that both could be read.
        int unreadableFile;
    };
    const Case cases[] = {
        {"identical", picture, same, Identical, -1},
        {"no rows, both", noRows, noRows, Identical, -1},
        {"one pixel differs", picture, other, Different, -1},
        {"dimensions differ", picture, wider, Different, -1},
        {"first missing", missing, picture, Unreadable, 0},
        {"second missing", picture, missing, Unreadable, 1},
        {"neither readable", missing, text, Unreadable, 0},
        {"second no bitmap, other dimensions", picture, text, Unreadable, 1},
        {"first 32-bit, same dimensions", thirtyTwo, picture, Unreadable, 0},
        {"second 32-bit, same dimensions", picture, thirtyTwo, Unreadable, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PixelComparisonResult result = comparePixelData(c.first.c_str(), c.second.c_str());
        EXPECT_EQ(result.comparison, c.comparison);
        EXPECT_EQ(result.unreadableFile, c.unreadableFile);
        // Unreadable and Different both come out as false here; only Identical gives true.
        EXPECT_EQ(comparePixels(c.first.c_str(), c.second.c_str()), c.comparison == Identical);
    }
}

} // namespace
} // namespace talvex

// Tests of the BMP reader: hand-built variants of the format, files written by ImageMagick, the
// photographs, and damaged or unsupported files that must fail cleanly.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

namespace talvex {
namespace {

using test::BmpBuilder;
using test::patternRaster;

constexpr uint8_t Fill = 0xCC; // pattern of Rasters before a read: unwritten bytes show up

// The Raster has no pad bytes: 2 × 2 pixels are exactly 12 bytes of Fill, a number the failure
// tests count on. A height of 0 must be accepted too and gives no bytes.
Raster filledRaster(int32_t width, int32_t height) {
    Raster raster;
    EXPECT_TRUE(allocateRaster(raster, width, height));
    std::fill(raster.bytes.begin(), raster.bytes.end(), Fill);
    return raster;
}

// Reads `file` both from memory and from a scratch file; both paths must agree.
struct ReadResult {
    int32_t width = 0, height = 0;
    bool ok = false;
    Raster raster;
    std::string reason; // why the read failed
};

// A capacity of -1 means the size the header gives. The result handed back is the one read from
// memory. The disk result is only compared with it, so a disagreement is reported here, under the
// caller's trace, and the caller's own checks cover both paths.
ReadResult readBoth(const std::vector<uint8_t>& file, int32_t capWidth = -1,
                    int32_t capHeight = -1) {
    ReadResult memory;
    readBmpSizeFromBytes(file, memory.width, memory.height);
    const int32_t w = capWidth >= 0 ? capWidth : memory.width;
    // A top-down file reports a negative height, so -3 needs room for 3 rows.
    const int32_t h = capHeight >= 0 ? capHeight : std::abs(memory.height);
    memory.raster = filledRaster(std::max(w, 0), std::max(h, 0));
    memory.ok = readBmpPixelsFromBytes(file, memory.raster, w, h, &memory.reason);

    const std::string path = test::scratchPath("read.bmp");
    EXPECT_TRUE(test::writeFile(path, file));
    // The disk read gets a Raster of its own with the same fill, so the comparison below also
    // shows that both paths leave the same bytes unwritten.
    ReadResult disk;
    readBmpSize(path.c_str(), disk.width, disk.height);
    disk.raster = filledRaster(std::max(w, 0), std::max(h, 0));
    disk.ok = readBmpPixels(path.c_str(), disk.raster, w, h, &disk.reason);
    EXPECT_EQ(disk.reason, memory.reason);
    EXPECT_EQ(disk.width, memory.width);
    EXPECT_EQ(disk.height, memory.height);
    EXPECT_EQ(disk.ok, memory.ok);
    EXPECT_TRUE(disk.raster.bytes == memory.raster.bytes);
    return memory;
}

TEST(ReadBmp, EveryRowPadAndHeaderVariantReadsThePicture) {
    struct Variant {
        const char* name;
        void (*apply)(BmpBuilder&);
    };
    // The lambdas capture nothing, which lets them convert to the plain function pointers of
    // Variant.
    const Variant variants[] = {
        {"plain", [](BmpBuilder&) {}},
        {"top-down", [](BmpBuilder& b) { b.topDown = true; }},
        {"other signature", [](BmpBuilder& b) { b.type[0] = 'X', b.type[1] = 'Y'; }},
        {"108-byte info header", [](BmpBuilder& b) { b.infoSize = 108; }},
        {"124-byte info header", [](BmpBuilder& b) { b.infoSize = 124; }},
        {"palette-sized gap", [](BmpBuilder& b) { b.gapBytes = 1024; }},
        {"odd gap after a long header", [](BmpBuilder& b) { b.infoSize = 61, b.gapBytes = 3; }},
        {"pad bytes not zero", [](BmpBuilder& b) { b.padValue = 0xEE; }},
        {"resolution set", [](BmpBuilder& b) { b.pelsPerMeter = 2835; }},
    };
    // Rows are padded to a multiple of four bytes, and these widths meet every pad length: 3, 6,
    // 9, 12 and 15 pixel bytes take 1, 2, 3, 0 and 1 pad bytes.
    for (int32_t width = 1; width <= 5; ++width) {
        for (const Variant& v : variants) {
            SCOPED_TRACE(std::string(v.name) + " width " + std::to_string(width));
            BmpBuilder builder;
            builder.picture = patternRaster(width, 3);
            v.apply(builder);
            const ReadResult result = readBoth(builder.bytes());
            EXPECT_EQ(result.width, width);
            // The sign of the reported height carries the row order. The pixels below must come
            // out the same for either order.
            EXPECT_EQ(result.height, builder.topDown ? -3 : 3);
            EXPECT_TRUE(result.ok);
            EXPECT_TRUE(result.raster.bytes == builder.picture.bytes);
        }
    }
}

TEST(ReadBmp, SmallerPictureThanCapacityLeavesOtherBytesUntouched) {
    BmpBuilder builder;
    builder.picture = patternRaster(3, 2);
    // The room is 5 × 4 pixels for a picture of 3 × 2, so both the ends of the first two rows and
    // the whole of the last two must keep their fill.
    const ReadResult result = readBoth(builder.bytes(), 5, 4);
    ASSERT_TRUE(result.ok);
    for (int32_t r = 0; r < 4; ++r) {
        for (size_t i = 0; i < 15; ++i) {
            // Three pixels are 9 of the 15 bytes in a row. A reader that copied the pad bytes as
            // well would write 12 and fail at byte 9.
            const uint8_t expected = (r < 2 && i < 9) ? builder.picture.row(r)[i] : Fill;
            ASSERT_EQ(result.raster.row(r)[i], expected) << r << " " << i;
        }
    }
}

TEST(ReadBmp, UnsupportedOrDamagedFilesFailWithRasterUntouched) {
    struct Damage {
        const char* name;
        void (*apply)(BmpBuilder&);
        bool sizeReadable;  // readBmpSize still reports the dimensions
        const char* reason; // as the reader gives it
    };
    const char* const cut = "the file is shorter than its header says";
    const char* const misplaced = "the pixels start inside the headers";
    const Damage damages[] = {
        {"32 bits per pixel", [](BmpBuilder& b) { b.bitCount = 32; }, true,
         "32 bits per pixel; only 24-bit bitmaps are supported"},
        {"8 bits per pixel", [](BmpBuilder& b) { b.bitCount = 8; }, true,
         "8 bits per pixel; only 24-bit bitmaps are supported"},
        {"compression 1", [](BmpBuilder& b) { b.compression = 1; }, true,
         "compressed bitmaps are not supported"},
        {"last pad byte missing", [](BmpBuilder& b) { b.cutBytes = 1; }, true, cut},
        {"last row missing", [](BmpBuilder& b) { b.cutBytes = 8; }, true, cut},
        {"pixels start inside headers", [](BmpBuilder& b) { b.offBitsDelta = -1; }, true,
         misplaced},
        {"pixels start inside a long header",
         [](BmpBuilder& b) { b.infoSize = 108, b.offBitsDelta = -60; }, true, misplaced},
        {"pixels start past the end", [](BmpBuilder& b) { b.offBitsDelta = 1 << 20; }, true, cut},
        {"info header of 39 bytes", [](BmpBuilder& b) { b.infoSize = 39; }, false,
         "an info header of 39 bytes is not supported"},
        {"info header of 12 bytes", [](BmpBuilder& b) { b.infoSize = 12; }, false,
         "an info header of 12 bytes is not supported"},
        {"info header longer than the file", [](BmpBuilder& b) { b.infoSizeField = 4000000000u; },
         true, cut},
        {"negative width", [](BmpBuilder& b) { b.headerWidthOverride = true, b.headerWidth = -2; },
         false, "the width -2 is negative"},
        {"height of -2^31",
         [](BmpBuilder& b) {
             b.headerHeightOverride = true;
             b.headerHeight = std::numeric_limits<int32_t>::min();
         },
         false, "the height -2147483648 is out of range"},
        // Without the signature, a file that fails a check is most likely no bitmap at all.
        {"other signature and 32 bits per pixel",
         [](BmpBuilder& b) { b.type[0] = 'X', b.bitCount = 32; }, true, "not a BMP file"},
        {"other signature and a missing pad byte",
         [](BmpBuilder& b) { b.type[1] = 'X', b.cutBytes = 1; }, true, "not a BMP file"},
        // The pixel format is judged before the length: a palette bitmap is called what it is.
        {"8 bits per pixel, shorter than 24 bits would need",
         [](BmpBuilder& b) { b.bitCount = 8, b.cutBytes = 8; }, true,
         "8 bits per pixel; only 24-bit bitmaps are supported"},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.name);
        BmpBuilder builder;
        builder.picture = patternRaster(2, 2);
        d.apply(builder);
        const ReadResult result = readBoth(builder.bytes(), 2, 2);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.reason, d.reason);
        if (d.sizeReadable) {
            EXPECT_EQ(result.width, builder.headerWidthOverride ? builder.headerWidth : 2);
        } else {
            EXPECT_EQ(result.width, 0);
            EXPECT_EQ(result.height, 0);
        }
        EXPECT_EQ(std::count(result.raster.bytes.begin(), result.raster.bytes.end(), Fill), 12);
    }
}

// Everything that is not a pixel is kept as it was: the headers whatever their form and the gap
// after them, pad bytes that are not zero, and bytes after the rows, which a file may have (a
// colour profile placed there) without being refused. Written back with the pixels, they make the
// very file again.
TEST(ReadBmp, KeepsEveryByteThatIsNotAPixel) {
    struct Form {
        const char* name;
        void (*apply)(BmpBuilder&);
        size_t header;  // bytes before the rows
        size_t padding; // kept pad bytes
        size_t trailing;
    };
    const Form forms[] = {
        {"plain", [](BmpBuilder&) {}, 54, 0, 0},
        {"v5 header, resolution", [](BmpBuilder& b) { b.infoSize = 124, b.pelsPerMeter = 11811; },
         138, 0, 0},
        {"gap before the pixels", [](BmpBuilder& b) { b.gapBytes = 7; }, 61, 0, 0},
        {"pad bytes that are not zero", [](BmpBuilder& b) { b.padValue = 0x33; }, 54, 9, 0},
        {"bytes after the pixels", [](BmpBuilder& b) { b.trailingBytes = 564; }, 54, 0, 564},
        {"top-down, all of it",
         [](BmpBuilder& b) {
             b.topDown = true, b.infoSize = 108, b.gapBytes = 2, b.padValue = 1,
             b.trailingBytes = 9;
         },
         124, 9, 9},
    };
    for (const Form& form : forms) {
        SCOPED_TRACE(form.name);
        BmpBuilder builder;
        builder.picture = patternRaster(3, 3); // 9 bytes a row, 3 of pad
        form.apply(builder);
        const std::vector<uint8_t> file = builder.bytes();
        for (const bool inMemory : {true, false}) {
            Raster raster;
            BmpOriginal original;
            std::string reason;
            if (inMemory) {
                ASSERT_TRUE(readBmpFromBytes(file, raster, &reason, &original)) << reason;
            } else {
                const std::string path = test::scratchPath("kept.bmp");
                ASSERT_TRUE(test::writeFile(path, file));
                ASSERT_TRUE(readBmp(path.c_str(), raster, &reason, &original)) << reason;
            }
            EXPECT_EQ(raster.bytes, builder.picture.bytes);
            EXPECT_EQ(original.header.size(), form.header);
            EXPECT_EQ(original.padding.size(), form.padding);
            EXPECT_EQ(original.trailing.size(), form.trailing);
            std::vector<uint8_t> again;
            ASSERT_TRUE(writeBmpOriginalTo(
                [&again](std::span<const uint8_t> bytes) {
                    again.insert(again.end(), bytes.begin(), bytes.end());
                    return true;
                },
                raster, original));
            EXPECT_EQ(again, file);
        }
    }
}

// Rows read where they lie, in bands out of order and from memory or a file, give the picture and
// the original bytes that readBmp gives, each stored row (pad included) once with its number; a
// file it would refuse is refused for the same reason.
TEST(BmpRows, BandsInAnyOrderGiveWhatReadBmpGives) {
    const std::pair<const char*, void (*)(BmpBuilder&)> forms[] = {
        {"plain", [](BmpBuilder&) {}},
        {"top-down, long header, gap, pads, trailing",
         [](BmpBuilder& b) {
             b.topDown = true, b.infoSize = 108, b.gapBytes = 2, b.padValue = 1,
             b.trailingBytes = 9;
         }},
        {"bottom-up, pads not zero", [](BmpBuilder& b) { b.padValue = 0x5A; }},
        {"no pads", [](BmpBuilder& b) { b.picture = patternRaster(4, 7); }},
    };
    for (const auto& [name, apply] : forms) {
        SCOPED_TRACE(name);
        BmpBuilder builder;
        builder.picture = patternRaster(3, 7);
        apply(builder);
        const std::vector<uint8_t> file = builder.bytes();
        Raster expected;
        BmpOriginal expectedOriginal;
        ASSERT_TRUE(readBmpFromBytes(file, expected, nullptr, &expectedOriginal));
        const std::string path = test::scratchPath("rows.bmp");
        ASSERT_TRUE(test::writeFile(path, file));
        for (const bool inMemory : {true, false}) {
            BmpRows rows;
            BmpOriginal original;
            std::string reason;
            ASSERT_TRUE(inMemory ? rows.open(file, &reason, &original)
                                 : rows.open(path.c_str(), &reason, &original))
                << reason;
            ASSERT_EQ(rows.width(), expected.width);
            ASSERT_EQ(rows.height(), expected.height);
            std::vector<uint8_t> pixels(expected.bytes.size());
            std::vector<int> seen(static_cast<size_t>(rows.height()), 0);
            for (const auto& [first, last] : {std::pair{5, 7}, std::pair{0, 2}, std::pair{2, 5}}) {
                const auto at = static_cast<size_t>(first) * expected.rowBytes();
                ASSERT_TRUE(rows.read(
                    first, last, std::span(pixels).subspan(at),
                    [&](int32_t row, std::span<const uint8_t> stored) {
                        ++seen[static_cast<size_t>(row)];
                        const uint64_t offset = rows.form().rowOffset(row);
                        EXPECT_TRUE(
                            std::equal(stored.begin(), stored.end(), file.begin() + offset));
                    },
                    nullptr, true));
            }
            rows.finish();
            EXPECT_EQ(pixels, std::vector<uint8_t>(expected.bytes.begin(), expected.bytes.end()));
            EXPECT_EQ(seen, std::vector<int>(seen.size(), 1));
            EXPECT_EQ(original.header, expectedOriginal.header);
            EXPECT_EQ(original.padding, expectedOriginal.padding);
            EXPECT_EQ(original.trailing, expectedOriginal.trailing);
        }
    }
    const std::pair<const char*, void (*)(BmpBuilder&)> refused[] = {
        {"32 bits", [](BmpBuilder& b) { b.bitCount = 32; }},
        {"cut", [](BmpBuilder& b) { b.cutBytes = 1; }},
        {"misplaced", [](BmpBuilder& b) { b.offBitsDelta = -1; }},
        {"no rows", [](BmpBuilder& b) { b.picture = patternRaster(3, 0); }},
        {"other signature, cut", [](BmpBuilder& b) { b.type[1] = 'X', b.cutBytes = 1; }},
    };
    for (const auto& [name, apply] : refused) {
        SCOPED_TRACE(name);
        BmpBuilder builder;
        builder.picture = patternRaster(2, 2);
        apply(builder);
        const std::vector<uint8_t> file = builder.bytes();
        Raster raster;
        std::string expected;
        ASSERT_FALSE(readBmpFromBytes(file, raster, &expected));
        const std::string path = test::scratchPath("refused.bmp");
        ASSERT_TRUE(test::writeFile(path, file));
        BmpRows rows;
        std::string fromMemory;
        std::string fromFile;
        EXPECT_FALSE(rows.open(file, &fromMemory));
        EXPECT_FALSE(rows.open(path.c_str(), &fromFile));
        EXPECT_EQ(fromMemory, expected);
        EXPECT_EQ(fromFile, expected);
    }
    // A file cut after it was opened fails the read of the rows it lost (where the system lets a
    // file open for reading be cut at all: Windows keeps it whole).
    BmpBuilder builder;
    builder.picture = patternRaster(3, 7);
    const std::vector<uint8_t> file = builder.bytes();
    const std::string path = test::scratchPath("shrinks.bmp");
    ASSERT_TRUE(test::writeFile(path, file));
    BmpRows rows;
    ASSERT_TRUE(rows.open(path.c_str()));
    std::error_code cutting;
    std::filesystem::resize_file(path, file.size() - 12, cutting);
    if (cutting) {
        return;
    }
    std::vector<uint8_t> pixels(9 * 7);
    std::string reason;
    EXPECT_FALSE(rows.read(0, 1, pixels, {}, &reason));
    EXPECT_EQ(reason, "the file is shorter than its header says");
    EXPECT_TRUE(rows.read(6, 7, pixels));
}

// What a damaged record of the original's bytes may claim is checked against the picture before
// it is written with it.
TEST(BmpFormOf, RefusesAnOriginalThatDoesNotFitThePicture) {
    BmpBuilder builder;
    builder.picture = patternRaster(3, 2);
    builder.padValue = 7;
    const std::vector<uint8_t> file = builder.bytes();
    Raster raster;
    BmpOriginal original;
    ASSERT_TRUE(readBmpFromBytes(file, raster, nullptr, &original));
    BmpForm form;
    ASSERT_TRUE(bmpFormOf(original, 3, 2, form));
    EXPECT_EQ(form.fileBytes, file.size());
    EXPECT_FALSE(bmpFormOf(original, 4, 2, form));
    EXPECT_FALSE(bmpFormOf(original, 3, 3, form));
    BmpOriginal shortPadding = original;
    shortPadding.padding.pop_back();
    EXPECT_FALSE(bmpFormOf(shortPadding, 3, 2, form));
    BmpOriginal movedPixels = original;
    movedPixels.header[10] ^= 1;
    EXPECT_FALSE(bmpFormOf(movedPixels, 3, 2, form));
    BmpOriginal otherBits = original;
    otherBits.header[28] = 32;
    EXPECT_FALSE(bmpFormOf(otherBits, 3, 2, form));
}

TEST(ReadBmp, FileCutInsideItsHeadersGivesNoSize) {
    BmpBuilder builder;
    builder.picture = patternRaster(2, 2);
    builder.infoSize = 108;
    const std::vector<uint8_t> whole = builder.bytes();
    // The lengths sit around the header boundaries: 13 and 14 at the end of the file header, 17
    // one byte short of the complete info header size, 53 and 54 at the end of the first 40 info
    // header bytes, and 121 one byte short of the full 14 + 108.
    for (const size_t length : {size_t{0}, size_t{1}, size_t{13}, size_t{14}, size_t{17},
                                size_t{30}, size_t{53}, size_t{54}, size_t{121}}) {
        SCOPED_TRACE(length);
        const std::vector<uint8_t> cut(whole.begin(), whole.begin() + length);
        const ReadResult result = readBoth(cut, 2, 2);
        EXPECT_FALSE(result.ok);
        // Cut before the signature it is not a bitmap; after it, a bitmap cut short.
        EXPECT_EQ(result.reason, length < 14   ? "not a BMP file"
                                 : length < 54 ? "the file ends inside its headers"
                                               : "the file is shorter than its header says");
        if (length < 54) {
            EXPECT_EQ(result.width, 0);
            EXPECT_EQ(result.height, 0);
        }
    }
}

TEST(ReadBmp, RasterSmallerThanThePictureFailsUntouched) {
    BmpBuilder builder;
    builder.picture = patternRaster(4, 3);
    // Each capacity is too small in one direction only, first the width and then the height, so
    // neither check can stand in for the other.
    for (const auto& [w, h] : {std::pair{3, 3}, {4, 2}}) {
        const ReadResult result = readBoth(builder.bytes(), w, h);
        EXPECT_FALSE(result.ok) << w << "x" << h;
        EXPECT_EQ(result.reason, "the picture is larger than the room made for it");
        EXPECT_EQ(std::count(result.raster.bytes.begin(), result.raster.bytes.end(), Fill),
                  static_cast<ptrdiff_t>(result.raster.bytes.size()));
    }
    // A capacity larger than the Raster really holds is refused, not written past.
    Raster small = filledRaster(2, 2);
    // The claimed 4 × 3 fits the picture, so only the Raster's own size, 12 bytes where 36 are
    // needed, can cause the refusal.
    EXPECT_FALSE(readBmpPixelsFromBytes(builder.bytes(), small, 4, 3));
}

TEST(ReadBmp, HeightZeroReadsNoRowsButTheConvenienceRefusesIt) {
    BmpBuilder builder;
    builder.picture = patternRaster(3, 0);
    // With no capacity given, the Raster is 3 × 0 and has no bytes. The pixel readers count this
    // as success, while readBmp below does not.
    const ReadResult result = readBoth(builder.bytes());
    EXPECT_EQ(result.width, 3);
    EXPECT_EQ(result.height, 0);
    EXPECT_TRUE(result.ok);
    const std::string path = test::scratchPath("empty.bmp");
    ASSERT_TRUE(test::writeFile(path, builder.bytes()));
    Raster raster;
    EXPECT_FALSE(readBmp(path.c_str(), raster));
}

TEST(ReadBmp, PictureTooLargeForMemoryFailsCleanly) {
    // 100000 × 100000 pixels claimed by a file of a few bytes: nothing is allocated for it.
    BmpBuilder builder;
    builder.picture = patternRaster(1, 1);
    // The overrides change only the header. The file still carries a single pixel, 4 bytes with
    // its padding, against the 30,000,000,000 it claims.
    builder.headerWidthOverride = builder.headerHeightOverride = true;
    builder.headerWidth = builder.headerHeight = 100000;
    const std::string path = test::scratchPath("huge.bmp");
    ASSERT_TRUE(test::writeFile(path, builder.bytes()));
    Raster raster;
    EXPECT_FALSE(readBmp(path.c_str(), raster));
    EXPECT_TRUE(raster.bytes.empty());
    // Whatever room the caller claims, the picture's own size is what is refused.
    std::string reason;
    // The Raster is empty at this point, yet the reason must name the picture's size and not the
    // lack of room. Reading the same kind of file by its path gives a different reason, that the
    // file is too short.
    EXPECT_FALSE(readBmpPixelsFromBytes(builder.bytes(), raster, 100000, 100000, &reason));
    EXPECT_EQ(reason, "the picture is too large (100000 x 100000 pixels)");
}

TEST(ReadBmp, ReadFailingMidwayIsAFailure) {
    BmpBuilder builder;
    builder.picture = patternRaster(64, 64);
    const std::string path = test::scratchPath("cut.bmp");
    ASSERT_TRUE(test::writeFile(path, builder.bytes()));
    Raster raster = filledRaster(64, 64);
    // A row is 64 × 3 = 192 bytes without padding, so reading stops after the headers and four
    // rows. The file on disk is whole, so its length agrees with its header and the failure has to
    // come from reading the pixels.
    setFileFaultsForTesting({.writeLimit = -1, .readLimit = 54 + 4 * 192});
    const bool ok = readBmpPixels(path.c_str(), raster, 64, 64);
    // The fault setting outlives the call, so it is cleared before anything is checked, and a
    // failed expectation cannot carry it into later tests.
    setFileFaultsForTesting({});
    EXPECT_FALSE(ok);
}

// Large enough for several parts of rows: each part goes through a handle of its own, in any
// order, and the picture is the one the single pass reads; a part that fails fails the read.
TEST(ReadBmp, InPartsGivesTheSamePicture) {
    for (const bool topDown : {false, true}) {
        SCOPED_TRACE(topDown);
        BmpBuilder builder;
        // A row is 3003 bytes plus 1 pad byte, so 1500 rows take 4,506,000 bytes.
        builder.picture = patternRaster(1001, 1500, 7); // 4.5 MB of rows with pad bytes
        builder.topDown = topDown;
        const std::string path = test::scratchPath("parts.bmp");
        ASSERT_TRUE(test::writeFile(path, builder.bytes()));
        size_t partsRun = 0;
        // Running the last part first exposes a reader whose parts rely on the file position that
        // an earlier part left behind.
        const auto backwards = [&](std::span<const std::function<bool()>> parts) {
            partsRun = parts.size();
            bool ok = true;
            for (size_t i = parts.size(); i > 0; --i) {
                // The part is called before the old result is looked at, so the remaining parts
                // still run after one has failed.
                ok = parts[i - 1]() && ok;
            }
            return ok;
        };
        Raster raster;
        ASSERT_TRUE(readBmp(path.c_str(), raster, 8, backwards));
        // Eight parts were asked for, but 4,506,000 bytes hold the 2,097,152-byte minimum only
        // twice.
        EXPECT_EQ(partsRun, 2u); // parts of at least 2 MiB
        EXPECT_TRUE(raster.bytes == builder.picture.bytes);

        // The limit is below the size of the whole file but above half of its rows, so reading
        // gets well under way before it fails.
        setFileFaultsForTesting({.writeLimit = -1, .readLimit = 3'000'000});
        // The Raster still holds the picture from the successful read, so finding it empty
        // afterwards shows that a failed read discards the old contents.
        EXPECT_FALSE(readBmp(path.c_str(), raster, 8, backwards));
        setFileFaultsForTesting({});
        EXPECT_TRUE(raster.bytes.empty());
    }
}

TEST(ReadBmp, MissingFileGivesNoSizeAndFails) {
    const std::string path = test::scratchPath("missing.bmp");
    // Starting from 7 shows that the zeros were written by the call and were not there before.
    int32_t w = 7, h = 7;
    readBmpSize(path.c_str(), w, h);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
    Raster raster = filledRaster(1, 1);
    EXPECT_FALSE(readBmpPixels(path.c_str(), raster, 1, 1));
    EXPECT_FALSE(readBmp(path.c_str(), raster));
}

// readBmp, as the engine reads its sources, says why it refuses a file: the system's reason for
// one it cannot open or read, its own for a picture it will not take.
TEST(ReadBmp, TheConvenienceSaysWhyItRefusesAFile) {
    // Three files serve the table below: a good one of 64 × 64 pixels, one with no rows, and one
    // whose header claims far more pixels than it holds.
    BmpBuilder builder;
    builder.picture = patternRaster(64, 64);
    const std::string good = test::scratchPath("good.bmp");
    ASSERT_TRUE(test::writeFile(good, builder.bytes()));
    BmpBuilder none;
    none.picture = patternRaster(3, 0);
    const std::string empty = test::scratchPath("empty.bmp");
    ASSERT_TRUE(test::writeFile(empty, none.bytes()));
    BmpBuilder huge;
    huge.picture = patternRaster(1, 1);
    huge.headerWidthOverride = huge.headerHeightOverride = true;
    huge.headerWidth = huge.headerHeight = 100000;
    const std::string claims = test::scratchPath("huge.bmp");
    ASSERT_TRUE(test::writeFile(claims, huge.bytes()));
    struct Case {
        const char* name;
        std::string path;
        int64_t readLimit;
        const char* reason;
    };
    // The first, second and last reasons are the operating system's own error texts, and the other
    // two are the reader's. The folder is the one that holds good.bmp, so it is sure to exist.
    const Case cases[] = {
        {"missing", test::scratchPath("missing.bmp"), -1, "No such file or directory"},
        {"a folder", std::filesystem::path(good).parent_path().string(), -1, "Is a directory"},
        {"no rows", empty, -1, "the picture has no pixels"},
        {"more pixels than the file holds", claims, -1, "the file is shorter than its header says"},
        {"a read that fails midway", good, 54 + 4 * 192, "Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Asking for one part or for four must not change the reason or leave pixels behind.
        for (const int parts : {1, 4}) {
            // Set again on every pass, since each pass clears the faults before its checks.
            setFileFaultsForTesting({.writeLimit = -1, .readLimit = c.readLimit});
            Raster raster;
            std::string reason;
            const bool ok = readBmp(
                c.path.c_str(), raster, parts,
                [](std::span<const std::function<bool()>> tasks) {
                    bool all = true;
                    for (const auto& task : tasks) {
                        // As with the backwards runner, a failure does not keep the later tasks
                        // from running.
                        all = task() && all;
                    }
                    return all;
                },
                &reason);
            setFileFaultsForTesting({});
            EXPECT_FALSE(ok);
            EXPECT_EQ(reason, c.reason);
            EXPECT_TRUE(raster.bytes.empty());
        }
    }
    // A bitmap read whole (from a pipe) is refused for the same reasons as from its file.
    for (const auto& [path, why] :
         {std::pair{empty, "the picture has no pixels"},
          std::pair{claims, "the file is shorter than its header says"}}) {
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(readWholeFile(path.c_str(), bytes, 1 << 20));
        Raster raster;
        std::string reason;
        EXPECT_FALSE(readBmpFromBytes(bytes, raster, &reason));
        EXPECT_EQ(reason, why) << path;
        EXPECT_TRUE(raster.bytes.empty());
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(readWholeFile(good.c_str(), bytes, 1 << 20));
    // The bit count is a 16-bit little-endian field 14 bytes into the info header, at 14 + 14 =
    // 28. Changing its low byte turns 24 into 32, and the high byte stays 0.
    bytes[28] = 32; // bits per pixel
    Raster raster;
    std::string reason;
    EXPECT_FALSE(readBmpFromBytes(bytes, raster, &reason));
    // A search from the end limited to position 0 succeeds only if the reason starts with this
    // text.
    EXPECT_EQ(reason.rfind("32 bits per pixel", 0), 0u) << reason;
}

// ImageMagick's files, with their expected pixels as red-green-blue bytes, top row first.
TEST(ReadBmp, ImageMagickFilesGiveTheirPixels) {
    const std::string dir = std::string(TALVEX_TEST_DATA_DIR) + "/bmp/";
    // The three files of width 5 differ in their headers only and share one set of expected
    // pixels.
    const struct {
        const char* bmp;
        const char* rgb;
        int32_t width;
    } files[] = {
        {"im-w1x3-bmp3.bmp", "im-w1x3.rgb", 1}, {"im-w2x3-bmp3.bmp", "im-w2x3.rgb", 2},
        {"im-w3x3-bmp3.bmp", "im-w3x3.rgb", 3}, {"im-w4x3-bmp3.bmp", "im-w4x3.rgb", 4},
        {"im-w5x3-bmp3.bmp", "im-w5x3.rgb", 5}, {"im-w5x3-v108.bmp", "im-w5x3.rgb", 5},
        {"im-w5x3-v124.bmp", "im-w5x3.rgb", 5},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.bmp);
        const std::vector<uint8_t> rgb = test::readFile(dir + f.rgb);
        // Three rows of three-byte pixels without padding: width 5 gives 45 bytes. The check also
        // keeps the indexing below within the expected bytes.
        ASSERT_EQ(rgb.size(), static_cast<size_t>(f.width) * 3 * 3);
        Raster raster;
        ASSERT_TRUE(readBmp((dir + f.bmp).c_str(), raster));
        ASSERT_EQ(raster.width, f.width);
        ASSERT_EQ(raster.height, 3);
        for (size_t i = 0; i < rgb.size(); i += 3) {
            // The Raster stores blue first and the expected file red first, so the outer two bytes
            // of each pixel are compared crosswise.
            EXPECT_EQ(raster.bytes[i], rgb[i + 2]);
            EXPECT_EQ(raster.bytes[i + 1], rgb[i + 1]);
            EXPECT_EQ(raster.bytes[i + 2], rgb[i]);
        }
    }
}

#ifndef _WIN32
// Runs ImageMagick on `source` and returns its pixels as red-green-blue bytes (empty on error).
std::vector<uint8_t> imageMagickRgb(const std::string& source) {
    std::vector<uint8_t> rgb;
    // The output is raw pixels on standard output with one byte per colour, the layout the
    // comparison indexes. The quotes let a path contain spaces.
    const std::string command = "convert '" + source + "' -depth 8 rgb:-";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return rgb;
    }
    uint8_t buffer[65536];
    size_t n = 0;
    // The pipe is read to its end before it is closed, so that the program can finish writing and
    // give its true exit status.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        rgb.insert(rgb.end(), buffer, buffer + n);
    }
    // The exit status is known only after closing. Pixels from a failed run are dropped, and the
    // empty result then fails the caller's size check.
    return pclose(pipe) == 0 ? rgb : std::vector<uint8_t>{};
}
#endif

// The photographs as the "photos" fixture converted them. Natively their pixels are checked
// against ImageMagick's own decoding of the PNG; under Wine, where ImageMagick cannot run, each
// is checked to read, to survive a write and read back, and to compare equal to its copy.
TEST(ReadBmp, PhotographsMatchImageMagicksDecoding) {
    namespace fs = std::filesystem;
    const fs::path dir = TALVEX_PHOTO_BMP_DIR;
    // Checked first because the directory iterator below throws when the folder does not exist.
    ASSERT_TRUE(fs::exists(dir) && !fs::is_empty(dir)) << "no photographs in " << dir.string();
    int photos = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() != ".bmp") {
            continue;
        }
        const std::string path = entry.path().string();
        SCOPED_TRACE(path);
        ++photos;
        Raster raster;
        ASSERT_TRUE(readBmp(path.c_str(), raster));
#ifndef _WIN32
        // The BMP and its source share a stem, so a.bmp is compared with a.png.
        const std::string png =
            std::string(TALVEX_PHOTOS_DIR) + "/" + entry.path().stem().string() + ".png";
        const std::vector<uint8_t> rgb = imageMagickRgb(png);
        // This must stop the test on a mismatch, since the loop below indexes both arrays by the
        // length of one.
        ASSERT_EQ(rgb.size(), raster.bytes.size());
        // A single flag that ends the loop at the first difference gives one failure for a wrong
        // photograph instead of one for each pixel.
        bool same = true;
        for (size_t i = 0; i < rgb.size() && same; i += 3) {
            same = raster.bytes[i] == rgb[i + 2] && raster.bytes[i + 1] == rgb[i + 1] &&
                   raster.bytes[i + 2] == rgb[i];
        }
        EXPECT_TRUE(same);
#else
        const std::string copy = test::scratchPath("copy.bmp");
        ASSERT_TRUE(writeBmp(copy.c_str(), raster, raster.width, raster.height));
        EXPECT_TRUE(comparePixels(path.c_str(), copy.c_str()));
#endif
    }
    // The loop above visits only the bitmaps that exist, so a photograph that was not converted
    // would go unnoticed without this count.
    int pngs = 0; // one BMP for every photograph of the set
    for (const auto& entry : fs::directory_iterator(TALVEX_PHOTOS_DIR)) {
        pngs += entry.path().extension() == ".png" ? 1 : 0;
    }
    EXPECT_EQ(photos, pngs);
}

} // namespace
} // namespace talvex

// Golden files pin the .kvz format: each tests/data/golden/NAME-dD.kvz is what compressing
// NAME.bmp (written by another program) at depth D must give byte for byte, and restores to it.
#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace talvex {
namespace {

// Pairs stored .kvz files with their source bitmaps by file name and runs the engine's file
// operations over each pair. goldenFiles reads the folder afresh for each test. One test
// compresses without the check, so the output can equal the stored bytes; the other keeps the
// default options and looks at what follows those bytes. Both write only into their own TempDir,
// reusing the same output names on each pass.
struct Golden {
    std::filesystem::path kvz;
    std::filesystem::path bmp;
    int32_t depth;
};

// The last "-d" splits the name, so a name may hold others: "photo-dark-d3.kvz" gives
// photo-dark.bmp and depth 3. A .kvz name with no number after it makes std::stoi throw.
std::vector<Golden> goldenFiles() {
    std::vector<Golden> result;
    const std::filesystem::path folder = std::filesystem::path(TALVEX_TEST_DATA_DIR) / "golden";
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string stem = entry.path().stem().string();
        const size_t dash = stem.rfind("-d");
        // The source bitmaps lie in the same folder and are passed over here.
        if (entry.path().extension() != ".kvz" || dash == std::string::npos) {
            continue;
        }
        result.push_back({entry.path(), folder / (stem.substr(0, dash) + ".bmp"),
                          std::stoi(stem.substr(dash + 2))});
    }
    return result;
}

TEST(GoldenFiles, CompressGivesStoredBytesAndRestoreGivesPixels) {
    const std::vector<Golden> files = goldenFiles();
    // Without a minimum, a folder with no golden files would pass with nothing compared.
    ASSERT_GE(files.size(), 4u);
    testing::TempDir dir;
    EngineOptions plain;
    // The default options append a section after the records, which would break the byte
    // comparison.
    plain.checksum = false;
    for (const Golden& golden : files) {
        SCOPED_TRACE(golden.kvz.filename().string());
        double ratio = 0.0;
        double reduction = 0.0;
        ASSERT_TRUE(compressImage(golden.bmp.string().c_str(), dir.file("out.kvz").c_str(), ratio,
                                  golden.depth, reduction, plain));
        EXPECT_EQ(testing::readBytes(dir.file("out.kvz")), testing::readBytes(golden.kvz.string()));
        ASSERT_TRUE(restoreImage(golden.kvz.string().c_str(), dir.file("out.bmp").c_str()));
        // Pixels, not bytes: without the original file's section, the other program's header need
        // not come back.
        EXPECT_TRUE(comparePixels(golden.bmp.string().c_str(), dir.file("out.bmp").c_str()));
    }
}

// With the check, as compressImage writes by default, a file is its golden bytes followed by the
// original file's section, and restores to the very bitmap it was made from.
TEST(GoldenFiles, DefaultCompressAppendsTheOriginalFileToStoredBytes) {
    testing::TempDir dir;
    for (const Golden& golden : goldenFiles()) {
        SCOPED_TRACE(golden.kvz.filename().string());
        double ratio = 0.0;
        double reduction = 0.0;
        ASSERT_TRUE(compressImage(golden.bmp.string().c_str(), dir.file("out.kvz").c_str(), ratio,
                                  golden.depth, reduction));
        const std::vector<uint8_t> checked = testing::readBytes(dir.file("out.kvz"));
        const std::vector<uint8_t> stored = testing::readBytes(golden.kvz.string());
        // Must come before the comparisons: std::equal and the tag read stored.size() + 8 bytes of
        // checked without a bound of their own.
        ASSERT_GT(checked.size(), stored.size() + 8);
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), checked.begin()));
        const std::string tag(checked.begin() + static_cast<ptrdiff_t>(stored.size()),
                              checked.begin() + static_cast<ptrdiff_t>(stored.size()) + 8);
        EXPECT_EQ(tag, "KVZFILE1");
        Raster restored;
        const EngineResult result = restore(checked, restored, testing::onThreads(1));
        ASSERT_TRUE(result.ok());
        EXPECT_EQ(result.check, Check::Holds);
        ASSERT_TRUE(restoreImage(dir.file("out.kvz").c_str(), dir.file("back.bmp").c_str()));
        EXPECT_EQ(testing::readBytes(dir.file("back.bmp")),
                  testing::readBytes(golden.bmp.string()));
        // Keeps the next pass from comparing a bitmap left by this one.
        removeFile(dir.file("back.bmp").c_str());
    }
}

} // namespace
} // namespace talvex

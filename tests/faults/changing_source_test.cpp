// A compress reads its bitmap a band of rows at a time, twice, and the whole file once more for
// its hash. A bitmap that another program rewrites meanwhile must never give a .kvz file whose
// check a restore cannot meet: either the compress says the bitmap changed (or could not be
// read), leaving the output as it was, or its file restores with every check holding.
#include "fault_support.h"

#include "bitmap/bitmap.h"
#include "engine/engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace talvex::faults {
namespace {

// Flips the bits `mask` of bytes all over `path` after its headers (rows, pads and the bytes after
// them), in place, until told to stop.
class Rewriter {
public:
    Rewriter(std::string path, size_t from, size_t size, uint8_t mask)
        : thread_([this, path = std::move(path), from, size, mask] {
              std::mt19937 random(3);
              std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
              while (file && !stop_.load()) {
                  const auto at = static_cast<std::streamoff>(from + random() % (size - from));
                  file.seekg(at);
                  const int byte = file.get();
                  file.seekp(at);
                  file.put(static_cast<char>(byte ^ mask));
                  file.flush();
                  ++flips_;
              }
          }) {}
    Rewriter(const Rewriter&) = delete;
    Rewriter& operator=(const Rewriter&) = delete;
    ~Rewriter() {
        stop_ = true;
        thread_.join();
    }
    int flips() const { return flips_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> flips_{0};
    std::thread thread_;
};

TEST(ChangingSource, ACompressEitherSaysSoOrRestoresWithItsChecks) {
    const Raster picture = noisyPicture(301, 211); // 903 bytes a row: a pad byte in every row
    std::vector<uint8_t> bmp = bmpFile(picture);
    bmp.insert(bmp.end(), 300, 0x42); // bytes after the rows
    // Large changes give residuals outside the ranges the first pass found, or colours it never
    // saw; a change of the lowest bit at depth 0 gives neither, and only the rows' hashes show it.
    const struct {
        DepthChoice depth;
        int threads;
        bool original;
        uint8_t mask;
    } cases[] = {
        {{DepthRule::Fixed, 0}, 1, true, 0x5A},  {{DepthRule::Fixed, 2}, 4, true, 0x5A},
        {{DepthRule::Fixed, 3}, 16, true, 0x5A}, {{DepthRule::Auto, 1}, 4, true, 0x5A},
        {{DepthRule::Best, 1}, 4, true, 0x5A},   {{DepthRule::Fixed, 1}, 4, false, 0x5A},
        {{DepthRule::Best, 1}, 2, false, 0x5A},  {{DepthRule::Fixed, 0}, 1, true, 0x01},
        {{DepthRule::Fixed, 0}, 4, true, 0x01},  {{DepthRule::Best, 1}, 4, false, 0x01},
    };
    int changed = 0;
    int flips = 0;
    for (const auto& c : cases) {
        for (int round = 0; round < 4; ++round) {
            SCOPED_TRACE(std::to_string(c.threads) + " threads, round " + std::to_string(round));
            TempDir dir;
            const std::string input = dir.file("in.bmp");
            const std::string output = dir.file("out.kvz");
            writeBytes(input, bmp);
            writeBytes(output, OldContents);
            EngineOptions options;
            options.threads = c.threads;
            options.originalFile = c.original;
            EngineResult result;
            {
                const Rewriter rewriter(input, 54, bmp.size(), c.mask);
                result = compressFile(input.c_str(), output.c_str(), c.depth, options);
                flips += rewriter.flips();
            }
            if (!result.ok()) {
                EXPECT_EQ(result.failure, Failure::UnreadableBitmap) << failureReport(result);
                EXPECT_EQ(readBytes(output), OldContents);
                changed += result.reason.text == "the bitmap changed while it was read" ? 1 : 0;
                continue;
            }
            const std::vector<uint8_t> kvz = readBytes(output);
            std::vector<uint8_t> restored;
            const ByteSink sink = talvex::testing::appendTo(restored);
            const EngineResult back = restore(kvz, &sink, EngineOptions{});
            EXPECT_TRUE(back.ok()) << failureReport(back);
            EXPECT_EQ(back.check, Check::Holds);
            EXPECT_EQ(back.keepsOriginal, c.original);
            EXPECT_EQ(back.original, c.original); // the very file came back
        }
    }
#ifndef _WIN32
    // Where a file open for reading can be written, the rewriting was seen.
    EXPECT_GT(flips, 0);
    EXPECT_GT(changed, 0);
#endif
}

} // namespace
} // namespace talvex::faults

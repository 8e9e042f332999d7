// A restore to a file reads the .kvz file where its parts lie, a window of each record at a time
// and the whole file once more for its hash, never holding it whole. Through that road a file
// must restore to exactly what the same bytes give in memory, a damaged check must be told in
// the same words, and a file that is cut, grows or changes while it is restored must be refused,
// never committed.
#include "fault_support.h"

#include "bitmap/bitmap.h"
#include "engine/engine.h"
#include "engine/kvz_layout.h"
#include "engine/kvz_source.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace talvex::faults {
namespace {

using talvex::testing::compressToBytes;
using talvex::testing::withCheck;

// The .kvz file of `picture` at `depth`: with the original file's section (compressed from its
// bitmap file), or with the check alone (compressed from the raster).
std::vector<uint8_t> compressed(const Raster& picture, int32_t depth, bool original) {
    if (!original) {
        return compressToBytes(picture, depth, withCheck());
    }
    std::vector<uint8_t> kvz;
    EXPECT_TRUE(compress(bmpFile(picture), {DepthRule::Fixed, depth},
                         talvex::testing::appendTo(kvz), withCheck())
                    .ok());
    return kvz;
}

// noisyPicture with two more bits of noise in every channel: records of close to a byte a value.
Raster grainyPicture(int32_t width, int32_t height) {
    Raster raster = noisyPicture(width, height);
    std::mt19937 random(11);
    for (uint8_t& byte : raster.bytes) {
        byte = static_cast<uint8_t>(byte ^ (random() & 0x18));
    }
    return raster;
}

// What restoring `kvz` gave, and the bitmap's bytes when it restored.
struct Restored {
    EngineResult result;
    std::vector<uint8_t> bitmap;
};

Restored fromMemory(const std::vector<uint8_t>& kvz, const EngineOptions& options) {
    Restored restored;
    const ByteSink sink = talvex::testing::appendTo(restored.bitmap);
    restored.result = restore(kvz, &sink, options);
    if (!restored.result.ok()) {
        restored.bitmap.clear();
    }
    return restored;
}

// Restores the file `input` into `output`, and takes the bitmap it wrote away again.
Restored fromFile(const std::string& input, const std::string& output,
                  const EngineOptions& options) {
    Restored restored;
    restored.result = restoreFile(input.c_str(), output.c_str(), options);
    if (restored.result.ok()) {
        restored.bitmap = readBytes(output);
        EXPECT_TRUE(removeFile(output.c_str()));
    }
    return restored;
}

// The two roads' outcomes are the same in every respect a caller sees.
void expectSame(const Restored& file, const Restored& memory) {
    EXPECT_EQ(file.result.ok(), memory.result.ok());
    EXPECT_EQ(failureName(file.result.failure), failureName(memory.result.failure));
    EXPECT_EQ(file.result.reason.text, memory.result.reason.text);
    EXPECT_EQ(file.result.check, memory.result.check);
    EXPECT_EQ(file.result.keepsOriginal, memory.result.keepsOriginal);
    EXPECT_EQ(file.result.original, memory.result.original);
    EXPECT_EQ(file.result.inputBytes, memory.result.inputBytes);
    EXPECT_EQ(file.result.outputBytes, memory.result.outputBytes);
    EXPECT_EQ(file.result.restoreRatio, memory.result.restoreRatio);
    EXPECT_TRUE(file.bitmap == memory.bitmap) << "the bitmaps differ";
}

// A picture whose records each take many of the file road's windows: at depth 0 and 2, with the
// check alone and with the original file, on one thread and several, the file restores to the
// very bytes the memory road gives, and those are the bitmap compressed.
TEST(FileRoad, RecordsOfManyWindowsRestoreAsFromMemory) {
    const Raster picture = grainyPicture(1536, 1280);
    const std::vector<uint8_t> bitmap = bmpFile(picture);
    for (const int32_t depth : {0, 2}) {
        for (const bool original : {true, false}) {
            const std::vector<uint8_t> kvz = compressed(picture, depth, original);
            kvz::Layout layout;
            ASSERT_TRUE(kvz::walkLayout(kvz, layout));
            for (int r = 0; r < kvz::HighPlaneRecords; ++r) {
                EXPECT_GT(layout.records[static_cast<size_t>(r)].blockBytes,
                          3 * kvz::BlockFeed::WindowBytes)
                    << "record " << r + 1 << " must span several windows";
            }
            for (const int threads : {1, 4}) {
                SCOPED_TRACE("depth " + std::to_string(depth) +
                             (original ? ", original file" : ", check alone") + ", threads " +
                             std::to_string(threads));
                Scene scene("in.kvz", kvz, "out.bmp");
                EngineOptions options = talvex::testing::onThreads(threads);
                options.replace = true;
                const Restored file = fromFile(scene.input, scene.output, options);
                const Restored memory = fromMemory(kvz, options);
                ASSERT_TRUE(file.result.ok()) << failureReport(file.result);
                expectSame(file, memory);
                EXPECT_EQ(file.result.check, Check::Holds);
                if (original) {
                    EXPECT_TRUE(file.bitmap == bitmap) << "not the bitmap compressed";
                } else {
                    Raster back;
                    ASSERT_TRUE(readBmpFromBytes(file.bitmap, back));
                    EXPECT_TRUE(back.bytes == picture.bytes) << "not the pixels compressed";
                }
            }
        }
    }
}

// A file whose records are sound but whose check is damaged (or followed by bytes of no
// account) is told through the file road in the very words of the memory road, the file's hash
// first, and leaves the output as it was.
TEST(FileRoad, DamagedCheckIsToldAsFromMemory) {
    using Damage = std::function<void(std::vector<uint8_t> & kvz, size_t recordsEnd)>;
    const struct {
        const char* name;
        Damage damage;
    } cases[] = {
        {"a bit of the tag", [](auto& kvz, size_t end) { kvz[end + 3] ^= 0x10; }},
        {"the tag wrecked", [](auto& kvz, size_t end) { kvz[end] ^= 0xFF, kvz[end + 5] ^= 0xFF; }},
        {"the last byte (the file's hash)", [](auto& kvz, size_t) { kvz.back() ^= 0x01; }},
        {"the byte after the tag", [](auto& kvz, size_t end) { kvz[end + 8] ^= 0x40; }},
        {"the pixels' hash", [](auto& kvz, size_t) { kvz[kvz.size() - 12] ^= 0x02; }},
        {"the last byte cut", [](auto& kvz, size_t) { kvz.pop_back(); }},
        {"all but the tag cut", [](auto& kvz, size_t end) { kvz.resize(end + 8); }},
        {"zeros over the end", [](auto& kvz, size_t) { std::fill(kvz.end() - 30, kvz.end(), 0); }},
        {"bytes appended", [](auto& kvz, size_t) { kvz.insert(kvz.end(), 100, 0x5A); }},
        {"a record byte", [](auto& kvz, size_t end) { kvz[end / 2] ^= 0x08; }},
        {"a record length", [](auto& kvz, size_t) { kvz[kvz::HeaderBytes] ^= 0x01; }},
        {"a second check appended",
         [](auto& kvz, size_t end) {
             const std::vector<uint8_t> check(kvz.begin() + static_cast<ptrdiff_t>(end), kvz.end());
             kvz.insert(kvz.end(), check.begin(), check.end());
         }},
    };
    const Raster picture = noisyPicture(40, 30);
    for (const int32_t depth : {0, 3}) {
        for (const bool original : {true, false}) {
            const std::vector<uint8_t> sound = compressed(picture, depth, original);
            kvz::Layout layout;
            ASSERT_TRUE(kvz::walkLayout(sound, layout));
            for (const auto& c : cases) {
                for (const bool ignoreCheck : {false, true}) {
                    SCOPED_TRACE(std::string(c.name) + ", depth " + std::to_string(depth) +
                                 (original ? ", original file" : ", check alone") +
                                 (ignoreCheck ? ", check ignored" : ""));
                    std::vector<uint8_t> kvz = sound;
                    c.damage(kvz, layout.end);
                    Scene scene("in.kvz", kvz, "out.bmp");
                    EngineOptions options = talvex::testing::onThreads(2);
                    options.replace = true;
                    options.ignoreCheck = ignoreCheck;
                    const Restored file = fromFile(scene.input, scene.output, options);
                    expectSame(file, fromMemory(kvz, options));
                    if (!file.result.ok()) {
                        scene.expectUntouched();
                    }
                }
            }
        }
    }
}

#ifndef _WIN32

// The change a test makes to the input file at the output's write `changeAtWrite` (counting
// from 1), through the file layer's seam that is called after each write.
int changeAtWrite = 0;
int writesSeen = 0;
std::function<void()> change;

void changeInputMidRestore() {
    if (++writesSeen == changeAtWrite && change) {
        change();
    }
}

// A file that is cut, grows or changes while it is restored (once some of its bands are written)
// is refused, and leaves the output as it was: cut or grown, it no longer is the file that was
// measured and is unreadable; changed in place, the bytes read no longer match the file's hash,
// which is told first. On several threads the decoders and the hash may have read every byte
// before a change in place: the file then restores to the very bitmap it held, never to another.
TEST(FileRoad, FileThatChangesWhileItIsRestoredIsRefused) {
    namespace fs = std::filesystem;
    const auto flip = [](const std::string& path, uintmax_t at) {
        std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(static_cast<std::streamoff>(at));
        const int byte = file.get();
        file.seekp(static_cast<std::streamoff>(at));
        file.put(static_cast<char>(byte ^ 0x20));
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& path, uintmax_t size)> apply;
        Failure failure; // on one thread
        const char* reason;
    };
    size_t recordsEnd = 0;
    const Case cases[] = {
        {"cut to a third", [](auto& path, auto size) { fs::resize_file(path, size / 3); },
         Failure::UnreadableInput, nullptr},
        {"its last byte cut", [](auto& path, auto size) { fs::resize_file(path, size - 1); },
         Failure::UnreadableInput, nullptr},
        {"grown", [](auto& path, auto size) { fs::resize_file(path, size + 100); },
         Failure::UnreadableInput, nullptr},
        {"cut and grown back with zeros",
         [](auto& path, auto size) {
             fs::resize_file(path, size / 2);
             fs::resize_file(path, size);
         },
         Failure::ChecksumMismatch, "the file's checksum does not match"},
        {"a byte changed where the records were read", [&](auto& path, auto) { flip(path, 40); },
         Failure::ChecksumMismatch, "the file's checksum does not match"},
        {"a byte changed ahead of the decoders",
         [&](auto& path, auto) { flip(path, recordsEnd - 100); }, Failure::ChecksumMismatch,
         "the file's checksum does not match"},
    };
    const Raster picture = noisyPicture(1024, 1024);
    const std::vector<uint8_t> bitmap = bmpFile(picture);
    for (const int32_t depth : {0, 1}) {
        const std::vector<uint8_t> kvz = compressed(picture, depth, true);
        kvz::Layout layout;
        ASSERT_TRUE(kvz::walkLayout(kvz, layout));
        recordsEnd = layout.end;
        for (const auto& c : cases) {
            for (const int threads : {1, 4}) {
                SCOPED_TRACE(std::string(c.name) + ", depth " + std::to_string(depth) +
                             ", threads " + std::to_string(threads));
                Scene scene("in.kvz", kvz, "out.bmp");
                EngineOptions options = talvex::testing::onThreads(threads);
                options.replace = true;
                change = [&] { c.apply(scene.input, kvz.size()); };
                writesSeen = 0;
                changeAtWrite = 4; // the header, then three bands
                setFileFaultsForTesting({.afterWrite = changeInputMidRestore});
                const EngineResult result =
                    restoreFile(scene.input.c_str(), scene.output.c_str(), options);
                setFileFaultsForTesting({});
                change = nullptr;
                EXPECT_GE(writesSeen, changeAtWrite) << "the file must change mid-restore";
                if (threads == 1 || c.failure == Failure::UnreadableInput) {
                    EXPECT_FALSE(result.ok());
                    EXPECT_EQ(failureName(result.failure), failureName(c.failure));
                    if (c.reason != nullptr && threads == 1) {
                        EXPECT_EQ(result.reason.text, c.reason);
                    }
                }
                if (result.ok()) {
                    // Every byte that counts was read, and hashed, before the change.
                    EXPECT_TRUE(readBytes(scene.output) == bitmap) << "a wrong bitmap committed";
                } else {
                    scene.expectUntouched();
                }
            }
        }
    }
}

#endif

} // namespace
} // namespace talvex::faults

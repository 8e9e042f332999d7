// Fuzz target: restoring a .kvz file from bytes, with an integrity trailer or without. Any input
// must be either refused or restored to a picture of the header's size, and a trailer that fails
// its check must refuse the file. The one-thread restore in memory is the reference: restored in
// memory on several threads, and from a file to a bitmap file on several threads (the band
// restore, which writes the rows as they arrive), the input must be refused or restored alike,
// to the same pixels, and a refused file must leave no output. A restored picture must come back
// the same from a second restore into a reused raster (with a byte appended to the file, which is
// never read, though it may complete what looks like a damaged trailer after a file without one,
// which is then refused), and from compressing it again at the file's depth, without the trailer
// and with it.
#include "fuzz/fuzz_support.h"

#include "bitmap/bitmap.h"
#include "common/pictures.h"
#include "engine/engine.h"
#include "streams/streams.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

using talvex::fuzz::fail;

constexpr const char* Target = "restore";
constexpr size_t HeaderBytes = 9;
// Pictures up to this size are also compressed again and restored twice more; larger ones are
// rare among restorable inputs and would only slow the run.
constexpr int64_t MaxRecheckPixels = 4096;
// Threads of the restores compared with the one-thread restore: two run the band consumer on
// the decoders' threads, four give it a thread of its own.
constexpr int MemoryThreads = 2;
constexpr int FileThreads = 4;

namespace fs = std::filesystem;

// A folder of this process's own for the file restores, removed at exit.
class Scratch {
public:
    Scratch() {
        std::random_device random;
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        folder_ = fs::temp_directory_path() /
                  ("talvex-restore-fuzz-" + std::to_string(random()) + "-" + std::to_string(stamp));
        std::error_code error;
        fs::create_directories(folder_, error);
        if (error) {
            fail(Target, "cannot create a scratch folder for the file restores");
        }
        input_ = (folder_ / "input.kvz").string();
        output_ = (folder_ / "output.bmp").string();
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    const std::string& input() const { return input_; }
    const std::string& output() const { return output_; }

private:
    fs::path folder_;
    std::string input_;
    std::string output_;
};

void writeFile(const std::string& path, std::span<const uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        fail(Target, "cannot write the input of a file restore");
    }
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// The engine's options but for the threads an operation uses.
talvex::EngineOptions onThreads(int threads) {
    talvex::EngineOptions options;
    options.threads = threads;
    return options;
}

// The same input restored in memory on several threads must give what one thread gave.
void compareThreadedRestore(std::span<const uint8_t> kvz, bool restored, talvex::Check check,
                            const talvex::Raster& reference) {
    talvex::Raster raster;
    const talvex::EngineResult threaded = talvex::restore(kvz, raster, onThreads(MemoryThreads));
    if (threaded.ok() != restored || threaded.check != check) {
        fail(Target, "a restore on several threads accepts or judges a file otherwise than one");
    }
    if (restored && (raster.width != reference.width || raster.height != reference.height ||
                     raster.bytes != reference.bytes)) {
        fail(Target, "a restore on several threads gives other pixels than one");
    }
}

// The same input restored from a file to a bitmap file on several threads must give a bitmap of
// what the restore in memory gave, or, refused, no output; a failed check is told as such.
void compareFileRestore(std::span<const uint8_t> kvz, bool restored, talvex::Check check,
                        const talvex::Raster& reference) {
    static const Scratch scratch;
    std::error_code error;
    fs::remove(scratch.output(), error);
    writeFile(scratch.input(), kvz);
    const talvex::EngineResult result = talvex::restoreFile(
        scratch.input().c_str(), scratch.output().c_str(), onThreads(FileThreads));
    const bool written = result.ok();
    if ((result.failure == talvex::Failure::ChecksumMismatch) != (check == talvex::Check::Fails)) {
        fail(Target, "a file restore judges the trailer otherwise than the restore in memory");
    }
    if (!written) {
        if (restored) {
            fail(Target, "a file restored in memory is refused when restored to a file");
        }
        if (fs::exists(scratch.output(), error)) {
            fail(Target, "a refused file left an output");
        }
        return;
    }
    if (!restored) {
        fail(Target, "a file refused in memory is restored to a file");
    }
    const std::vector<uint8_t> bitmap = readFile(scratch.output());
    talvex::Raster raster;
    if (!talvex::readBmpFromBytes(bitmap, raster) || raster.width != reference.width ||
        raster.height != reference.height || raster.bytes != reference.bytes) {
        fail(Target, "a file restore writes a bitmap of other pixels than the restore in memory");
    }
}

uint32_t headerWord(const uint8_t* at) {
    return talvex::maskWord(uint32_t{at[0]} | (uint32_t{at[1]} << 8) | (uint32_t{at[2]} << 16) |
                            (uint32_t{at[3]} << 24));
}

void recheck(std::span<const uint8_t> kvz, int32_t depth, talvex::Check check,
             const talvex::Raster& restored) {
    // Restoring into a raster of the right size reuses it: every byte must be written again.
    std::vector<uint8_t> longer(kvz.begin(), kvz.end());
    longer.push_back(0xA5);
    talvex::Raster again;
    if (!talvex::allocateRaster(again, restored.width, restored.height)) {
        return;
    }
    std::fill(again.bytes.begin(), again.bytes.end(), uint8_t{0xCC});
    const talvex::EngineResult longerResult = talvex::restore(longer, again, onThreads(1));
    if (longerResult.ok()) {
        if (again.bytes != restored.bytes || longerResult.check != check) {
            fail(Target, "a byte appended to a restorable file changed what it restores to");
        }
    } else if (check != talvex::Check::Absent || longerResult.check != talvex::Check::Fails) {
        fail(Target, "a byte appended to a restorable file made it unrestorable");
    }
    for (const bool checksum : {false, true}) {
        std::vector<uint8_t> recompressed;
        const talvex::ByteSink keep = [&](std::span<const uint8_t> bytes) {
            recompressed.insert(recompressed.end(), bytes.begin(), bytes.end());
            return true;
        };
        talvex::EngineOptions options = onThreads(1);
        options.checksum = checksum;
        const char* const lost =
            "a restored picture does not survive compressing and restoring it again";
        if (!talvex::compress(restored, {talvex::DepthRule::Fixed, depth}, keep, options).ok()) {
            fail(Target, lost);
        }
        talvex::Raster back;
        const talvex::EngineResult backResult = talvex::restore(recompressed, back, onThreads(1));
        if (!backResult.ok() || back.width != restored.width || back.height != restored.height ||
            back.bytes != restored.bytes ||
            backResult.check != (checksum ? talvex::Check::Holds : talvex::Check::Absent)) {
            fail(Target, lost);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> kvz(data, size);
    int32_t depth = -1;
    int32_t width = 0;
    int32_t height = 0;
    if (size >= HeaderBytes) {
        depth = talvex::maskByte(data[0]);
        height = static_cast<int32_t>(headerWord(data + 1));
        width = static_cast<int32_t>(headerWord(data + 5));
        // Dimensions that are not positive must be refused before anything is allocated, so
        // they run; positive ones are capped (see MaxFuzzPixels).
        if (width > 0 && height > 0 && height > talvex::fuzz::MaxFuzzPixels / width) {
            return 0;
        }
    }
    talvex::Raster raster;
    const talvex::EngineResult result = talvex::restore(kvz, raster, onThreads(1));
    const bool restored = result.ok();
    const talvex::Check check = result.check;
    compareThreadedRestore(kvz, restored, check, raster);
    compareFileRestore(kvz, restored, check, raster);
    if (!restored) {
        return 0;
    }
    if (check == talvex::Check::Fails) {
        fail(Target, "a file whose check fails was restored");
    }
    if (size < HeaderBytes || depth > 3 || raster.width != width || raster.height != height ||
        raster.bytes.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 3) {
        fail(Target, "a file restored to a picture that is not the size of its header");
    }
    if (int64_t{width} * height <= MaxRecheckPixels) {
        recheck(kvz, depth, check, raster);
    }
    return 0;
}

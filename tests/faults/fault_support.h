// Helpers of the fault and hostile-input tests: temporary folders, files built byte by byte
// (bitmaps, .kvz headers), a folder with an input and an output to keep, a report of why an
// operation failed, and, on POSIX systems, a child
// process under resource limits that reports back how it went and how much memory it took, and
// the command-line tool run as a process under such limits.
#pragma once

#include "common/files.h"
#include "common/pictures.h"
#include "engine/engine.h"
#include "streams/streams.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Sanitizer builds reserve terabytes of address space and handle failed allocations their own
// way, so address-space limits are only meaningful without them.
#if defined(__SANITIZE_ADDRESS__)
#define TALVEX_FAULTS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVEX_FAULTS_SANITIZED 1
#endif
#endif
#ifndef TALVEX_FAULTS_SANITIZED
#define TALVEX_FAULTS_SANITIZED 0
#endif

namespace talvex::faults {

// Temporary folders and whole-file reads and writes, shared with the engine's tests.
using talvex::testing::readBytes;
using talvex::testing::TempDir;
using talvex::testing::writeBytes;

inline bool fileExists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

inline void put(std::vector<uint8_t>& bytes, uint32_t value, int size) {
    for (int i = 0; i < size; ++i) {
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The 54 header bytes of a 24-bit bitmap that claims `width` × `height` (negative: top-down)
// with its pixels at offset 54.
inline std::vector<uint8_t> bmpHeaders(int32_t width, int32_t height) {
    std::vector<uint8_t> file = {'B', 'M'};
    const uint64_t stride = (static_cast<uint64_t>(static_cast<uint32_t>(width)) * 3 + 3) & ~3ull;
    const uint64_t rows = height < 0 ? -int64_t{height} : height;
    put(file, static_cast<uint32_t>(54 + stride * rows), 4);
    put(file, 0, 4);
    put(file, 54, 4);
    put(file, 40, 4);
    put(file, static_cast<uint32_t>(width), 4);
    put(file, static_cast<uint32_t>(height), 4);
    put(file, 1, 2);
    put(file, 24, 2);
    for (int i = 0; i < 6; ++i) {
        put(file, 0, 4);
    }
    return file;
}

// A complete bottom-up 24-bit bitmap of the picture.
inline std::vector<uint8_t> bmpFile(const Raster& raster) {
    std::vector<uint8_t> file = bmpHeaders(raster.width, raster.height);
    const size_t pad = (4 - raster.rowBytes() % 4) % 4;
    file.reserve(file.size() + (raster.rowBytes() + pad) * static_cast<size_t>(raster.height));
    for (int32_t r = raster.height - 1; r >= 0; --r) {
        file.insert(file.end(), raster.row(r), raster.row(r) + raster.rowBytes());
        file.resize(file.size() + pad, 0);
    }
    return file;
}

// A .kvz header: the masked depth byte, height and width.
inline std::vector<uint8_t> kvzHeader(uint8_t depth, int32_t height, int32_t width) {
    std::vector<uint8_t> file = {maskByte(depth)};
    put(file, maskWord(static_cast<uint32_t>(height)), 4);
    put(file, maskWord(static_cast<uint32_t>(width)), 4);
    return file;
}

// A record whose length word says `length` and whose block starts with the header words
// (minValue, count, alphabetSize), followed by `filler` bytes: all masked as in a real file.
inline void appendRecordStart(std::vector<uint8_t>& file, uint32_t length, int32_t count,
                              uint32_t alphabetSize, size_t filler) {
    put(file, maskWord(length), 4);
    std::vector<uint8_t> block;
    put(block, 0, 4);
    put(block, static_cast<uint32_t>(count), 4);
    put(block, alphabetSize, 4);
    block.resize(block.size() + filler, 0x01);
    for (uint8_t byte : block) {
        file.push_back(maskByte(byte));
    }
}

// A photograph-like picture: gradients with noise in the low bits.
inline Raster noisyPicture(int32_t width, int32_t height, uint32_t seed = 7) {
    Raster raster;
    allocateRaster(raster, width, height);
    std::mt19937 random(seed);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* p = raster.row(y);
        for (int32_t x = 0; x < width; ++x, p += 3) {
            const uint32_t noise = random();
            p[0] = static_cast<uint8_t>(((x + 2 * y) & 0xF8) ^ (noise & 7));
            p[1] = static_cast<uint8_t>(((3 * x + y + 40) & 0xF8) ^ ((noise >> 3) & 7));
            p[2] = static_cast<uint8_t>(((200 - x - y) & 0xF8) ^ ((noise >> 6) & 7));
        }
    }
    return raster;
}

// A failure's name, for the reports that children send back.
inline const char* failureName(Failure failure) {
    switch (failure) {
    case Failure::None:
        return "None";
    case Failure::UnreadableBitmap:
        return "UnreadableBitmap";
    case Failure::CannotOpenOutput:
        return "CannotOpenOutput";
    case Failure::UnreadableInput:
        return "UnreadableInput";
    case Failure::DamagedFile:
        return "DamagedFile";
    case Failure::WriteFailed:
        return "WriteFailed";
    case Failure::OutOfMemory:
        return "OutOfMemory";
    case Failure::SameFile:
        return "SameFile";
    case Failure::NotKvz:
        return "NotKvz";
    case Failure::OutputExists:
        return "OutputExists";
    case Failure::ChecksumMismatch:
        return "ChecksumMismatch";
    case Failure::VerifyFailed:
        return "VerifyFailed";
    }
    return "?";
}

// An operation's failure and its reason, as the children report them: "WriteFailed: File too
// large".
inline std::string failureReport(const EngineResult& result) {
    return std::string(failureName(result.failure)) + ": " + result.reason.text;
}

// An existing output file's contents, which a failed operation must leave as they are.
inline const std::vector<uint8_t> OldContents = {'o', 'l', 'd', ' ', 'f', 'i', 'l', 'e'};

// A folder with the input file and an existing output holding OldContents.
struct Scene {
    TempDir dir;
    std::string input;
    std::string output;
    std::vector<std::string> namesBefore;

    Scene(const char* inputName, const std::vector<uint8_t>& inputBytes, const char* outputName)
        : input(dir.file(inputName)), output(dir.file(outputName)) {
        writeBytes(input, inputBytes);
        writeBytes(output, OldContents);
        namesBefore = dir.names();
    }
    // The output is as it was and nothing was added to the folder.
    void expectUntouched() const {
        EXPECT_EQ(readBytes(output), OldContents);
        EXPECT_EQ(dir.names(), namesBefore);
    }
};

#ifndef _WIN32

// What a child process reported.
struct ChildResult {
    bool exited = false;       // it ended normally (not by a signal, a crash or the alarm)
    std::string report;        // what its body returned
    int64_t peakGrowthKiB = 0; // its peak resident memory minus its resident memory at the start
    double seconds = 0.0;
};

struct ChildLimits {
    int64_t extraAddressSpace = -1; // bytes of address space beyond what the child starts with
    int64_t fileSize = -1;          // largest file the child may write (RLIMIT_FSIZE)
    unsigned alarmSeconds = 60;     // wall-clock limit: a hang ends the child
};

namespace detail {
inline void limitFileSize(int64_t bytes) {
    const rlimit limit{static_cast<rlim_t>(bytes), static_cast<rlim_t>(bytes)};
    setrlimit(RLIMIT_FSIZE, &limit);
}

// Fields of /proc/self/statm, in pages: 0 the address space, 1 the resident set.
inline int64_t statmPages(int field) {
    long long values[2] = {0, 0};
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld %lld", &values[0], &values[1]) != 2) {
            values[0] = values[1] = 0;
        }
        std::fclose(f);
    }
    return values[field];
}
} // namespace detail

// Runs `body` in a forked child under `limits`; its result string comes back through a pipe.
// The child never returns into the test framework: it leaves with _exit.
inline ChildResult runInChild(const ChildLimits& limits, const std::function<std::string()>& body) {
    ChildResult result;
    int channel[2];
    if (pipe(channel) != 0) {
        return result;
    }
    std::fflush(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        close(channel[0]);
        alarm(limits.alarmSeconds);
        const int64_t page = sysconf(_SC_PAGESIZE);
        const int64_t residentAtStart = detail::statmPages(1) * page;
        if (limits.extraAddressSpace >= 0) {
            const auto cap =
                static_cast<rlim_t>(detail::statmPages(0) * page + limits.extraAddressSpace);
            const rlimit limit{cap, cap};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (limits.fileSize >= 0) {
            // Signals handled as the command-line tool handles them, SIGXFSZ ignored among
            // them: a write past the limit then fails with EFBIG, as on a full disk.
            removeTemporaryFilesWhenStopped();
            detail::limitFileSize(limits.fileSize);
        }
        std::string report = body();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        report += "\npeak-growth-kib " + std::to_string(usage.ru_maxrss - residentAtStart / 1024);
        for (size_t done = 0; done < report.size();) {
            const ssize_t n = write(channel[1], report.data() + done, report.size() - done);
            if (n <= 0) {
                break;
            }
            done += static_cast<size_t>(n);
        }
        close(channel[1]);
        _exit(0);
    }
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        return result;
    }
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.exited = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const size_t tail = text.rfind("\npeak-growth-kib ");
    if (tail != std::string::npos) {
        result.peakGrowthKiB = std::stoll(text.substr(tail + 17));
        text.resize(tail);
    }
    result.report = text;
    return result;
}

#ifdef TALVEX_TOOL_PATH

// How the tool run as a process ended.
struct ToolResult {
    int status = -1;    // the raw wait status
    std::string errors; // what it wrote on standard error
};

// Runs the command-line tool on `arguments` under `limits` (the file size and the alarm; the
// address space is not limited), with every signal as by default, standard input and output on
// /dev/null; its standard error comes back through a pipe.
inline ToolResult runTool(const std::vector<std::string>& arguments, const ChildLimits& limits) {
    ToolResult result;
    std::vector<std::string> words = {TALVEX_TOOL_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    int channel[2];
    if (pipe(channel) != 0) {
        return result;
    }
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        for (int signal = 1; signal < NSIG; ++signal) {
            std::signal(signal, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (limits.fileSize >= 0) {
            detail::limitFileSize(limits.fileSize);
        }
        const int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(channel[1], STDERR_FILENO);
        close(channel[0]);
        alarm(limits.alarmSeconds); // kept across exec
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(channel[1]);
    if (pid < 0) {
        close(channel[0]);
        return result;
    }
    char buffer[4096];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) {
        result.errors.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

#endif

#endif

} // namespace talvex::faults

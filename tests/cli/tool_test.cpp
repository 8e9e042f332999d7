// The built `talvex` tool run as a process on a temporary folder: exit statuses, the streams
// its texts go to, and the files it leaves. (Under Wine the same behaviour is covered in
// process by commands_test.)
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace talvex {
namespace {

#ifndef _WIN32

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the tool with `arguments` (already quoted for the shell) from inside `dir`.
Outcome runTool(const testing::TempDir& dir, const std::string& arguments) {
    const std::string out = dir.file("stdout.txt");
    const std::string err = dir.file("stderr.txt");
    const std::string command = std::string("cd '") + dir.file("") + "' && '" + TALVEX_TOOL_PATH +
                                "' " + arguments + " >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", ""};
    const auto o = testing::readBytes(out);
    const auto e = testing::readBytes(err);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    std::remove(out.c_str());
    std::remove(err.c_str());
    return run;
}

TEST(Tool, RoundTripThroughProcess) {
    testing::TempDir dir;
    testing::writeBmpFile(dir.file("a.bmp"), testing::makeNoisyRaster(33, 17));
    const Outcome compressed = runTool(dir, "compress -d 3 a.bmp");
    EXPECT_EQ(compressed.status, 0) << compressed.err;
    EXPECT_EQ(compressed.out.rfind(" Source: \n   a.bmp\n Result: \n   a.kvz\n", 0), 0u);
    const Outcome restored = runTool(dir, "restore -o b.bmp a.kvz");
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(runTool(dir, "compare a.bmp b.bmp").out, " Pixel data is identical   \n");
    EXPECT_EQ(runTool(dir, "info a.kvz").status, 0);
}

TEST(Tool, ExitStatusesAndStreams) {
    testing::TempDir dir;
    testing::writeBmpFile(dir.file("a.bmp"), testing::makeNoisyRaster(5, 5));
    testing::writeBytes(dir.file("a.kvz"), {'x'});

    const Outcome refused = runTool(dir, "compress a.bmp");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "talvex: a.kvz: already exists; use --force to overwrite\n");
    EXPECT_EQ(testing::readBytes(dir.file("a.kvz")), std::vector<uint8_t>{'x'});

    const Outcome missing = runTool(dir, "compress missing.bmp");
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "a.kvz"}));

    const Outcome usage = runTool(dir, "compress");
    EXPECT_EQ(usage.status, 2);
    EXPECT_NE(usage.err.find("try 'talvex --help'"), std::string::npos);

    EXPECT_EQ(runTool(dir, "--help").status, 0);
    const Outcome version = runTool(dir, "--version");
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "talvex 1.0.0.1\n");
    EXPECT_EQ(runTool(dir, "compare a.bmp a.kvz").status, 2);
}

// The tool run from inside `dir` with its standard error stream on a terminal 40 columns wide
// (script(1) gives it one) and its standard output discarded: the exit status, and what the
// terminal received, its line ends as "\r\n".
Outcome runOnTerminal(const testing::TempDir& dir, const std::string& arguments) {
    const std::string transcript = dir.file("terminal.txt");
    const std::string command = std::string("cd '") + dir.file("") +
                                "' && script -qec \"stty cols 40 && '" + TALVEX_TOOL_PATH + "' " +
                                arguments + " >/dev/null\" /dev/null </dev/null >'" + transcript +
                                "' 2>&1";
    const int raw = std::system(command.c_str());
    Outcome run{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, "", ""};
    const auto bytes = testing::readBytes(transcript);
    run.err.assign(bytes.begin(), bytes.end());
    std::remove(transcript.c_str());
    return run;
}

// A batch shows its progress on a terminal: one line rewritten in place, never as wide as the
// terminal, erased before any message so that lines never mix, and gone before the summary.
// With its standard error stream in a file, the tool writes no trace of it.
TEST(Tool, ProgressLineOnlyOnATerminal) {
    if (std::system("command -v script >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no script(1) to give the tool a terminal";
    }
    namespace fs = std::filesystem;
    testing::TempDir dir;
    const std::string folder = "a-folder-with-a-rather-long-name";
    fs::create_directory(dir.file(folder));
    // Enough work at one thread for the line to be drawn several times.
    for (int i = 0; i < 8; ++i) {
        testing::writeBmpFile(dir.file(folder + "/p" + std::to_string(i) + ".bmp"),
                              testing::makeNoisyRaster(1500, 1000, static_cast<uint32_t>(i + 1)));
    }
    testing::writeBytes(dir.file(folder + "/p3x.bmp"), {'B', 'M'});
    const std::string arguments = "compress -f -r -T 1 " + folder;

    const Outcome plain = runTool(dir, arguments);
    EXPECT_EQ(plain.status, 1);
    EXPECT_EQ(plain.err.find('\r'), std::string::npos);
    EXPECT_EQ(plain.err.find("talvex: 9 files, 8 done, 1 failed; "),
              plain.err.find("Error data compression\n") + 23)
        << plain.err;

    const Outcome shown = runOnTerminal(dir, arguments);
    EXPECT_EQ(shown.status, 1);
    const std::string& text = shown.err;
    EXPECT_TRUE(std::regex_search(text, std::regex("\r\\[[1-9]/9\\] [0-9.]+ [kM]?B done, ")))
        << text;
    // What is on the line after each carriage return.
    size_t drawn = 0;
    for (size_t start = 0; start < text.size();) {
        const size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        const std::string segment = text.substr(start, end - start);
        if (!segment.empty() && segment[0] == '[') {
            ++drawn;
            EXPECT_LT(segment.size(), 40u) << segment;
        }
        start = end + 1;
    }
    EXPECT_GT(drawn, 0u);
    // Every message starts a line of its own: at the start of the text, after a line end, or
    // after the progress line was overwritten with spaces and the cursor sent back.
    for (size_t at = text.find("talvex: "); at != std::string::npos;
         at = text.find("talvex: ", at + 1)) {
        const size_t newline = text.rfind('\n', at);
        const size_t lineStart = newline == std::string::npos ? 0 : newline + 1;
        std::vector<std::string> segments; // what each carriage return began, the empty left out
        std::istringstream line(text.substr(lineStart, at - lineStart));
        for (std::string segment; std::getline(line, segment, '\r');) {
            if (!segment.empty()) {
                segments.push_back(segment);
            }
        }
        if (!segments.empty()) {
            SCOPED_TRACE(text.substr(lineStart, at - lineStart));
            ASSERT_GE(segments.size(), 2u);
            EXPECT_EQ(text[at - 1], '\r');
            EXPECT_EQ(segments.back().find_first_not_of(' '), std::string::npos);
            EXPECT_GE(segments.back().size(), segments[segments.size() - 2].size());
        }
    }
    EXPECT_TRUE(std::regex_search(
        text, std::regex("(^|\r|\n)talvex: 9 files, 8 done, 1 failed; [^\r\n]* s\r\n$")))
        << text;
}

// The tool started as a child process on `arguments` (absolute paths), its output streams
// discarded. Every signal is handled as by default in it, except `ignored` (0 for none), which
// it inherits ignored, as under nohup.
pid_t startTool(const std::vector<std::string>& arguments, int ignored = 0) {
    std::vector<char*> argv;
    std::string program = TALVEX_TOOL_PATH;
    argv.push_back(program.data());
    std::vector<std::string> copies = arguments;
    for (std::string& word : copies) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            std::signal(signal, signal == ignored ? SIG_IGN : SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Whether the process has a file open in `folder` other than `input`: its output, under a
// temporary name or none at all.
bool writesInto(pid_t pid, const std::filesystem::path& folder,
                const std::filesystem::path& input) {
    namespace fs = std::filesystem;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target != input && target.parent_path() == folder) {
            return true;
        }
    }
    return false;
}

// A compress stopped by SIGINT, SIGTERM or SIGHUP while it writes its output exits with 128 + the
// signal's number and leaves nothing in the folder but its input, whether or not something was
// there at the output's name; a hang-up ignored from the start (nohup) is still ignored.
TEST(Tool, StoppedBySignalLeavesNothingBehind) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    const fs::path folder = fs::canonical(dir.file(""));
    const fs::path input = folder / "big.bmp";
    const fs::path output = folder / "big.kvz";
    // Large enough that one thread takes a while over it once the output is open.
    testing::writeBmpFile(input.string(), testing::makeNoisyRaster(6000, 4000));
    const std::vector<std::string> words = {"compress", "-T", "1", input.string()};

    // Starts the compress and sends `signal` once the output is open; the raw wait status.
    const auto interrupted = [&](int signal, int ignored) {
        for (int attempt = 0;; ++attempt) {
            const pid_t pid = startTool(words, ignored);
            int status = 0;
            bool ended = false;
            while (!ended && !writesInto(pid, folder, input)) {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            if (ended) { // before it was seen writing: again, up to three times
                EXPECT_LT(attempt, 3) << "the tool never stayed long enough to be stopped";
                if (attempt >= 3) {
                    return status;
                }
                fs::remove(output);
                continue;
            }
            kill(pid, signal);
            waitpid(pid, &status, 0);
            return status;
        }
    };

    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        const int status = interrupted(signal, 0);
        ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        EXPECT_EQ(dir.names(), std::vector<std::string>{"big.bmp"});
    }
    const int status = interrupted(SIGHUP, SIGHUP);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.bmp", "big.kvz"}));
}

#endif

} // namespace
} // namespace talvex

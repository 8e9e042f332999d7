// The built `talvex` tool run as a process on a temporary folder: exit statuses, the streams
// its texts go to, and the files it leaves. (Under Wine the same behaviour is covered in
// process by commands_test; only the Windows tool's name and redirected text are tested here
// through a process.)
#include "cli_test_support.h"
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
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
    EXPECT_TRUE(std::regex_match(
        compressed.out,
        std::regex("a\\.bmp -> a\\.kvz: 1\\.75 kB -> [0-9.]+ k?B \\(ratio [0-9]+\\.[0-9]{2}\\), "
                   "depth 3\n")))
        << compressed.out;
    const Outcome restored = runTool(dir, "restore -o b.bmp a.kvz");
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(restored.out.rfind("a.kvz -> b.bmp: ", 0), 0u) << restored.out;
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
              plain.err.find("not a BMP file\n") + 15)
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

// ---------------------------------------------------------------------------------------------
// Standard input and output through real pipes.

struct Piped {
    int status;
    std::vector<uint8_t> out;
    std::string err;
};

// The tool run in `dir` on `arguments`, fed `input` through a pipe on its standard input, or
// reading `stdinFd` when given (a terminal); its standard output read through a pipe, or
// `stdoutFd` when given (/dev/full, a terminal).
Piped runPiped(const testing::TempDir& dir, const std::vector<std::string>& arguments,
               const std::vector<uint8_t>& input = {}, int stdoutFd = -1, int stdinFd = -1) {
    std::signal(SIGPIPE, SIG_IGN); // a tool that stops reading early must not stop the test
    std::vector<std::string> words{TALVEX_TOOL_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const std::string folder = dir.file("");
    const std::string errPath = dir.file("stderr.txt");
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "no pipe";
        return {-1, {}, {}};
    }
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(folder.c_str()) != 0 || err < 0) {
            _exit(126);
        }
        dup2(stdinFd >= 0 ? stdinFd : in[0], 0);
        dup2(stdoutFd >= 0 ? stdoutFd : out[1], 1);
        dup2(err, 2);
        for (const int fd : {in[0], in[1], out[0], out[1], err}) {
            close(fd);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    std::thread feeder([&] {
        size_t done = 0;
        while (done < input.size()) {
            const ssize_t put = write(in[1], input.data() + done, input.size() - done);
            if (put <= 0) {
                break;
            }
            done += static_cast<size_t>(put);
        }
        close(in[1]);
    });
    Piped run{-1, {}, {}};
    uint8_t chunk[65536];
    for (ssize_t got; (got = read(out[0], chunk, sizeof chunk)) > 0;) {
        run.out.insert(run.out.end(), chunk, chunk + got);
    }
    close(out[0]);
    feeder.join();
    int raw = 0;
    waitpid(pid, &raw, 0);
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    const auto e = testing::readBytes(errPath);
    run.err.assign(e.begin(), e.end());
    std::remove(errPath.c_str());
    return run;
}

// Every way of naming standard input or output, and inputs that are pipes read through a path
// (/dev/stdin), give the bytes the same command gives with files; the report then goes to
// standard error, and no file named "-" is made.
TEST(Tool, PipesCarryTheBytesFilesWould) {
    testing::TempDir dir;
    testing::writeBmpFile(dir.file("a.bmp"), testing::makeNoisyRaster(41, 23));
    ASSERT_EQ(runTool(dir, "compress -q -d 2 -o d2.kvz a.bmp").status, 0);
    ASSERT_EQ(runTool(dir, "compress -q -d auto -o auto.kvz a.bmp").status, 0);
    ASSERT_EQ(runTool(dir, "restore -q -o back.bmp d2.kvz").status, 0);
    const std::vector<uint8_t> bmp = testing::readBytes(dir.file("a.bmp"));
    const std::vector<uint8_t> kvz = testing::readBytes(dir.file("d2.kvz"));

    struct Case {
        std::vector<std::string> arguments;
        const std::vector<uint8_t>* input; // fed to standard input, or null
        std::string expected;              // the file whose bytes must come out
        std::string written;               // where they must come out; empty: standard output
        const char* report; // how the report starts (on standard error when the data takes
                            // standard output), or null
    };
    // With standard output carrying the data, standard error stays quiet but for -v's report.
    const Case cases[] = {
        {{"compress", "-d", "2", "-"}, &bmp, "d2.kvz", "", nullptr},
        {{"compress", "-v", "-d", "2", "-"},
         &bmp,
         "d2.kvz",
         "",
         " Source: \n   -\n Result: \n   -\n"},
        {{"compress", "-d2", "-o", "-", "a.bmp"}, nullptr, "d2.kvz", "", nullptr},
        {{"compress", "-d2", "-v", "-o", "-", "a.bmp"},
         nullptr,
         "d2.kvz",
         "",
         " Source: \n   a.bmp"},
        {{"compress", "-d", "auto", "--stdout", "a.bmp"}, nullptr, "auto.kvz", "", nullptr},
        {{"compress", "-q", "-c", "-d2", "-o", "/dev/stdout", "-"}, &bmp, "d2.kvz", "", nullptr},
        {{"compress", "-d2", "-o", "p.kvz", "/dev/stdin"},
         &bmp,
         "d2.kvz",
         "p.kvz",
         "/dev/stdin -> p.kvz: "},
        {{"compress", "--verify", "-d2", "-c", "/dev/stdin"}, &bmp, "d2.kvz", "", nullptr},
        {{"restore", "-"}, &kvz, "back.bmp", "", nullptr},
        {{"restore", "--verbose", "-"}, &kvz, "back.bmp", "", " Compressed file: \n   -\n"},
        {{"restore", "-c", "d2.kvz"}, nullptr, "back.bmp", "", nullptr},
        {{"restore", "-o", "p.bmp", "/dev/stdin"},
         &kvz,
         "back.bmp",
         "p.bmp",
         "/dev/stdin -> p.bmp: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Piped run = runPiped(dir, c.arguments, c.input != nullptr ? *c.input : bmp);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<uint8_t> expected = testing::readBytes(dir.file(c.expected));
        std::string report = run.err;
        if (c.written.empty()) {
            EXPECT_TRUE(run.out == expected) << run.out.size() << " bytes, not " << expected.size();
        } else {
            report.assign(run.out.begin(), run.out.end());
            EXPECT_EQ(testing::readBytes(dir.file(c.written)), expected);
            std::remove(dir.file(c.written).c_str());
        }
        if (c.report != nullptr) {
            EXPECT_EQ(report.rfind(c.report, 0), 0u) << report;
        } else {
            EXPECT_EQ(report, "");
        }
    }
    const Piped tested = runPiped(dir, {"test", "-"}, kvz);
    EXPECT_EQ(tested.status, 0);
    EXPECT_EQ(std::string(tested.out.begin(), tested.out.end()), "-: OK\n");
    const Piped shown = runPiped(dir, {"info", "/dev/stdin"}, kvz);
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(std::string(shown.out.begin(), shown.out.end()).rfind("depth: 2\nwidth: 41\n", 0),
              0u);
    EXPECT_EQ(runPiped(dir, {"restore", "-"}, bmp).status, 1); // not a .kvz file
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "auto.kvz", "back.bmp", "d2.kvz"}));
}

// compare reads a bitmap from a pipe too, as standard input or as a path, whole and once; -q
// answers by the exit status alone.
TEST(Tool, CompareReadsAPipe) {
    testing::TempDir dir;
    const Raster picture = testing::makeNoisyRaster(41, 23);
    testing::writeBmpFile(dir.file("a.bmp"), picture);
    testing::writeBmpFile(dir.file("top-down.bmp"), picture, true);
    Raster other = picture;
    other.bytes[7] ^= 1;
    testing::writeBmpFile(dir.file("other.bmp"), other);
    const std::vector<uint8_t> bmp = testing::readBytes(dir.file("top-down.bmp"));
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string out;
    } cases[] = {
        {{"compare", "-", "a.bmp"}, 0, " Pixel data is identical   \n"},
        {{"compare", "a.bmp", "/dev/stdin"}, 0, " Pixel data is identical   \n"},
        {{"compare", "other.bmp", "-"}, 1, " Pixel data is different   \n"},
        {{"compare", "-q", "-", "a.bmp"}, 0, ""},
        {{"compare", "-q", "other.bmp", "-"}, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        const Piped run = runPiped(dir, c.arguments, bmp);
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(std::string(run.out.begin(), run.out.end()), c.out);
        EXPECT_EQ(run.err, "");
    }
    const Piped text = runPiped(dir, {"compare", "-q", "a.bmp", "-"}, {'n', 'o'});
    EXPECT_EQ(text.status, 2);
    EXPECT_EQ(text.err, "talvex: -: not a BMP file\n");
}

// Standard output carries one stream, and neither compressed data nor a bitmap is written to a
// terminal, whichever way standard output was asked for.
TEST(Tool, StandardOutputTakesOneInputAndNoTerminal) {
    testing::TempDir dir;
    testing::writeBmpFile(dir.file("a.bmp"), testing::makeNoisyRaster(9, 4));
    ASSERT_EQ(runTool(dir, "compress -q a.bmp").status, 0);
    for (const char* arguments : {"compress -c a.bmp a.bmp", "compress -o - a.bmp a.kvz",
                                  "restore - a.kvz", "compress -c -o b.kvz a.bmp"}) {
        SCOPED_TRACE(arguments);
        const Outcome refused = runTool(dir, arguments);
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
    }

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    const std::vector<uint8_t> kvz = testing::readBytes(dir.file("a.kvz"));
    const std::vector<uint8_t> bmp = testing::readBytes(dir.file("a.bmp"));
    const std::string data = "compressed data";
    const std::string bitmap = "a bitmap";
    const std::pair<std::vector<std::string>, const std::string*> cases[] = {
        {{"compress", "-c", "a.bmp"}, &data},
        {{"compress", "-"}, &data},
        {{"restore", "-o", "-", "a.kvz"}, &bitmap},
        {{"restore", "-"}, &bitmap},
    };
    for (const auto& [arguments, what] : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const Piped refused =
            runPiped(dir, arguments, arguments[0] == "restore" ? kvz : bmp, terminal);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "talvex: refusing to write " + *what +
                                   " to a terminal; use -o FILE or redirect\n");
    }
    // Nor is standard input read from a terminal: refused at once, as gzip does, not waited on.
    const std::pair<std::vector<std::string>, const std::string*> readers[] = {
        {{"test", "-"}, &data},
        {{"info", "-"}, &data},
        {{"restore", "-o", "b.bmp", "-"}, &data},
        {{"compress", "-o", "b.kvz", "-"}, &bitmap},
        {{"compare", "a.bmp", "-"}, &bitmap},
    };
    for (const auto& [arguments, what] : readers) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const Piped refused = runPiped(dir, arguments, {}, -1, terminal);
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.err, "talvex: refusing to read " + *what +
                                   " from a terminal; name a FILE or redirect\n");
    }
    close(terminal);
    close(master);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "a.kvz"}));
}

// A write to standard output that fails fails the command and says why, whatever was written
// there: a help text, a report, test's lines, info's fields or compressed data.
TEST(Tool, WriteErrorOnStandardOutputFails) {
    testing::TempDir dir;
    testing::writeBmpFile(dir.file("a.bmp"), testing::makeNoisyRaster(9, 4));
    ASSERT_EQ(runTool(dir, "compress -q a.bmp").status, 0);
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const std::vector<std::string> cases[] = {
        {"--help"},
        {"--version"},
        {"info", "a.kvz"},
        {"test", "a.kvz"},
        {"compare", "a.bmp", "a.bmp"},
        {"compress", "-f", "-o", "b.kvz", "a.bmp"},
        {"restore", "-o", "b.bmp", "a.kvz"},
        {"compress", "-c", "a.bmp"},
        {"restore", "--stdout", "a.kvz"},
    };
    for (const std::vector<std::string>& arguments : cases) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        const Piped run = runPiped(dir, arguments, {}, full);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find("talvex: write error on standard output: No space left on device\n"),
                  std::string::npos)
            << run.err;
    }
    close(full);
}

#else

// Under Wine: talvex-cli.exe started as a process, its two streams redirected to files.
struct Outcome {
    DWORD status;
    std::string out;
    std::string err;
};

// The tool's path as Windows names it: a Unix path of the build is on drive Z: under Wine.
std::string toolPath() {
    std::string path = TALVEX_TOOL_PATH;
    if (!path.empty() && path[0] == '/') {
        path = "Z:" + path;
    }
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
    return path;
}

// The tool run on `arguments` as written on a command line; `throughCmd`: by cmd.exe, from
// inside `dir`, as a user types it in a Command Prompt.
Outcome runTool(const testing::TempDir& dir, const std::string& arguments,
                bool throughCmd = false) {
    const std::string outPath = dir.file("stdout.txt");
    const std::string errPath = dir.file("stderr.txt");
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const auto create = [&](const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    HANDLE out = create(outPath);
    HANDLE err = create(errPath);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    const std::string program = toolPath();
    std::string command =
        throughCmd ? "cmd.exe /c " + program + " " + arguments : "\"" + program + "\" " + arguments;
    const std::string folder = dir.file("");
    PROCESS_INFORMATION process{};
    Outcome run{~DWORD{0}, "", ""};
    if (CreateProcessA(throughCmd ? nullptr : program.c_str(), command.data(), nullptr, nullptr,
                       TRUE, 0, nullptr, throughCmd ? folder.c_str() : nullptr, &startup,
                       &process)) {
        WaitForSingleObject(process.hProcess, INFINITE);
        GetExitCodeProcess(process.hProcess, &run.status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    } else {
        ADD_FAILURE() << "cannot start " << program;
    }
    CloseHandle(out);
    CloseHandle(err);
    const auto o = testing::readBytes(outPath);
    const auto e = testing::readBytes(errPath);
    run.out.assign(o.begin(), o.end());
    run.err.assign(e.begin(), e.end());
    return run;
}

// The Windows tool calls itself talvex-cli, the name it was started with, in its help and its
// messages; redirected, its text keeps the bytes of the ANSI code page ("\xE9" stays one byte)
// and its lines end in CR LF, as text written by any Windows program.
TEST(Tool, WindowsNameAndRedirectedText) {
    testing::TempDir dir;
    const Outcome help = runTool(dir, "--help");
    EXPECT_EQ(help.status, 0u);
    EXPECT_EQ(help.out.rfind("Usage: talvex-cli COMMAND [OPTIONS] FILE...\r\n", 0), 0u);

    const Outcome usage = runTool(dir, "compress");
    EXPECT_EQ(usage.status, 2u);
    EXPECT_EQ(usage.err,
              "talvex-cli: compress: no input file given\r\ntry 'talvex-cli --help'\r\n");

    const std::string missing = dir.file("caf\xE9.kvz");
    const Outcome unread = runTool(dir, "info \"" + missing + "\"");
    EXPECT_EQ(unread.status, 1u);
    EXPECT_EQ(unread.err, "talvex-cli: " + missing + ": No such file or directory\r\n");
}

// cmd.exe hands "*.bmp" to the program as typed: talvex-cli expands it, as Windows programs do,
// into the names the folder lists in the ANSI code page that files are opened in ("café.bmp"),
// says which matching name that code page cannot spell, and leaves a quoted pattern, or one
// that matches nothing, as it is.
TEST(Tool, WindowsWildcardsThroughCmd) {
    namespace fs = std::filesystem;
    testing::TempDir dir;
    const fs::path folder(dir.file(""));
    if (!cli::testing::holdsNonAsciiNames(folder)) {
        GTEST_SKIP() << "names outside ASCII cannot be made here (a host in the C locale)";
    }
    const Raster picture = testing::makeNoisyRaster(9, 4);
    for (const wchar_t* name : {L"a.bmp", L"B.BMP", L"caf\u00e9.bmp", L"\u65e5\u672c.bmp"}) {
        testing::writeBmpFile(dir.file("made.bmp"), picture);
        fs::rename(folder / L"made.bmp", folder / name);
    }
    testing::writeBytes(dir.file("notes.txt"), {'n', 'o'});

    const Outcome compressed = runTool(dir, "compress -q *.bmp", true);
    EXPECT_EQ(compressed.status, 1u);
    EXPECT_EQ(compressed.err, "talvex-cli: ??.bmp: the name has characters outside the ANSI code "
                              "page (" +
                                  std::to_string(GetACP()) +
                                  "); rename the file to work on it\r\n");
    for (const wchar_t* name : {L"a.kvz", L"B.KVZ", L"caf\u00e9.kvz"}) {
        EXPECT_TRUE(fs::exists(folder / name)) << fs::path(name).string();
    }
    EXPECT_FALSE(fs::exists(folder / L"\u65e5\u672c.kvz"));

    const Outcome tested = runTool(dir, "test c*.kvz ?.KVZ", true);
    EXPECT_EQ(tested.status, 0u) << tested.err;
    EXPECT_EQ(tested.out, "caf\xE9.kvz: OK\r\nB.KVZ: OK\r\na.kvz: OK\r\n");

    const Outcome quoted = runTool(dir, "test -q \"*.kvz\" none*.kvz", true);
    EXPECT_EQ(quoted.status, 1u);
    EXPECT_EQ(quoted.err.find("talvex-cli: *.kvz: "), 0u) << quoted.err;
    EXPECT_NE(quoted.err.find("\r\ntalvex-cli: none*.kvz: "), std::string::npos) << quoted.err;
}

#endif

} // namespace
} // namespace talvex

// The built `talvex` tool run as a process on a temporary folder: exit statuses, the streams
// its texts go to, and the files it leaves. (Under Wine the same behaviour is covered in
// process by commands_test.)
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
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

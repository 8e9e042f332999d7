// The built `talvex` tool run as a process on a temporary folder: exit statuses, the streams
// its texts go to, and the files it leaves. (Under Wine the same behaviour is covered in
// process by commands_test.)
#include "tests/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

#ifndef _WIN32
#include <sys/wait.h>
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

#endif

} // namespace
} // namespace talvex

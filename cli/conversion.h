// One input of compress, restore or test, handled whole: where its output goes, the conversion
// itself (file to file, or in memory for standard input and output, pipes and devices), what
// follows one that succeeded (the input's times, --rm), and the text it prints.
#pragma once

#include "arguments.h"

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace talvex::cli {

// A failure as every command tells it: "talvex: PATH: TEXT".
void printFailure(std::ostream& err, const std::string& path, std::string_view text);

// One input's conversion or test: what it prints to each stream and whether it failed. Each
// file's text is gathered apart, so that files handled at the same time never interleave their
// lines.
struct FileOutcome {
    std::string out;
    std::string err;
    bool failed = false;
    int64_t bytesIn = 0;  // when done: the input's size
    int64_t bytesOut = 0; // and the output's
};

// The threads of one file's operation: as many as asked (0: the engine decides), for `sharers`
// operations that run at the same time.
struct FileThreads {
    int threads = 0;
    int sharers = 1;
};

// Where one input's result goes: standard output, --output, or the name proposed from the
// input's.
std::string outputFor(const Arguments& arguments, const std::string& input);

// `talvex compress` or `talvex restore` of one input, each file's operation on `threads`
// threads (0: the engine's default). An input that is not a regular file, or whose output is
// standard output, is read whole and converted in memory.
FileOutcome convertOne(const Arguments& arguments, const std::string& input, FileThreads threads);

// `talvex test` on one file: read whole, decoded in memory with its check (the original file's
// hash included), nothing written.
FileOutcome testOne(const Arguments& arguments, const std::string& path, FileThreads threads);

// The whole of the .kvz file `input` ("-": standard input), read as far as its header allows.
// The reason it could not be read, or empty.
std::string readKvzWhole(const std::string& input, std::vector<uint8_t>& bytes);
// The same for a bitmap, read as far as its headers allow.
std::string readBitmapWhole(const std::string& input, std::vector<uint8_t>& bytes);
// Whether `input` is read whole rather than as a file: standard input, a pipe, a FIFO, a device.
bool readsWhole(const std::string& input);

} // namespace talvex::cli

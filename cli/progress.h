// What a batch shows while it runs and when it ends: a progress line on a terminal, rewritten in
// place, and one summary line.
#pragma once

#include "arguments.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <stop_token>
#include <string>
#include <thread>

namespace talvex::cli {

// A byte count as people read it: "512 B", "4.57 kB", "612.0 MB", "1.80 GB" (powers of 1000, three
// or four significant digits).
std::string formatBytes(int64_t bytes);

// The line that shows how far a batch has got, on the terminal it is given, rewritten at most ten
// times a second and never longer than the terminal is wide:
//     [12/300] 410.3 MB done, 41 s  photos/img_0012.bmp
// the number of the file started last and the batch's count, the bytes of the inputs finished,
// the time since the start and the file started last. A batch of one file shows "[1/1] 3 s
// NAME", and only once it has taken a second. Shown nowhere when `show` is false; everything
// else the batch prints goes through above(), so that lines never mix.
class ProgressLine {
public:
    ProgressLine(std::ostream& err, bool show, int columns, size_t files);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;
    // Stops the updates and erases the line.
    ~ProgressLine();

    // File `index` (from 0) of the batch, at `path`, has started.
    void started(size_t index, const std::string& path);
    // A file has finished; `inputBytes` is its input's size.
    void finished(int64_t inputBytes);
    // Runs `write` with the line erased; the line comes back at the next update.
    void above(const std::function<void()>& write);

private:
    using Clock = std::chrono::steady_clock;
    void update(std::stop_token stop);
    std::string text(Clock::time_point now) const;
    void draw(const std::string& line);
    void erase();

    std::ostream& err_;
    const size_t columns_;
    const size_t files_;
    const Clock::time_point start_ = Clock::now();
    std::mutex mutex_;
    std::condition_variable_any tick_;
    size_t started_ = 0; // files started so far
    std::string current_;
    int64_t bytesDone_ = 0;
    std::string shown_; // the line on the terminal, empty when none is
    std::jthread updater_;
};

// What a batch did, for its summary line.
struct BatchTotals {
    size_t files = 0;
    size_t done = 0;
    size_t failed = 0;
    int64_t bytesIn = 0;  // of the inputs that were done
    int64_t bytesOut = 0; // of the outputs written
};
// The summary line of a batch, without its line end:
//     talvex: 300 files, 298 done, 2 failed; 1.80 GB in, 612.0 MB out (ratio 2.94) in 41.2 s
// for `test`: "talvex: 3 files, 2 sound, 1 failed; 1.20 MB read in 0.3 s". The ratio is the
// bitmaps' bytes over the compressed files' (compressed files are the outputs of compress and
// the inputs of restore), left out when nothing was written.
std::string summaryLine(Command command, const BatchTotals& totals, double seconds);

} // namespace talvex::cli

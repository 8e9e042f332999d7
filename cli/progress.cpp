// The progress line and the summary of a batch.
#include "progress.h"

#include <cstdio>

namespace talvex::cli {

namespace {

using namespace std::chrono_literals;

constexpr auto UpdateEvery = 100ms;
constexpr auto SingleFileDelay = 1s;

// Characters on the screen: UTF-8 continuation bytes take no column of their own.
size_t columnsOf(std::string_view text) {
    // Counts a byte unless its top two bits are 10, so an "é" of two bytes adds one column. Wide
    // characters count as one too.
    size_t columns = 0;
    for (const char c : text) {
        columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return columns;
}

// `path` in at most `room` columns: its end, after "...", when it is longer.
std::string fitted(const std::string& path, size_t room) {
    if (columnsOf(path) <= room) {
        return path;
    }
    // No column would be left for the path beside the three dots, and `room - 3` below would wrap
    // around for a smaller room.
    if (room <= 3) {
        return std::string(room, '.');
    }
    size_t start = path.size();
    // Walks back from the end and counts at the first byte of each character, after its
    // continuation bytes, so the cut never splits a UTF-8 character. With room 10,
    // "photos/img_0012.bmp" keeps seven columns and becomes "...012.bmp".
    for (size_t kept = 0; start > 0 && kept < room - 3;) {
        --start;
        kept += (static_cast<unsigned char>(path[start]) & 0xC0) != 0x80 ? 1 : 0;
    }
    return "..." + path.substr(start);
}

} // namespace

std::string formatBytes(int64_t bytes) {
    if (bytes < 1000) {
        return std::to_string(bytes) + " B";
    }
    // The largest int64_t is about 9.2 EB, so the last unit is enough.
    static constexpr const char* Units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1000.0;
    size_t unit = 0;
    // Rounded as printed, so that 999.96 kB reads "1.00 MB", not "1000.0 kB".
    while (value >= 999.95 && unit + 1 < std::size(Units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    // From 9.995 on, two decimals would print "10.00"; one decimal gives "10.0" and keeps three
    // digits.
    std::snprintf(text, sizeof text, value < 9.995 ? "%.2f %s" : "%.1f %s", value, Units[unit]);
    return text;
}

// A width of zero or less, or a very narrow one, counts as 20 columns, which also keeps `columns_
// - 1` in text() from wrapping.
ProgressLine::ProgressLine(std::ostream& err, bool show, int columns, size_t files)
    : err_(err), columns_(static_cast<size_t>(std::max(columns, 20))), files_(files) {
    if (show) {
        // Without this thread `shown_` stays empty, so erase() writes nothing and above() just
        // runs its callback.
        updater_ = std::jthread([this](std::stop_token stop) { update(stop); });
    }
}

ProgressLine::~ProgressLine() {
    if (updater_.joinable()) {
        // The request ends the wait in update() at once. The join comes before the lock because
        // the updater needs the mutex to leave its wait: joining with it held would deadlock.
        updater_.request_stop();
        updater_.join();
    }
    const std::lock_guard lock(mutex_);
    erase();
}

void ProgressLine::started(size_t index, const std::string& path) {
    const std::lock_guard lock(mutex_);
    // Calls may come out of order when files run at the same time: index 3 after index 4 leaves
    // the count at 5 and the later file's path in place.
    if (index + 1 >= started_) {
        started_ = index + 1;
        current_ = path;
    }
}

void ProgressLine::finished(int64_t inputBytes) {
    const std::lock_guard lock(mutex_);
    bytesDone_ += std::max<int64_t>(inputBytes, 0);
}

void ProgressLine::above(const std::function<void()>& write) {
    // Held while `write` runs, so the updater cannot draw between its lines. `write` must not call
    // started(), finished() or above(): the mutex is not recursive.
    const std::lock_guard lock(mutex_);
    erase();
    write();
}

void ProgressLine::update(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The predicate is always false, so the wait returns false on a timeout and on a stop alike,
    // hence the separate stop check. The mutex is released during the wait and held for the rest
    // of each round.
    while (!tick_.wait_for(lock, stop, UpdateEvery, [] { return false; }) &&
           !stop.stop_requested()) {
        const Clock::time_point now = Clock::now();
        if (started_ == 0 || (files_ == 1 && now - start_ < SingleFileDelay)) {
            continue;
        }
        const std::string line = text(now);
        // An unchanged line is not written again. After above() `shown_` is empty, so the line is
        // drawn anew.
        if (line != shown_) {
            draw(line);
        }
    }
}

std::string ProgressLine::text(Clock::time_point now) const {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - start_).count();
    std::string head = "[" + std::to_string(started_) + "/" + std::to_string(files_) + "] ";
    if (files_ > 1) {
        head += formatBytes(bytesDone_) + " done, ";
    }
    head += std::to_string(seconds) + " s  ";
    // One column is left free: a line that fills the last column wraps on some terminals.
    const size_t room = columns_ - 1;
    // The head is plain ASCII, so cutting it by bytes cuts it by columns. Past this point at least
    // one column is left for the path.
    if (columnsOf(head) >= room) {
        return head.substr(0, room);
    }
    return head + fitted(current_, room - columnsOf(head));
}

void ProgressLine::draw(const std::string& line) {
    const size_t width = columnsOf(line);
    const size_t before = columnsOf(shown_);
    err_ << '\r' << line;
    // A shorter line leaves the old one's tail on the screen. Going from 40 columns to 35 writes
    // five spaces, then the line again so that the cursor ends right behind it.
    if (before > width) {
        err_ << std::string(before - width, ' ') << '\r' << line;
    }
    err_ << std::flush;
    shown_ = line;
}

// Like draw(), called with `mutex_` held, since both change `shown_`.
void ProgressLine::erase() {
    if (!shown_.empty()) {
        err_ << '\r' << std::string(columnsOf(shown_), ' ') << '\r' << std::flush;
        shown_.clear();
    }
}

std::string summaryLine(Command command, const BatchTotals& totals, double seconds) {
    const bool testing = command == Command::Test;
    std::string line = std::string(ProgramName) + ": " + std::to_string(totals.files) + " files, " +
                       std::to_string(totals.done) + (testing ? " sound, " : " done, ") +
                       std::to_string(totals.failed) + " failed; " + formatBytes(totals.bytesIn);
    if (testing) {
        line += " read";
    } else {
        line += " in, " + formatBytes(totals.bytesOut) + " out";
        const int64_t bitmaps = command == Command::Compress ? totals.bytesIn : totals.bytesOut;
        const int64_t compressed = command == Command::Compress ? totals.bytesOut : totals.bytesIn;
        // Keeps the division from a zero divisor and drops a meaningless ratio of 0. A restore of
        // 100 bytes into 250 shows 2.50, as the compress the other way would.
        if (compressed > 0 && bitmaps > 0) {
            char ratio[32];
            std::snprintf(ratio, sizeof ratio, " (ratio %.2f)",
                          static_cast<double>(bitmaps) / static_cast<double>(compressed));
            line += ratio;
        }
    }
    char time[32];
    std::snprintf(time, sizeof time, " in %.1f s", seconds);
    return line + time;
}

} // namespace talvex::cli

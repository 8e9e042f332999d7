// Running the independent steps of one operation (reading a picture's parts, deriving bands of
// rows, coding records) on a few threads. Internal to engine/.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace talvex {

// Threads kept for the passes of one operation, so that a pass after the first does not wait
// for threads to start: a thread that has just been created can take milliseconds to run, while
// one that waits for the next pass picks it up at once. Between passes the helpers spin for a
// short while, then sleep. Nothing outlives the pool or is shared between pools.
class TaskPool {
public:
    // Up to `threads` threads, of which the caller's is one. Should a helper not start, the
    // threads that did (at least the caller's) run every pass, so results do not depend on it.
    explicit TaskPool(int threads);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool();

    // Runs every task once, handing them out in order, and returns when all have run. A task's
    // false result, or a std::bad_alloc thrown by it, makes the whole result false. Only the
    // thread that made the pool calls this, one pass at a time.
    bool run(std::span<const std::function<bool()>> tasks);

    // The threads a pass can use, the caller's included.
    int threads() const { return static_cast<int>(helpers_.size()) + 1; }

private:
    void help();
    void work(std::span<const std::function<bool()>> tasks);

    std::mutex mutex_;
    std::condition_variable changed_;
    // The pass being run: its tasks, the next one to hand out, and whether all went well.
    std::span<const std::function<bool()>> tasks_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> allDone_{true};
    // Bumped for every pass and on shutdown; helpers spin on it before they sleep.
    std::atomic<uint64_t> pass_{0};
    // Helpers inside the current pass. The pass ends when none is left and no task remains.
    std::atomic<int> inside_{0};
    bool open_ = false;
    bool stopping_ = false;
    std::vector<std::jthread> helpers_;
};

// Runs every task once on a pool of up to `threads` threads made for this call alone.
bool runTasks(std::span<const std::function<bool()>> tasks, int threads);

// Threads for the passes of an operation that divide into any number of parts (bands of rows,
// shares of the pixels): `requested` when it is above 0, else the machine's cores, at most 8.
int splitThreads(int requested);

} // namespace talvex

// Running the independent steps of one job on a few threads: a pool that hands out a pass of
// tasks, the one rule for how many threads a job gets, and a board of states that tasks wait on.
// Knows nothing of what the tasks do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace talvex {

// The machine's cores (1 when it cannot tell).
int machineCores();

// The most threads a job gets when it is not told how many.
inline constexpr int MaxDefaultThreads = 8;

// The fewest pixels of a picture worth a thread of their own when the threads are not told: a
// thread that starts, faults in its stack and takes part in every pass costs more than it saves
// on a smaller share.
inline constexpr int64_t PixelsPerDefaultThread = int64_t{1} << 17;

// How many threads a pool runs on: `requested` when it is above 0; otherwise the machine's cores
// shared out among `sharers` pools running side by side, at least 1 and at most MaxDefaultThreads
// for each of the `jobs` jobs that share the pool's passes, and, for a picture of `pixels` pixels
// (0 when not known), at most one per PixelsPerDefaultThread of them for each job.
int threadCount(int requested, int sharers = 1, int jobs = 1, int64_t pixels = 0);

// Threads for the passes of one job. The helpers are lent by a crew of threads kept for the
// process: starting a thread costs far more than a pass on some systems (under Wine about a
// millisecond each, to start and again to join), and a pass after the first must not wait for
// threads to start either, while a thread that waits for work picks it up at once. Between
// passes the helpers spin for a short while, then sleep. A helper serves one pool at a time and
// goes back to the crew when the pool ends; no state of a pool outlives it. A child made by
// fork() starts a crew of its own for the pools it makes (a pool that exists across the fork
// is of no use in the child, which has none of its helpers).
class TaskPool {
public:
    // Up to `threads` threads, of which the caller's is one. Should a helper not start, the
    // threads that did (at least the caller's) run every pass, so results do not depend on it.
    explicit TaskPool(int threads);
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;
    ~TaskPool();

    // Runs every task once, handing them out in order, and returns when all have run. A task's
    // false result, or a std::bad_alloc thrown by it, makes the whole result false (the other
    // tasks still run). Any other exception is rethrown here, the first one thrown if several
    // were, once every task has run and every helper has left the pass, so that what the tasks
    // use may go as it unwinds; the other tasks still run, so a task that others wait on must
    // tell them it failed, as when it returns false, whatever it throws. The pool remains usable.
    // Only the thread that made the pool calls this, one pass at a time.
    bool run(std::span<const std::function<bool()>> tasks);

    // The threads a pass can use, the caller's included.
    int threads() const { return helpers_ + 1; }

private:
    void help();
    void work(std::span<const std::function<bool()>> tasks);

    std::mutex mutex_;
    std::condition_variable changed_;
    // The pass being run: its tasks, the next one to hand out, and whether all went well.
    std::span<const std::function<bool()>> tasks_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> allDone_{true};
    // The first exception a task of the pass threw (other than std::bad_alloc): set by the
    // thread whose exchange of thrown_ came first, read by run() after the pass.
    std::atomic<bool> thrown_{false};
    std::exception_ptr error_;
    // Bumped for every pass and on shutdown; helpers spin on it before they sleep.
    std::atomic<uint64_t> pass_{0};
    // Helpers inside the current pass. The pass ends when none is left and no task remains.
    std::atomic<int> inside_{0};
    bool open_ = false;
    bool stopping_ = false;
    // Helpers lent to this pool, and those of them not yet handed back (kept by the crew).
    int helpers_ = 0;
    int lent_ = 0;
};

// Runs every task once on a pool of up to `threads` threads made for this call alone, as
// TaskPool::run does (exceptions included).
bool runTasks(std::span<const std::function<bool()>> tasks, int threads);

// A row of small states that tasks set and other tasks wait on, such as how far each part of a
// shared piece of work has got. A wait spins for a short while, then sleeps until the state is
// changed, so a waiter never holds a core for long.
class StateBoard {
public:
    explicit StateBoard(size_t count);

    size_t size() const { return count_; }
    uint8_t load(size_t slot) const;
    // Sets `slot` from `expected` to `desired`; false, changing nothing, when it was not
    // `expected`.
    bool claim(size_t slot, uint8_t expected, uint8_t desired);
    // Sets `slot` and wakes every task waiting on it.
    void store(size_t slot, uint8_t state);
    // Returns the slot's state once it is no longer `state`.
    uint8_t waitWhile(size_t slot, uint8_t state);

private:
    size_t count_;
    std::unique_ptr<std::atomic<uint8_t>[]> states_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<int> sleepers_{0};
};

} // namespace talvex

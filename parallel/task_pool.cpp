// The task pool: a shared counter hands out a pass's tasks in order to the caller's thread and
// the pool's helpers, threads lent by a crew kept for the process. No state of a pool outlives it
// or is shared between pools: a lent thread only runs the pool's help() until the pool ends.
#include "parallel/parallel.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#define TALVEX_HAVE_FORK 1
#endif

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvex {

namespace {

// How long a helper, or the caller waiting for the last helpers of a pass, spins before it
// sleeps: long enough to bridge the gap between two passes of an operation, short enough not
// to hold a core for long while a pass runs on fewer threads than the pool has.
constexpr auto SpinTime = std::chrono::milliseconds(2);

// Spins a few dozen cycles while another thread gets on.
inline void relax() {
    for (int i = 0; i < 32; ++i) {
#if defined(__SSE2__)
        _mm_pause();
#else
        std::this_thread::yield();
#endif
    }
}

// Spins until `done` holds or SpinTime has passed; true when it holds.
template <typename Done> bool spinUntil(Done done) {
    const auto until = std::chrono::steady_clock::now() + SpinTime;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
        relax();
    }
    return true;
}

class Crew;
Crew& crew();

// Threads kept for the process, lent to pools one loan at a time. A loan runs one pool's help()
// on a thread of its own until that pool stops; the thread then comes back to wait for the
// next. The crew is never destroyed: its idle threads may still be waiting when the process ends.
//
// A child made by fork() has none of the parent's threads, only a copy of the crew's state: its
// count of idle threads, loans waiting for them, and condition variables that record waiters who
// do not exist there. The fork handlers take the crew's lock across the fork, so that the copy is
// taken between two changes, and in the child forget the threads and loans and start the
// condition variables afresh; the child's first pools then start threads of their own.
class Crew {
public:
    Crew() {
#if defined(TALVEX_HAVE_FORK)
        // Called on first use, which is before any fork that could copy a crew with threads.
        pthread_atfork([] { crew().beforeFork(); }, [] { crew().afterForkInParent(); },
                       [] { crew().afterForkInChild(); });
#endif
    }
    // Lends up to `count` threads that each run `work` once, starting one where too few are idle;
    // returns how many were lent. `outstanding` is raised by that many and lowered as each loan
    // ends; awaitReturn waits for it to reach 0.
    int lend(int count, const std::function<void()>& work, int& outstanding) {
        int lent = 0;
        const std::lock_guard lock(mutex_);
        for (; lent < count; ++lent) {
            try {
                if (loans_.size() >= static_cast<size_t>(idle_)) {
                    std::thread([this] { serve(); }).detach();
                    ++idle_; // idle from the start, so that the next loan does not start one too
                }
                loans_.push_back({work, &outstanding});
            } catch (const std::system_error&) {
                break; // fewer helpers: the passes are shared out among those lent
            } catch (const std::bad_alloc&) {
                break;
            }
            ++outstanding;
        }
        if (lent > 0) {
            wanted_.notify_all();
        }
        return lent;
    }

    void awaitReturn(const int& outstanding) {
        std::unique_lock lock(mutex_);
        returned_.wait(lock, [&] { return outstanding == 0; });
    }

#if defined(TALVEX_HAVE_FORK)
    void beforeFork() {
        mutex_.lock();
    }
    void afterForkInParent() {
        mutex_.unlock();
    }
    void afterForkInChild() {
        // Every loan was for a pool of a thread the child does not have either.
        loans_.clear();
        idle_ = 0;
        // The copied condition variables count the parent's sleeping threads as their waiters:
        // a notify or a destructor could wait for them forever. New ones take their place, the
        // old ones are never destroyed (which frees nothing).
        new (&wanted_) std::condition_variable;
        new (&returned_) std::condition_variable;
        mutex_.unlock(); // taken by this thread before the fork
    }
#endif

private:
    struct Loan {
        std::function<void()> work;
        int* outstanding;
    };

    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wanted_.wait(lock, [&] { return !loans_.empty(); });
            Loan loan = std::move(loans_.front());
            loans_.pop_front();
            --idle_;
            lock.unlock();
            loan.work();
            loan.work = nullptr;
            lock.lock();
            ++idle_;
            // Under the crew's lock, which outlives every pool: once the owner sees 0 it may end
            // the pool, and nothing of the pool is touched after this.
            --*loan.outstanding;
            returned_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wanted_;
    std::condition_variable returned_;
    std::deque<Loan> loans_;
    // Threads waiting for a loan, or started for one and not yet there.
    int idle_ = 0;
};

Crew& crew() {
    // Constructed on first use and never destroyed (see Crew).
    union Kept {
        Kept() : crew() {}
        ~Kept() {}
        Crew crew;
    };
    static Kept kept;
    return kept.crew;
}

} // namespace

int machineCores() {
    const unsigned cores = std::thread::hardware_concurrency(); // 0 when it cannot tell
    return std::max(1, static_cast<int>(cores));
}

int threadCount(int requested, int sharers, int jobs, int64_t pixels) {
    if (requested > 0) {
        return requested;
    }
    const int64_t perJob =
        pixels > 0 ? std::clamp<int64_t>(pixels / PixelsPerDefaultThread, 1, MaxDefaultThreads)
                   : MaxDefaultThreads;
    return std::clamp(machineCores() / std::max(sharers, 1), 1,
                      static_cast<int>(perJob) * std::max(jobs, 1));
}

TaskPool::TaskPool(int threads) {
    const int count = std::max(threads, 1) - 1;
    if (count > 0) {
        helpers_ = crew().lend(
            count, [this] { help(); }, lent_);
    }
}

TaskPool::~TaskPool() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        pass_.fetch_add(1);
    }
    changed_.notify_all();
    crew().awaitReturn(lent_);
}

void TaskPool::work(std::span<const std::function<bool()>> tasks) {
    for (size_t t = next_.fetch_add(1); t < tasks.size(); t = next_.fetch_add(1)) {
        bool done = false;
        try {
            done = tasks[t]();
        } catch (const std::bad_alloc&) {
            done = false;
        } catch (...) {
            // Kept for run() to rethrow once the pass has ended; only the first is kept, and
            // without a lock, so that nothing here can throw again.
            if (!thrown_.exchange(true)) {
                error_ = std::current_exception();
            }
        }
        if (!done) {
            allDone_.store(false);
        }
    }
}

void TaskPool::help() {
    uint64_t seen = 0;
    for (;;) {
        spinUntil([&] { return pass_.load() != seen; });
        std::span<const std::function<bool()>> tasks;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return pass_.load() != seen; });
            seen = pass_.load();
            if (stopping_) {
                return;
            }
            if (!open_) {
                continue; // that pass has ended already
            }
            inside_.fetch_add(1);
            tasks = tasks_;
        }
        work(tasks);
        {
            const std::lock_guard lock(mutex_);
            inside_.fetch_sub(1);
        }
        changed_.notify_all(); // the caller may be waiting for the last helper
    }
}

bool TaskPool::run(std::span<const std::function<bool()>> tasks) {
    {
        const std::lock_guard lock(mutex_);
        tasks_ = tasks;
        next_.store(0);
        allDone_.store(true);
        open_ = true;
        pass_.fetch_add(1);
    }
    changed_.notify_all();
    work(tasks);
    {
        // No helper joins from here on; those inside finish the tasks they took.
        const std::lock_guard lock(mutex_);
        open_ = false;
    }
    spinUntil([&] { return inside_.load() == 0; });
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return inside_.load() == 0; });
        tasks_ = {};
    }
    // Every helper has left the pass: the exception may unwind what the tasks used.
    if (thrown_.load()) {
        std::exception_ptr error = std::exchange(error_, nullptr);
        thrown_.store(false);
        std::rethrow_exception(std::move(error));
    }
    return allDone_.load();
}

bool runTasks(std::span<const std::function<bool()>> tasks, int threads) {
    TaskPool pool(
        static_cast<int>(std::min(tasks.size(), static_cast<size_t>(std::max(threads, 1)))));
    return pool.run(tasks);
}

StateBoard::StateBoard(size_t count)
    : count_(count), states_(std::make_unique<std::atomic<uint8_t>[]>(count)) {
    for (size_t i = 0; i < count; ++i) {
        states_[i].store(0);
    }
}

uint8_t StateBoard::load(size_t slot) const {
    return states_[slot].load();
}

bool StateBoard::claim(size_t slot, uint8_t expected, uint8_t desired) {
    return states_[slot].compare_exchange_strong(expected, desired);
}

void StateBoard::store(size_t slot, uint8_t state) {
    states_[slot].store(state);
    if (sleepers_.load() > 0) {
        // Taking the lock orders this store before a sleeper's check of the state.
        { const std::lock_guard lock(mutex_); }
        changed_.notify_all();
    }
}

uint8_t StateBoard::waitWhile(size_t slot, uint8_t state) {
    if (spinUntil([&] { return states_[slot].load() != state; })) {
        return states_[slot].load();
    }
    std::unique_lock lock(mutex_);
    sleepers_.fetch_add(1);
    changed_.wait(lock, [&] { return states_[slot].load() != state; });
    sleepers_.fetch_sub(1);
    return states_[slot].load();
}

} // namespace talvex

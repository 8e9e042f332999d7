// The task pool: every task of every pass runs once, a failing task fails only its own
// pass, an exception reaches the caller only once every helper has left the pass, helpers that
// have gone to sleep between passes still take part in the next one, pools side by side and one
// after another each get helpers of their own, and so do pools of a child made by fork(). The
// board of states: claims, and waits that end on another thread's store, asleep or not.
#include "parallel/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer ends a child forked from a process with threads as soon as the child starts a
// thread of its own, since nothing it knows of the parent's threads holds there. The fork test
// starts them on purpose, as the pool must work in such a child.
extern "C" const char* __tsan_default_options();
extern "C" const char* __tsan_default_options() {
    return "die_after_fork=0";
}
#endif

namespace talvex {
namespace {

std::vector<std::function<bool()>> countingTasks(std::vector<std::atomic<int>>& runs) {
    std::vector<std::function<bool()>> tasks;
    for (size_t t = 0; t < runs.size(); ++t) {
        tasks.emplace_back([&runs, t] {
            runs[t].fetch_add(1);
            return true;
        });
    }
    return tasks;
}

// `count` tasks that each wait for all of them to have started: they can only finish on `count`
// threads at once (each gives up after 10 s, failing the pass).
std::vector<std::function<bool()>> meetingTasks(std::atomic<int>& arrived, int count) {
    const auto meet = [&arrived, count] {
        arrived.fetch_add(1);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (arrived.load() < count) {
            if (std::chrono::steady_clock::now() > until) {
                return false;
            }
            std::this_thread::yield();
        }
        return true;
    };
    return std::vector<std::function<bool()>>(static_cast<size_t>(count), meet);
}

// Waits until `flag` is set, for at most 10 s; true when it was.
bool awaitFlag(const std::atomic<bool>& flag) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!flag.load()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

TEST(TaskPool, EveryPassRunsEachTaskOnce) {
    for (const int threads : {1, 2, 5}) {
        SCOPED_TRACE(threads);
        TaskPool pool(threads);
        EXPECT_GE(pool.threads(), 1);
        EXPECT_LE(pool.threads(), threads);
        for (int pass = 0; pass < 20; ++pass) {
            std::vector<std::atomic<int>> runs(static_cast<size_t>(pass * 7));
            EXPECT_TRUE(pool.run(countingTasks(runs)));
            for (const std::atomic<int>& r : runs) {
                EXPECT_EQ(r.load(), 1);
            }
        }
    }
}

TEST(TaskPool, FailureFailsOnlyItsPass) {
    TaskPool pool(3);
    std::atomic<int> ran{0};
    const std::vector<std::function<bool()>> failing{
        [&] { return ++ran > 0; }, [&] { return ++ran < 0; }, [&] { return ++ran > 0; }};
    EXPECT_FALSE(pool.run(failing));
    EXPECT_EQ(ran.load(), 3); // the tasks after a failure still run
    const std::vector<std::function<bool()>> throwing{[]() -> bool { throw std::bad_alloc(); },
                                                      [] { return true; }};
    EXPECT_FALSE(pool.run(throwing));
    std::vector<std::atomic<int>> runs(4);
    EXPECT_TRUE(pool.run(countingTasks(runs)));
    EXPECT_TRUE(pool.run({}));
    EXPECT_TRUE(runTasks(countingTasks(runs), 4));
    EXPECT_FALSE(runTasks(failing, 2));
}

// A pass whose tasks throw rethrows the first exception, of its own type, after every other task
// has run; std::bad_alloc alone still makes the pass false; the pool runs its next pass as usual.
TEST(TaskPool, FirstExceptionIsRethrownAfterTheOtherTasksRan) {
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        TaskPool pool(threads);
        std::atomic<int> ran{0};
        std::atomic<bool> firstThrown{false};
        const std::vector<std::function<bool()>> tasks{
            [&]() -> bool {
                firstThrown.store(true);
                throw std::logic_error("first");
            },
            [&] { return ++ran > 0; },
            [&]() -> bool { throw std::bad_alloc(); },
            [&]() -> bool {
                // Thrown later than the first, on whichever thread runs it.
                if (!awaitFlag(firstThrown)) {
                    return false;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                throw std::runtime_error("second");
            },
            [&] { return ++ran > 0; },
        };
        try {
            pool.run(tasks);
            ADD_FAILURE() << "run() returned";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), "first");
        }
        EXPECT_EQ(ran.load(), 2);
        EXPECT_THROW(runTasks(tasks, threads), std::logic_error);
        std::vector<std::atomic<int>> runs(6);
        EXPECT_TRUE(pool.run(countingTasks(runs)));
        EXPECT_FALSE(
            pool.run(std::vector<std::function<bool()>>{[]() -> bool { throw std::bad_alloc(); }}));
    }
}

// Three tasks that meet run on the pool's three threads; one throws at once, the caller's or a
// helper's, while the others still run a slow task. run() rethrows only after the slow tasks
// finished: until then they use the tasks and what the caller gave them.
TEST(TaskPool, ExceptionReachesTheCallerOnlyAfterEveryHelperLeft) {
    constexpr int Threads = 3;
    TaskPool pool(Threads);
    ASSERT_EQ(pool.threads(), Threads);
    const std::thread::id caller = std::this_thread::get_id();
    for (const bool callerThrows : {true, false}) {
        SCOPED_TRACE(callerThrows ? "the caller's thread throws" : "a helper throws");
        std::atomic<int> arrived{0};
        const std::function<bool()> meet = meetingTasks(arrived, Threads).front();
        std::atomic<bool> helperThrew{false};
        std::atomic<int> slowFinished{0};
        const std::function<bool()> task = [&]() -> bool {
            if (!meet()) {
                return false;
            }
            const bool onCaller = std::this_thread::get_id() == caller;
            if (callerThrows ? onCaller : !onCaller && !helperThrew.exchange(true)) {
                throw std::runtime_error("thrown");
            }
            if (onCaller) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            slowFinished.fetch_add(1);
            return true;
        };
        try {
            pool.run(std::vector<std::function<bool()>>(Threads, task));
            ADD_FAILURE() << "run() returned";
        } catch (const std::runtime_error&) {
            EXPECT_EQ(slowFinished.load(), callerThrows ? Threads - 1 : Threads - 2);
        }
    }
}

// Two tasks that each wait for the other can only finish on two threads at once: the pass
// proves that a helper took part, both right after the pool started and after its helpers had
// time to go to sleep.
TEST(TaskPool, HelpersTakePartAfterSleeping) {
    TaskPool pool(2);
    ASSERT_EQ(pool.threads(), 2);
    for (const auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(50)}) {
        std::this_thread::sleep_for(pause);
        std::atomic<int> arrived{0};
        EXPECT_TRUE(pool.run(meetingTasks(arrived, 2)));
    }
}

// Helpers are kept for the next pools: a pool made after others ended, and pools made inside
// the tasks of another one (as the command line runs its files), each have every thread they
// asked for at once, which the meeting of all their tasks proves.
TEST(TaskPool, PoolsSideBySideEachHaveTheirHelpers) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        constexpr int Jobs = 3;
        constexpr int Threads = 3;
        std::vector<std::function<bool()>> jobs(Jobs, [] {
            TaskPool pool(Threads);
            if (pool.threads() != Threads) {
                return false;
            }
            std::atomic<int> arrived{0};
            return pool.run(meetingTasks(arrived, Threads));
        });
        std::atomic<int> arrived{0};
        EXPECT_TRUE(runTasks(jobs, Jobs));
        TaskPool after(4);
        EXPECT_EQ(after.threads(), 4);
        EXPECT_TRUE(after.run(meetingTasks(arrived, 4)));
    }
}

#ifndef _WIN32
// A child made by fork() has none of the threads the parent's crew kept: a pool made there gets
// helpers of its own, which the meeting of its tasks proves, and so does the next one. The child
// is given 60 s before it counts as hung.
TEST(TaskPool, PoolInForkedChildRunsOnSeveralThreads) {
    constexpr int Threads = 4;
    {
        TaskPool pool(Threads);
        std::atomic<int> arrived{0};
        ASSERT_TRUE(pool.run(meetingTasks(arrived, Threads)));
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int status = 0;
        for (int round = 0; round < 2; ++round) {
            TaskPool pool(Threads);
            std::atomic<int> arrived{0};
            if (pool.threads() != Threads || !pool.run(meetingTasks(arrived, Threads))) {
                status = 1;
            }
        }
        _exit(status);
    }
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the child's pool did not finish its passes";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's crew is as it was.
    TaskPool pool(Threads);
    std::atomic<int> arrived{0};
    EXPECT_TRUE(pool.run(meetingTasks(arrived, Threads)));
}
#endif

// A request is taken as it is; otherwise the cores, shared among the pools side by side, give
// the count, within MaxDefaultThreads per job and one thread per PixelsPerDefaultThread of a
// picture per job.
TEST(ThreadCount, DefaultFollowsCoresJobsAndPictureSize) {
    struct Case {
        int requested;
        int sharers;
        int jobs;
        int64_t pixels;
        int cap; // the most threads the case may get, before the cores are shared out
    };
    constexpr int64_t Step = PixelsPerDefaultThread;
    const Case cases[] = {
        {3, 1, 1, 100, 3},               // a request stands, however small the picture
        {0, 1, 1, 0, MaxDefaultThreads}, // size not known
        {0, 1, 1, 1, 1},                 // a tiny picture
        {0, 1, 1, 768 * 512, 3},         // a 0.39 MP photograph
        {0, 1, 1, 2 * Step - 1, 1},
        {0, 1, 1, 2 * Step, 2},
        {0, 1, 1, int64_t{1} << 40, MaxDefaultThreads}, // large pictures keep the limit
        {0, 1, 4, 768 * 512, 12},                       // four jobs sharing the passes
        {0, 1, 4, int64_t{1} << 40, 4 * MaxDefaultThreads},
        {0, 2, 1, int64_t{1} << 40, MaxDefaultThreads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.requested << " " << c.sharers << " " << c.jobs << " " << c.pixels);
        const int expected =
            c.requested > 0 ? c.requested : std::clamp(machineCores() / c.sharers, 1, c.cap);
        EXPECT_EQ(threadCount(c.requested, c.sharers, c.jobs, c.pixels), expected);
    }
}

// A slot changes only from the state a claim expects, and of threads that race for one slot,
// one wins it.
TEST(StateBoard, ClaimChangesOnlyTheExpectedState) {
    StateBoard board(3);
    ASSERT_EQ(board.size(), 3u);
    EXPECT_TRUE(board.claim(1, 0, 5));
    EXPECT_FALSE(board.claim(1, 0, 6));
    EXPECT_EQ(board.load(1), 5);
    EXPECT_EQ(board.load(0), 0);
    EXPECT_EQ(board.load(2), 0);
    EXPECT_EQ(board.waitWhile(1, 0), 5); // not in the state waited on: no wait at all

    constexpr size_t Slots = 1000;
    constexpr int Racers = 4;
    StateBoard raced(Slots);
    std::vector<int> wins(Racers, 0);
    {
        std::vector<std::jthread> racers;
        for (int r = 0; r < Racers; ++r) {
            racers.emplace_back([&raced, &wins, r] {
                for (size_t slot = 0; slot < Slots; ++slot) {
                    wins[static_cast<size_t>(r)] +=
                        raced.claim(slot, 0, static_cast<uint8_t>(r + 1)) ? 1 : 0;
                }
            });
        }
    }
    int total = 0;
    for (int r = 0; r < Racers; ++r) {
        total += wins[static_cast<size_t>(r)];
    }
    EXPECT_EQ(total, static_cast<int>(Slots));
}

// A waiter that has spun out and gone to sleep wakes for a store to its slot, and only that: a
// store to another slot wakes it without ending its wait.
TEST(StateBoard, SleepingWaiterWakesForItsSlot) {
    StateBoard board(2);
    std::atomic<bool> returned{false};
    std::atomic<int> seen{-1};
    std::thread waiter([&] {
        seen.store(board.waitWhile(1, 0));
        returned.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // well past the spin
    board.store(0, 3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned.load());
    board.store(1, 7);
    waiter.join();
    EXPECT_EQ(seen.load(), 7);
}

// A producer fills many slots in order, pausing now and then so that the waiters go to sleep;
// each waiter walks every slot and, once the slot is set, finds both its state and what was
// written before it was set.
TEST(StateBoard, WaitersOnManySlotsSeeEveryStoreAndWhatCameBefore) {
    constexpr size_t Slots = 4096;
    constexpr int Waiters = 3;
    StateBoard board(Slots);
    std::vector<uint32_t> payload(Slots, 0);
    std::vector<size_t> wrong(Waiters, 0);
    {
        std::vector<std::jthread> waiters;
        for (int w = 0; w < Waiters; ++w) {
            waiters.emplace_back([&, w] {
                for (size_t slot = 0; slot < Slots; ++slot) {
                    const uint8_t state = board.waitWhile(slot, 0);
                    if (state != static_cast<uint8_t>(1 + slot % 200) ||
                        payload[slot] != slot * 7 + 1) {
                        ++wrong[static_cast<size_t>(w)];
                    }
                }
            });
        }
        for (size_t slot = 0; slot < Slots; ++slot) {
            if (slot % 1024 == 512) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            payload[slot] = static_cast<uint32_t>(slot * 7 + 1);
            board.store(slot, static_cast<uint8_t>(1 + slot % 200));
        }
    }
    EXPECT_EQ(wrong, std::vector<size_t>(Waiters, 0));
}

} // namespace
} // namespace talvex

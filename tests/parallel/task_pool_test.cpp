// The task pool: every task of every pass runs once, a failing task fails only its own
// pass, helpers that have gone to sleep between passes still take part in the next one, and
// pools side by side and one after another each get helpers of their own.
#include "parallel/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <new>
#include <thread>
#include <vector>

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

} // namespace
} // namespace talvex

// The engine's task runner: a shared counter hands out the tasks in order to std::jthreads that
// live for one call, so no state outlives an operation or is shared between operations.
#include "engine/task_runner.h"

#include "engine/engine.h"
#include "engine/kvz_layout.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace talvex {

int defaultThreads(int32_t depth) {
    const unsigned cores = std::thread::hardware_concurrency(); // 0 when it cannot tell
    const int records = kvz::recordCount(depth);
    return std::clamp(static_cast<int>(cores), 1, records);
}

int effectiveThreads(int requested, int32_t depth) {
    return requested > 0 ? requested : defaultThreads(depth);
}

int splitThreads(int requested) {
    if (requested > 0) {
        return requested;
    }
    const unsigned cores = std::thread::hardware_concurrency(); // 0 when it cannot tell
    return std::clamp(static_cast<int>(cores), 1, 8);
}

bool runTasks(std::span<const std::function<bool()>> tasks, int threads) {
    std::atomic<size_t> next{0};
    std::atomic<bool> allDone{true};
    auto work = [&] {
        for (size_t t = next.fetch_add(1); t < tasks.size(); t = next.fetch_add(1)) {
            bool done = false;
            try {
                done = tasks[t]();
            } catch (const std::bad_alloc&) {
                done = false;
            }
            if (!done) {
                allDone.store(false);
            }
        }
    };
    const size_t helpers =
        std::min(tasks.size(), static_cast<size_t>(std::max(threads, 1))) - (tasks.empty() ? 0 : 1);
    {
        std::vector<std::jthread> pool;
        try {
            pool.reserve(helpers);
            for (size_t i = 0; i < helpers; ++i) {
                pool.emplace_back(work);
            }
        } catch (const std::system_error&) {
            // fewer helpers: the tasks are shared out among those that started
        } catch (const std::bad_alloc&) {
        }
        work();
    } // the helpers are joined here
    return allDone.load();
}

} // namespace talvex

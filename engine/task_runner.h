// Running the independent steps of one operation (the coding of its records) on a few threads.
// Internal to engine/.
#pragma once

#include <functional>
#include <span>

namespace talvex {

// Runs every task once, taking them in order, on up to `threads` threads of which the caller's is
// one, and returns when all have run. A task's false result, or a std::bad_alloc thrown by it,
// makes the whole result false. Should a thread not start, the threads that did (at least the
// caller's) run the remaining tasks, so the result does not depend on it.
bool runTasks(std::span<const std::function<bool()>> tasks, int threads);

// Threads for the passes of an operation that divide into any number of parts (bands of rows,
// shares of the pixels): `requested` when it is above 0, else the machine's cores, at most 8.
int splitThreads(int requested);

} // namespace talvex

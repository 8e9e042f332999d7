// The largest single allocation made through operator new since the last reset, for tests that
// must show a hostile header is refused without a large allocation. Linking
// largest_allocation.cpp into a test program replaces its global operator new and delete.
#pragma once

#include <cstddef>

namespace talvex::testing {

void resetLargestAllocation();
size_t largestAllocation();

} // namespace talvex::testing

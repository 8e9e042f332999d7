// What a band of rows is doing, as the tasks of a compress or a restore tell each other on a
// StateBoard. Internal to engine/.
#pragma once

#include <cstdint>

namespace talvex {

enum BandState : uint8_t {
    Pending = 0, // not there yet: a compress's band that no task has taken, a restore's band
                 // whose residuals have not all arrived
    Taken = 1,   // a task is deriving it (compress)
    Ready = 2,   // there: its residuals are derived (compress) or decoded (restore)
    Failed = 3,  // it will never be there: whoever waits for it stops
};

} // namespace talvex

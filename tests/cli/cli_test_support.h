// Running the command line in process, as the command-line tests do.
#pragma once

#include "commands.h"

#include <sstream>
#include <string>
#include <vector>

namespace talvex::cli::testing {

// What one run printed on each stream, and its exit status.
struct Outcome {
    int status;
    std::string out;
    std::string err;
};

inline Outcome run(const std::vector<std::string>& words) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = runCli(words, out, err);
    return {status, out.str(), err.str()};
}

} // namespace talvex::cli::testing

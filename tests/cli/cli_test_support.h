// Running the command line in process, as the command-line tests do.
#pragma once

#include "commands.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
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

// Whether a file whose name is not ASCII can be made in `folder`. Under Wine such names reach the
// host through its character set, and a host in the C locale has none for them.
inline bool holdsNonAsciiNames(const std::filesystem::path& folder) {
    const std::filesystem::path probe = folder / L"\u00e9\u65e5.probe";
    {
        std::ofstream out(probe);
        if (!out) {
            return false;
        }
    }
    std::error_code error;
    std::filesystem::remove(probe, error);
    return true;
}

} // namespace talvex::cli::testing

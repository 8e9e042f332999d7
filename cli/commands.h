// The commands of the `talvex` tool, run in process: main() only hands over its arguments and
// the two streams, so tests drive the whole tool without starting a process.
#pragma once

#include "console.h" // Terminal

#include <iosfwd>
#include <span>
#include <string>

namespace talvex::cli {

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;

// `words` are the arguments after the program name. Reports go to `out`, every message about a
// failure to `err` as "talvex: PATH: TEXT". Returns the process's exit status.
int runCli(std::span<const std::string> words, std::ostream& out, std::ostream& err,
           const Terminal& errTerminal = {});

} // namespace talvex::cli

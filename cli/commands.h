// The commands of the `talvex` tool, run in process: main() only hands over its arguments and
// the two streams, so tests drive the whole tool without starting a process.
#pragma once

#include "arguments.h" // the exit statuses
#include "console.h"   // Terminal

#include <iosfwd>
#include <span>
#include <string>

namespace talvex::cli {

// `words` are the arguments after the program name. Reports go to `out`, every message about a
// failure to `err` as "talvex: PATH: TEXT". Returns the process's exit status.
int runCli(std::span<const std::string> words, std::ostream& out, std::ostream& err,
           const Terminal& errTerminal = {});

} // namespace talvex::cli

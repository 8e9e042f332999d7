// The files of compress, restore or test run as a batch: several at a time, each file's text
// printed whole in the order of the inputs, a progress line on a terminal, and a summary.
#pragma once

#include "arguments.h"
#include "console.h"

#include <iosfwd>

namespace talvex::cli {

// Compresses, restores or tests every input (every file of a folder, with --recursive), --jobs
// files at a time, the calling thread one of them; one failure does not stop the others. Each
// file's report and messages are printed as soon as it and every file before it are done, so the
// output reads in the order of the inputs. On a terminal (`errTerminal`) a progress line shows
// how far the batch has got; a batch of several files ends with a summary line. Returns the exit
// status.
int runBatch(const Arguments& arguments, std::ostream& out, std::ostream& err,
             const Terminal& errTerminal);

} // namespace talvex::cli

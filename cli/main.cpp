// The `talvex` command-line tool: hands its arguments to the commands and returns their status.
// Stopped by a signal (Ctrl+C, a hang-up, a termination request, Ctrl+\, SIGUSR1 and the like),
// it first removes the temporary file of any output being written, so that an interrupted
// command leaves nothing behind, and exits with 128 + the signal's number as shells report it;
// a closed pipe ends it quietly by SIGPIPE, as by default. Past the file size limit (ulimit -f)
// a write fails as "File too large" instead of ending it (removeTemporaryFilesWhenStopped). A
// write to standard output that fails (a full disk, a pipe closed while SIGPIPE is ignored) is
// said on standard error and fails the command. On Windows, the wildcards of the file names are
// expanded here (cmd.exe leaves them to the program); a name they match that the ANSI code page
// cannot spell is said and fails the command, the others are worked on.
#include "arguments.h"
#include "commands.h"
#include "common/files.h"
#include "console.h"
#include "conversion.h"
#include "wildcards.h"

#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

// The C runtime's own expansion stays off (MinGW-w64 reads this flag at start-up): this program
// expands the patterns itself, through the same folder listing as --recursive.
extern "C" {
int _dowildcard = 0;
}
#endif

int main(int argc, char** argv) {
    talvex::removeTemporaryFilesWhenStopped();
    talvex::cli::useProgramName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    talvex::cli::ConsoleBuffer outBuffer(talvex::StandardStream::Output);
    talvex::cli::ConsoleBuffer errBuffer(talvex::StandardStream::Error);
    std::ostream out(&outBuffer);
    std::ostream err(&errBuffer);
    bool unusable = false;
#ifdef _WIN32
    talvex::cli::ExpandedWords expanded = talvex::cli::expandWildcards(words, GetCommandLineA());
    words = std::move(expanded.words);
    for (const talvex::cli::Input& input : expanded.unusable) {
        talvex::cli::printFailure(err, input.path, input.problem);
        unusable = true;
    }
#endif
    int status = talvex::cli::runCli(words, out, err, talvex::cli::standardErrorTerminal());
    if (unusable && status == talvex::cli::ExitSuccess) {
        status = talvex::cli::ExitFailure;
    }
    out.flush();
    if (outBuffer.failed()) {
        err << talvex::cli::ProgramName << ": write error on standard output: " << outBuffer.error()
            << '\n';
        status = talvex::cli::ExitFailure;
    }
    err.flush();
    return status;
}

// The `talvex` command-line tool: hands its arguments to the commands and returns their status.
// Stopped by Ctrl+C, a hang-up or a termination request, it first removes the temporary file of
// any output being written, so that an interrupted command leaves nothing behind, and exits with
// 128 + the signal's number as shells report it. A write to standard output that fails (a full
// disk, a closed pipe) is said on standard error and fails the command.
#include "arguments.h"
#include "commands.h"
#include "common/files.h"
#include "console.h"

#include <ostream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

BOOL WINAPI onConsoleEvent(DWORD event) {
    int code = 128 + 15; // closing the console, logging off, shutting down: as a termination
    if (event == CTRL_C_EVENT) {
        code = 128 + 2;
    } else if (event == CTRL_BREAK_EVENT) {
        code = 128 + 21;
    }
    talvex::removeTemporaryFilesNow();
    _exit(code);
}

void removeTemporariesWhenStopped() {
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

#else

void onStopSignal(int signal) {
    talvex::removeTemporaryFilesNow();
    _exit(128 + signal);
}

void removeTemporariesWhenStopped() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A signal ignored from the start stays ignored: under nohup a hang-up must not stop us,
        // nor Ctrl+C a command started in the background by a shell without job control.
        struct sigaction previous {};
        if (sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) {
            continue;
        }
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigfillset(&action.sa_mask); // a second signal waits while the first one cleans up
        sigaction(signal, &action, nullptr);
    }
}

#endif

} // namespace

int main(int argc, char** argv) {
    removeTemporariesWhenStopped();
    talvex::cli::useProgramName(argc > 0 && argv[0] != nullptr ? argv[0] : "");
    const std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    talvex::cli::ConsoleBuffer outBuffer(talvex::StandardStream::Output);
    talvex::cli::ConsoleBuffer errBuffer(talvex::StandardStream::Error);
    std::ostream out(&outBuffer);
    std::ostream err(&errBuffer);
    int status = talvex::cli::runCli(words, out, err, talvex::cli::standardErrorTerminal());
    out.flush();
    if (outBuffer.failed()) {
        err << talvex::cli::ProgramName << ": write error on standard output: " << outBuffer.error()
            << '\n';
        status = talvex::cli::ExitFailure;
    }
    err.flush();
    return status;
}

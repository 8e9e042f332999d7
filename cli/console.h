// The tool's standard output and standard error: what is known of the terminal they go to, and
// the streams' buffers. Text goes out as it is given, except to a Windows console: there it is
// converted from the ANSI code page to UTF-16 and written as such, so that a console in its OEM
// code page shows the characters meant. Redirected to a file or a pipe, the bytes are left as
// they are. The first write error is kept, so that a command can say why its output was lost.
#pragma once

#include "common/files.h"

#include <streambuf>
#include <string>

namespace talvex::cli {

// What the commands know of the stream `err`: whether it is a terminal, where a batch shows its
// progress line, and how many columns wide; whether `out` goes to a terminal too, so that the
// line is erased before a report is printed as well as before a message; and whether standard
// input is one, which an input "-" is then not read from.
struct Terminal {
    bool isTerminal = false;
    int columns = 80;
    bool outToo = false;
    bool inputIsTerminal = false;
};
// The process's standard streams as they are now.
Terminal standardErrorTerminal();

class ConsoleBuffer : public std::streambuf {
public:
    explicit ConsoleBuffer(StandardStream stream);
    ConsoleBuffer(const ConsoleBuffer&) = delete;
    ConsoleBuffer& operator=(const ConsoleBuffer&) = delete;
    ~ConsoleBuffer() override;

    bool failed() const { return !error_.empty(); }
    // The system's words for the first failed write, empty while none failed.
    const std::string& error() const { return error_; }

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;
    int sync() override;

private:
    // Writes out the text held; false once any write failed.
    bool writeHeld();

    StandardWriter writer_;
    void* console_ = nullptr; // the Windows console's handle when the stream is one
    std::string held_;
    std::string error_;
};

} // namespace talvex::cli

// Standard output and standard error of the tool: the terminal they go to, and their text,
// converted for a Windows console.
#include "console.h"

#ifdef _WIN32
#include <windows.h>

#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <vector>

namespace talvex::cli {

namespace {

// Text held before it is written out even without a flush.
constexpr size_t HeldBytes = size_t{1} << 14;

#ifdef _WIN32

// The console handle of `stream`, or null when it is redirected.
void* consoleOf(StandardStream stream) {
    HANDLE handle =
        GetStdHandle(stream == StandardStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0 ? handle : nullptr;
}

// `text` in the ANSI code page written to a console as UTF-16.
bool writeConsole(void* console, const std::string& text, std::string& error) {
    const int length = static_cast<int>(text.size());
    const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), length, nullptr, 0);
    std::vector<wchar_t> converted(static_cast<size_t>(wide > 0 ? wide : 0));
    if (wide <= 0 ||
        MultiByteToWideChar(CP_ACP, 0, text.data(), length, converted.data(), wide) != wide) {
        error = "the text cannot be converted for the console";
        return false;
    }
    size_t done = 0;
    while (done < converted.size()) {
        DWORD put = 0;
        if (!WriteConsoleW(static_cast<HANDLE>(console), converted.data() + done,
                           static_cast<DWORD>(converted.size() - done), &put, nullptr) ||
            put == 0) {
            error = "system error " + std::to_string(GetLastError());
            return false;
        }
        done += put;
    }
    return true;
}

#else

void* consoleOf(StandardStream) {
    return nullptr;
}

bool writeConsole(void*, const std::string&, std::string&) {
    return false;
}

#endif

// Text as it goes to a file or a pipe: on Windows with its lines ended in CR LF, as the C
// runtime's text mode writes them (the bytes of data go through StandardWriter unchanged).
std::string redirectedText(const std::string& text) {
#ifdef _WIN32
    std::string lines;
    lines.reserve(text.size() + text.size() / 32);
    for (const char c : text) {
        if (c == '\n') {
            lines += '\r';
        }
        lines += c;
    }
    return lines;
#else
    return text;
#endif
}

} // namespace

Terminal standardErrorTerminal() {
    Terminal terminal;
#ifdef _WIN32
    terminal.isTerminal = _isatty(_fileno(stderr)) != 0;
    terminal.outToo = _isatty(_fileno(stdout)) != 0;
    // A console, not any character device: _isatty says yes to NUL too.
    DWORD inputMode = 0;
    terminal.inputIsTerminal = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &inputMode) != 0;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (terminal.isTerminal && GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        terminal.columns = info.srWindow.Right - info.srWindow.Left + 1;
    }
#else
    terminal.isTerminal = isatty(STDERR_FILENO) != 0;
    terminal.outToo = isatty(STDOUT_FILENO) != 0;
    terminal.inputIsTerminal = isatty(STDIN_FILENO) != 0;
    winsize size{};
    if (terminal.isTerminal && ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        terminal.columns = size.ws_col;
    }
#endif
    return terminal;
}

ConsoleBuffer::ConsoleBuffer(StandardStream stream)
    : writer_(stream), console_(consoleOf(stream)) {}

ConsoleBuffer::~ConsoleBuffer() {
    writeHeld();
}

ConsoleBuffer::int_type ConsoleBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    const char character = traits_type::to_char_type(c);
    return xsputn(&character, 1) == 1 ? c : traits_type::eof();
}

std::streamsize ConsoleBuffer::xsputn(const char* text, std::streamsize count) {
    if (failed()) {
        return 0;
    }
    held_.append(text, static_cast<size_t>(count));
    if (held_.size() >= HeldBytes && !writeHeld()) {
        return 0;
    }
    return count;
}

int ConsoleBuffer::sync() {
    return writeHeld() ? 0 : -1;
}

bool ConsoleBuffer::writeHeld() {
    if (failed()) {
        return false;
    }
    if (held_.empty()) {
        return true;
    }
    bool ok = false;
    if (console_ != nullptr) {
        ok = writeConsole(console_, held_, error_);
    } else {
        const std::string text = redirectedText(held_);
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        ok = writer_.write(std::span<const uint8_t>(bytes, text.size())) && writer_.flush();
        if (!ok) {
            error_ = writer_.error();
        }
    }
    held_.clear();
    return ok;
}

} // namespace talvex::cli

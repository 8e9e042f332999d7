// The Windows program's interface: its program-wide state, the start-up sequence, the main
// window and the dialogs' procedures. talvex.exe is WinMain over runApplication; the tests call
// the same window and dialog procedures directly.
#pragma once

#include "common/pictures.h"
#include "engine/engine.h"
#include "ui/resource.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

namespace talvex {

// ---------------------------------------------------------------------------------------------
// Program-wide state
// ---------------------------------------------------------------------------------------------

// Releases a GDI font when its owner goes.
struct FontDeleter {
    void operator()(HFONT font) const { DeleteObject(font); }
};
using FontHandle = std::unique_ptr<std::remove_pointer_t<HFONT>, FontDeleter>;

// The main window's text: a zero-terminated buffer of 1024 bytes, replaced whole by every report.
inline constexpr size_t ReportTextSize = 1024;
using ReportText = std::array<char, ReportTextSize>;

// Copy `text` into `report`, cut to what fits before the terminating zero.
void setReportText(ReportText& report, std::string_view text);

// Paths live in buffers of MAX_PATH bytes: at most 259 characters and a terminating zero.
inline constexpr size_t PathBufferSize = 260;

inline constexpr size_t WindowNameSize = 100;
using PathBuffer = std::array<char, PathBufferSize>;

// Lets the user pick a file: the chosen path, or the empty string when cancelled or failed.
using FileChooser = void (*)(HWND owner, PathBuffer& path);
void chooseFile(HWND owner, PathBuffer& path);
// The path a dialog's edit box holds: at most 259 characters, cut there when longer.
void readDialogPath(HWND dialog, int id, PathBuffer& path);

// One of each for the whole process; the window and dialog procedures share it through uiState().
struct UiState {
    HINSTANCE instance = nullptr;                 // remembered when the main window is created
    std::array<char, WindowNameSize> title{};     // string IDS_TITLE
    std::array<char, WindowNameSize> className{}; // string IDS_CLASS_NAME
    ReportText report{};                          // what the main window shows
    int32_t depth = DefaultDepth;                 // low-order bits per channel for "Compress"
    FontHandle reportFont;                        // created with the first main window
    int screenWidth = 0;                          // taken when the main window is created
    int screenHeight = 0;
    FileChooser fileChooser = chooseFile; // what "Browse" calls; tests put picks here
    HWND warningOwner = nullptr;          // the window in front, which owns warning boxes
};
UiState& uiState();

// The main window's text until the first report replaces it: seven lines, each starting with a
// space and ending with a line feed.
inline constexpr std::string_view IntroductoryText =
    " This program compresses only 24 bit RGB bitmap files \n"
    " of large size (at least over 300 * 300). The purpose \n"
    " is to show technical capability.  Algorithm designed \n"
    " for effective lossless compression of high quality   \n"
    " photographic pictures.  It is not effective for      \n"
    " technical images and for images previously subjected \n"
    " to lossy JPEG transformations. \n";
static_assert(IntroductoryText.size() == 6 * 55 + 33);

// ---------------------------------------------------------------------------------------------
// Start-up and the main window
// ---------------------------------------------------------------------------------------------

// The whole program: the notice, the main window and its message loop. Returns the exit code:
// 0 when the notice is declined or the window cannot be made, else the quit message's code.
// A photo named by the command line's first argument (as "Open with" and a drop onto the
// program's icon give it) is opened once the main window is up, as a dropped one is.
int runApplication(HINSTANCE instance, int showCommand, std::string_view commandLine = {});

// The first argument of a command line (without the program's name, as WinMain gets it): up to
// the first space or tab outside double quotes, the quotes taken away. Backslashes stand as they
// are, so a quoted "C:\Photos\" gives C:\Photos\. Empty when there is none.
std::string firstArgument(std::string_view commandLine);

// Fills the title and class-name buffers from the string table.
void loadWindowNames(HINSTANCE instance);
// Registers the main window's class (named by the class-name buffer). False if it failed,
// which also shows later as a main window that cannot be created.
bool registerMainWindowClass(HINSTANCE instance);

// Where the main window goes on a screen of the given size: centred on (w/2 - 250, h/2 - 100),
// never clamped, so a screen narrower than 500 pixels puts it partly off the left edge.
struct WindowPlacement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};
WindowPlacement mainWindowPlacement(int screenWidth, int screenHeight);

// Creates the report font (once), resets the report to the introductory text and creates and
// shows the main window. Null if the window could not be created.
HWND createMainWindow(HINSTANCE instance, int showCommand);
// The main window takes dropped files (WM_DROPFILES): the first opens as openPhoto opens it,
// unless a dialog or a box is open over the window.
LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Opens Compress/Restore over `window` with `path` as its input and the output proposed, as a
// Browse pick would; a path that names neither a bitmap nor a .kvz file is refused with
// OnlyKvzOrBmpText and opens nothing.
void openPhoto(HWND window, std::string_view path);
// Draws the report text into `client` from 10 pixels below its top, in the report font.
void paintReport(HDC dc, RECT client);

// Runs the thread's message loop with the main window's accelerators until WM_QUIT; returns its
// exit code.
int runMessageLoop(HACCEL accelerators);

// The start-up notice (dialog IDD_NOTICE): OK is available only once the user has said they
// read it.
INT_PTR CALLBACK noticeDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// ---------------------------------------------------------------------------------------------
// Warnings
// ---------------------------------------------------------------------------------------------

inline constexpr const char* WarningCaption = "Error";
inline constexpr const char* OnlyKvzOrBmpText = "Only 'kvz' or 'bmp' files may be opened";
// Compress or Restore with an output that is the input itself, however the path is spelled.
inline constexpr const char* SameFileText = "The output file is the input file";
// Compress with anything but a depth in the depth list's field.
inline constexpr const char* DepthRangeText = "The depth must be 0, 1, 2 or 3";
static_assert(MinDepth == 0 && MaxDepth == 3, "DepthRangeText names the depths");
// Follows the output's path in the box of an operation that found the output taken when it came
// to write it.
inline constexpr const char* AlreadyExistsText = " already exists";

// Warning boxes belong to the window in front, so that nothing behind one can be clicked until it
// is dismissed: the main window while it exists, and a dialog while it handles a command. The
// owner is given for the lifetime of a WarningOwner and handed back to the one before after it.
class WarningOwner {
public:
    explicit WarningOwner(HWND window) : previous_(uiState().warningOwner) {
        uiState().warningOwner = window;
    }
    WarningOwner(const WarningOwner&) = delete;
    WarningOwner& operator=(const WarningOwner&) = delete;
    ~WarningOwner() { uiState().warningOwner = previous_; }

private:
    HWND previous_;
};

// A warning box owned by the window in front, caption "Error", the warning icon and an OK button.
// Like the replace question, it returns a tenth of a second after the box has gone, once the
// window manager has handed the focus back to the window under it.
void showWarning(const char* text);
// Makes the operations' own warnings (frontend/frontend.h: "Wrong file format", ...) appear as
// warning boxes too, owned alike.
void showEngineWarningsAsBoxes();

// The question asked before an operation replaces an existing file: "PATH already exists." and
// "Do you want to replace it?" on the next line, captioned with the window title, Yes and No
// with No the default, owned as the warnings are. True only when the user answered Yes.
bool askToReplace(const char* path);

// The box a failed Compress or Restore ends with, from the engine's failure: "Not enough memory"
// for a lack of memory, "PATH already exists" (the output's path) for an output that another
// file took while the operation ran, else "Error data compression" or "Error data
// decompression".
enum class CodecOperation { Compress, Restore };
std::string failureText(CodecOperation operation, Failure failure, std::string_view outputPath);

// ---------------------------------------------------------------------------------------------
// Dialogs, each opened modally over `owner` by its show... wrapper
// ---------------------------------------------------------------------------------------------

void showAboutDialog(HWND owner);
void showCompareDialog(HWND owner);
// With `input`, the dialog opens with it picked, as after Browse (a bitmap or a .kvz file).
void showCodecDialog(HWND owner, const char* input = nullptr);

// Runs a dialog modally over `owner`, then makes `owner` the active window with the keyboard
// focus: the system gives it back only when the dialog is still the active window as it ends,
// and a window manager may have moved the focus meanwhile (see also showWarning).
INT_PTR runModalDialog(HWND owner, int templateId, DLGPROC procedure, LPARAM parameter = 0);

INT_PTR CALLBACK aboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Compare (dialog IDD_COMPARE): two bitmap paths in, a one-line verdict into the report.
INT_PTR CALLBACK compareDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
// Compress/Restore (dialog IDD_CODEC): the picked file's name decides the direction and proposes
// the output name; the depth list, chosen from or typed into, sets the depth that "Compress" uses,
// and "Compress" refuses a field that holds no depth. An output that is the input is refused, and
// an existing one is replaced only after asking; a file that comes to an output that was free
// while the operation runs is kept, and the operation fails. WM_INITDIALOG's lParam, when not
// null, is a path taken as picked.
INT_PTR CALLBACK codecDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);

// Sets the wait cursor for its lifetime, and the arrow cursor after.
class WaitCursor {
public:
    WaitCursor() { SetCursor(LoadCursorA(nullptr, IDC_WAIT)); }
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
    ~WaitCursor() { SetCursor(LoadCursorA(nullptr, IDC_ARROW)); }
};

// Asks the dialog's owner (the main window) to repaint its whole client area, after a dialog
// replaced the report.
void invalidateOwner(HWND dialog);

} // namespace talvex

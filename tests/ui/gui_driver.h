// Helpers for driving real windows and dialogs inside a test: a thread-local CBT hook that hands
// each dialog to the test once it is up and answers message boxes, recording what they said;
// message pumping; and finding the windows of another process.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace talvex::testing {

struct SeenMessageBox {
    std::string caption;
    std::string text;
    UINT style = 0;
    HWND owner = nullptr;      // the window it belongs to; null for none
    std::string ownerCaption;  // that window's caption, kept once the window has gone
    bool ownerEnabled = false; // whether the owner could still be clicked while the box was up
    std::vector<int> buttons;  // the ids of its push buttons, in order
    int defaultButton = 0;     // the id of the one that has the focus first, which Enter presses
    bool warningIcon = false;  // it shows the system's warning icon
};

// While alive, every dialog (class "#32770") that this thread activates goes once to `onDialog`;
// message boxes are recognised by their text control (id 0xFFFF), recorded in `boxes` and
// answered: with `answer` when the box has that button (IDYES, IDNO, ...), else with its default
// button, as Enter would. Only one hook may be alive at a time.
class DialogDriver {
public:
    using Handler = std::function<void(HWND dialog)>;

    explicit DialogDriver(Handler onDialog = {});
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;
    ~DialogDriver();

    std::vector<SeenMessageBox> boxes;
    std::vector<std::string> dialogCaptions; // of the dialogs handed to onDialog, in order
    int answer = 0;

private:
    static LRESULT CALLBACK hookProc(int code, WPARAM wParam, LPARAM lParam);
    void activated(HWND window);
    SeenMessageBox messageBox(HWND box) const;

    Handler onDialog_;
    HHOOK hook_ = nullptr;
    std::set<HWND> handled_;
    HWND focused_ = nullptr; // the last window this thread gave the focus to
};

std::string windowText(HWND window);
std::string itemText(HWND dialog, int id);
bool isItemEnabled(HWND dialog, int id);
bool isItemChecked(HWND dialog, int id);
// Sends BN_CLICKED for a button as a click would.
void clickItem(HWND dialog, int id);
// Posts the click, for a button that ends a modal dialog from inside a hook.
void postClick(HWND dialog, int id);

// Dispatches this thread's pending messages.
void pumpMessages();

// The first shown top-level window of process `processId` with the class (and the caption, when
// given), waited for up to `timeout`. Null if none came.
HWND waitForProcessWindow(DWORD processId, const char* className, const char* caption,
                          std::chrono::milliseconds timeout);

// Starts a Windows program (a path in Unix or Windows form) with `arguments` after its quoted
// name; the handles are closed by the destructor, which also ends a process still running.
class ChildProcess {
public:
    explicit ChildProcess(const std::string& path, const std::string& arguments = "");
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    bool started() const { return info_.hProcess != nullptr; }
    DWORD id() const { return info_.dwProcessId; }
    // The exit code once it ended within `timeout`; -1 (as DWORD) if it is still running.
    DWORD waitForExit(std::chrono::milliseconds timeout);

private:
    PROCESS_INFORMATION info_{};
};

// "/a/b" as "Z:\a\b" (Wine maps the Unix root to drive Z:); other paths unchanged.
std::string windowsPath(const std::string& path);

} // namespace talvex::testing

// Test helpers that drive real windows, dialogs and message boxes (see gui_driver.h).
#include "gui_driver.h"

#include <algorithm>
#include <array>
#include <thread>

namespace talvex::testing {

namespace {

// Watches one thread's windows through a CBT hook and lets a test read, answer or click them. The
// hook procedure is static, so activeDriver leads it back to the living driver: a focus event
// notes the likely default button, and the activation that follows records and answers a message
// box or hands a dialog to the test. The free functions work without a driver, on controls by id,
// on the message queue and on the windows of another process. Pointer and hook both belong to a
// thread, so a driver must be made and destroyed on the thread that shows the dialogs.
thread_local DialogDriver* activeDriver = nullptr;

// The text control every message box has, and no dialog of the program.
constexpr int MessageBoxTextId = 0xFFFF;
// The icon control of a message box.
constexpr int MessageBoxIconId = 0x0440;

// A class name too long for the buffer is cut, which cannot make it equal to the six characters
// compared here.
bool isDialogClass(HWND window) {
    std::array<char, 32> name{};
    GetClassNameA(window, name.data(), static_cast<int>(name.size()));
    return std::string(name.data()) == "#32770";
}

} // namespace

DialogDriver::DialogDriver(Handler onDialog) : onDialog_(std::move(onDialog)) {
    activeDriver = this;
    hook_ = SetWindowsHookExA(WH_CBT, hookProc, nullptr, GetCurrentThreadId());
}

DialogDriver::~DialogDriver() {
    if (hook_ != nullptr) {
        UnhookWindowsHookEx(hook_);
    }
    // The pointer is cleared, not set back to an earlier driver, which is why drivers cannot be
    // nested.
    activeDriver = nullptr;
}

LRESULT CALLBACK DialogDriver::hookProc(int code, WPARAM wParam, LPARAM lParam) {
    // A message box gives its default button the focus while it sets itself up, before it is
    // activated.
    if (code == HCBT_SETFOCUS && activeDriver != nullptr) {
        activeDriver->focused_ = reinterpret_cast<HWND>(wParam);
    }
    if (code == HCBT_ACTIVATE && activeDriver != nullptr) {
        activeDriver->activated(reinterpret_cast<HWND>(wParam));
    }
    // The event is passed on whatever was done with it, because a nonzero result from a CBT hook
    // would forbid the focus change or the activation.
    return CallNextHookEx(nullptr, code, wParam, lParam);
}

void DialogDriver::activated(HWND window) {
    // Under Wine the hook also hears of other processes' windows taking activation from ours
    // (tests run side by side); only this thread's own dialogs are the test's to drive.
    if (GetWindowThreadProcessId(window, nullptr) != GetCurrentThreadId()) {
        return;
    }
    // A window may be activated more than once (after a message box over it closes, say).
    if (!isDialogClass(window) || !handled_.insert(window).second) {
        return;
    }
    if (GetDlgItem(window, MessageBoxTextId) != nullptr) {
        boxes.push_back(messageBox(window));
        const SeenMessageBox& box = boxes.back();
        const bool offered =
            std::find(box.buttons.begin(), box.buttons.end(), answer) != box.buttons.end();
        // With answer IDNO, a Yes/No box gets IDNO, while a box with only OK gets its default
        // button. The initial answer 0 matches no button, so it too means the default; IDOK is the
        // last resort when no focused button was noted.
        const int pressed = offered ? answer : box.defaultButton != 0 ? box.defaultButton : IDOK;
        // Posted, not sent: the hook runs in the middle of the activation, and the command has to
        // wait until the box runs its message loop.
        PostMessageA(window, WM_COMMAND, static_cast<WPARAM>(pressed), 0);
        return;
    }
    dialogCaptions.push_back(windowText(window));
    if (onDialog_) {
        // The handler also runs inside the activation, so it should post the click that ends the
        // dialog. Without a handler the dialog is cancelled, or the modal call that opened it
        // would never return.
        onDialog_(window);
    } else {
        PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
    }
}

SeenMessageBox DialogDriver::messageBox(HWND box) const {
    SeenMessageBox seen;
    seen.caption = windowText(box);
    seen.text = itemText(box, MessageBoxTextId);
    seen.style = static_cast<UINT>(GetWindowLongPtrA(box, GWL_STYLE));
    seen.owner = GetWindow(box, GW_OWNER);
    if (seen.owner != nullptr) {
        seen.ownerCaption = windowText(seen.owner);
        seen.ownerEnabled = IsWindowEnabled(seen.owner) != 0;
    }
    for (HWND child = GetWindow(box, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        std::array<char, 32> name{};
        GetClassNameA(child, name.data(), static_cast<int>(name.size()));
        // The box is not shown yet: whether a button is part of it is in its own style.
        const bool shown = (GetWindowLongPtrA(child, GWL_STYLE) & WS_VISIBLE) != 0;
        if (lstrcmpiA(name.data(), "Button") == 0 && shown) {
            seen.buttons.push_back(GetDlgCtrlID(child));
        }
    }
    // focused_ may be left over from another window, so it counts only if it is a child of this
    // box. Otherwise defaultButton stays 0.
    if (focused_ != nullptr && GetParent(focused_) == box) {
        seen.defaultButton = GetDlgCtrlID(focused_);
    }
    const auto icon =
        reinterpret_cast<HICON>(SendDlgItemMessageA(box, MessageBoxIconId, STM_GETICON, 0, 0));
    // System icons are shared, so loading one again gives the same handle and comparing handles is
    // enough. The null test keeps a box without an icon from matching a failed load.
    seen.warningIcon = icon != nullptr && icon == LoadIconA(nullptr, IDI_WARNING);
    return seen;
}

std::string windowText(HWND window) {
    std::array<char, 1024> text{};
    GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    return text.data();
}

std::string itemText(HWND dialog, int id) {
    std::array<char, 1024> text{};
    GetDlgItemTextA(dialog, id, text.data(), static_cast<int>(text.size()));
    return text.data();
}

bool isItemEnabled(HWND dialog, int id) {
    // A control that does not exist counts as disabled, since IsWindowEnabled gives 0 for a null
    // window.
    return IsWindowEnabled(GetDlgItem(dialog, id)) != 0;
}

bool isItemChecked(HWND dialog, int id) {
    return SendDlgItemMessageA(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void clickItem(HWND dialog, int id) {
    SendDlgItemMessageA(dialog, id, BM_CLICK, 0, 0);
}

void postClick(HWND dialog, int id) {
    PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

void pumpMessages() {
    MSG message{};
    // A WM_QUIT is removed like any other message and does not end this loop.
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

namespace {

// Carries the criteria into matchWindow and the result out. The strings are borrowed and need to
// last only for one EnumWindows call.
struct WindowSearch {
    DWORD processId;
    const char* className;
    const char* caption;
    HWND found = nullptr;
};

BOOL CALLBACK matchWindow(HWND window, LPARAM context) {
    auto* search = reinterpret_cast<WindowSearch*>(context);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    // Only shown windows: a dialog becomes visible once its WM_INITDIALOG is done.
    if (owner != search->processId || !IsWindowVisible(window)) {
        return TRUE;
    }
    std::array<char, 256> name{};
    GetClassNameA(window, name.data(), static_cast<int>(name.size()));
    if (std::string(name.data()) != search->className) {
        return TRUE;
    }
    if (search->caption != nullptr && windowText(window) != search->caption) {
        return TRUE;
    }
    search->found = window;
    // FALSE stops the enumeration at the first match; TRUE above goes on to the next window.
    return FALSE;
}

} // namespace

HWND waitForProcessWindow(DWORD processId, const char* className, const char* caption,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The search runs before the deadline is looked at, so a timeout of 0 still makes one full
    // pass.
    do {
        WindowSearch search{processId, className, caption};
        EnumWindows(matchWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found != nullptr) {
            return search.found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    return nullptr;
}

std::string windowsPath(const std::string& path) {
    if (path.empty() || path[0] != '/') {
        return path;
    }
    std::string result = "Z:" + path;
    for (char& c : result) {
        if (c == '/') {
            c = '\\';
        }
    }
    return result;
}

ChildProcess::ChildProcess(const std::string& path, const std::string& arguments) {
    // The quotes keep a path with spaces in one piece, as no separate program name is passed to
    // CreateProcessA.
    std::string commandLine = "\"" + windowsPath(path) + "\"";
    if (!arguments.empty()) {
        commandLine += " " + arguments;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info_)) {
        // Zeroed handles make started() false and leave the destructor nothing to do.
        info_ = {};
    }
}

ChildProcess::~ChildProcess() {
    if (info_.hProcess != nullptr) {
        // A wait of 0 only asks whether the process still runs. TerminateProcess returns before
        // the process is gone, hence the second wait, of at most 5 seconds.
        if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
            TerminateProcess(info_.hProcess, 99);
            WaitForSingleObject(info_.hProcess, 5000);
        }
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
}

DWORD ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        // This is 0xFFFFFFFF, given for any wait that does not see the process end, a failed one
        // included.
        return static_cast<DWORD>(-1);
    }
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
}

} // namespace talvex::testing

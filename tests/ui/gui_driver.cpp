// Test helpers that drive real windows, dialogs and message boxes (see gui_driver.h).
#include "gui_driver.h"

#include <array>
#include <thread>

namespace talvex::testing {

namespace {

thread_local DialogDriver* activeDriver = nullptr;

// The text control every message box has, and no dialog of the program.
constexpr int MessageBoxTextId = 0xFFFF;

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
    activeDriver = nullptr;
}

LRESULT CALLBACK DialogDriver::hookProc(int code, WPARAM wParam, LPARAM lParam) {
    if (code == HCBT_ACTIVATE && activeDriver != nullptr) {
        activeDriver->activated(reinterpret_cast<HWND>(wParam));
    }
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
        boxes.push_back({windowText(window), itemText(window, MessageBoxTextId),
                         static_cast<UINT>(GetWindowLongPtrA(window, GWL_STYLE))});
        PostMessageA(window, WM_COMMAND, IDOK, 0);
        return;
    }
    dialogCaptions.push_back(windowText(window));
    if (onDialog_) {
        onDialog_(window);
    } else {
        PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
    }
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
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

namespace {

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
    return FALSE;
}

} // namespace

HWND waitForProcessWindow(DWORD processId, const char* className, const char* caption,
                          std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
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

ChildProcess::ChildProcess(const std::string& path) {
    std::string commandLine = "\"" + windowsPath(path) + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    if (!CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info_)) {
        info_ = {};
    }
}

ChildProcess::~ChildProcess() {
    if (info_.hProcess != nullptr) {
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
        return static_cast<DWORD>(-1);
    }
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return code;
}

} // namespace talvex::testing

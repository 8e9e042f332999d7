// Warning boxes and the replace question: the dialogs' own and the operations' warnings, shown
// alike and owned by the window in front, and what a failed operation's box says.
#include "frontend/frontend.h"
#include "ui/ui.h"

#include <string>

namespace talvex {

namespace {

// Under an X window manager the focus goes back to the window under a box that has gone by a
// message to that window (WM_TAKE_FOCUS), which Wine reads only while the thread waits for input,
// and drops once the window is gone. A dialog that an operation keeps busy after a box, and that
// then ends at once, would miss it: the window manager would leave the focus with no window, the
// main window's keys (Alt+/) doing nothing until it is clicked. So after each box the thread
// waits a moment for what comes, handling none of the program's messages meanwhile.
void letTheFocusSettle() {
    constexpr DWORD SettleMilliseconds = 100;
    const DWORD start = GetTickCount();
    for (DWORD waited = 0; waited < SettleMilliseconds; waited = GetTickCount() - start) {
        MsgWaitForMultipleObjects(0, nullptr, FALSE, SettleMilliseconds - waited, QS_ALLINPUT);
        MSG message{};
        PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);
    }
}

void showOperationWarning(void* /*context*/, const char* text) {
    showWarning(text);
}

} // namespace

void showWarning(const char* text) {
    MessageBoxA(uiState().warningOwner, text, WarningCaption, MB_ICONWARNING | MB_OK);
    letTheFocusSettle();
}

void showEngineWarningsAsBoxes() {
    setDefaultNotifier({showOperationWarning, nullptr});
}

bool askToReplace(const char* path) {
    // A question, not an error: captioned with the program's title rather than "Error".
    const std::string question = std::string(path) + " already exists.\nDo you want to replace it?";
    const int answer = MessageBoxA(uiState().warningOwner, question.c_str(), uiState().title.data(),
                                   MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    letTheFocusSettle();
    return answer == IDYES;
}

std::string failureText(CodecOperation operation, Failure failure, std::string_view outputPath) {
    switch (failure) {
    case Failure::OutOfMemory:
        return OutOfMemoryText;
    case Failure::OutputExists:
        return std::string(outputPath) + AlreadyExistsText;
    default:
        return operation == CodecOperation::Restore ? RestoreFailedText : CompressFailedText;
    }
}

void invalidateOwner(HWND dialog) {
    // Without an owner there is no main window to repaint (InvalidateRect on null would
    // repaint every window of the desktop).
    if (HWND owner = GetWindow(dialog, GW_OWNER); owner != nullptr) {
        InvalidateRect(owner, nullptr, TRUE);
    }
}

} // namespace talvex

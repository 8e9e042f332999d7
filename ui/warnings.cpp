// Warning boxes: the dialogs' own and the operations', shown alike and owned by the window in
// front.
#include "frontend/frontend.h"
#include "ui/ui.h"

namespace talvex {

namespace {

void showOperationWarning(void* /*context*/, const char* text) {
    showWarning(text);
}

} // namespace

void showWarning(const char* text) {
    MessageBoxA(uiState().warningOwner, text, WarningCaption, MB_ICONWARNING | MB_OK);
}

void showEngineWarningsAsBoxes() {
    setDefaultNotifier({showOperationWarning, nullptr});
}

void invalidateOwner(HWND dialog) {
    // Without an owner there is no main window to repaint (InvalidateRect on null would
    // repaint every window of the desktop).
    if (HWND owner = GetWindow(dialog, GW_OWNER); owner != nullptr) {
        InvalidateRect(owner, nullptr, TRUE);
    }
}

} // namespace talvex

// The About dialog: the program's name, version and rights notice.
#include "ui/ui.h"

namespace talvex {

namespace {

INT_PTR onCommand(HWND dialog, WPARAM wParam) {
    const int id = LOWORD(wParam);
    if (id == IDOK || id == IDCANCEL) {
        EndDialog(dialog, id);
        return TRUE;
    }
    return FALSE;
}

} // namespace

INT_PTR CALLBACK aboutDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
    case WM_INITDIALOG:
        return TRUE;
    case WM_COMMAND:
        return onCommand(dialog, wParam);
    default:
        return FALSE;
    }
}

void showAboutDialog(HWND owner) {
    runModalDialog(owner, IDD_ABOUT, aboutDialogProc);
}

} // namespace talvex

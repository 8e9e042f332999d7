// The start-up notice: the user must say they read it before the main window opens.
#include "ui/ui.h"

namespace talvex {

namespace {

void enableItem(HWND dialog, int id, bool enabled) {
    EnableWindow(GetDlgItem(dialog, id), enabled ? TRUE : FALSE);
}

INT_PTR onInitDialog(HWND dialog) {
    // The notice places itself from its own client size: x = W - 80, y = H, outer W+10 x H+35.
    RECT client{};
    GetClientRect(dialog, &client);
    const int width = client.right - client.left;
    const int height = client.bottom - client.top;
    MoveWindow(dialog, width - 80, height, width + 10, height + 35, TRUE);

    SendDlgItemMessageA(dialog, IDC_NOTICE_IGNORE, BM_SETCHECK, BST_CHECKED, 0);
    enableItem(dialog, IDOK, false);
    return TRUE; // the system sets the initial focus
}

INT_PTR onCommand(HWND dialog, WPARAM wParam) {
    const int id = LOWORD(wParam);
    if (id == IDOK || id == IDCANCEL) {
        EndDialog(dialog, id);
        return TRUE;
    }
    if (HIWORD(wParam) != 0) {
        return FALSE;
    }
    switch (id) {
    case IDC_NOTICE_READ:
        enableItem(dialog, IDOK, true);
        enableItem(dialog, IDCANCEL, false);
        return TRUE;
    case IDC_NOTICE_IGNORE:
        enableItem(dialog, IDOK, false);
        enableItem(dialog, IDCANCEL, true);
        return TRUE;
    default:
        return TRUE;
    }
}

} // namespace

INT_PTR CALLBACK noticeDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
    case WM_INITDIALOG:
        return onInitDialog(dialog);
    case WM_COMMAND:
        return onCommand(dialog, wParam);
    default:
        return FALSE;
    }
}

} // namespace talvex

// The Compare dialog: are the pixels of two bitmaps identical? The verdict replaces the report.
#include "bitmap/bitmap.h"
#include "frontend/frontend.h"
#include "ui/ui.h"

namespace talvex {

namespace {

INT_PTR onCompare(HWND dialog) {
    PathBuffer first{};
    PathBuffer second{};
    readDialogPath(dialog, IDC_COMPARE_FIRST, first);
    readDialogPath(dialog, IDC_COMPARE_SECOND, second);
    // Runs while the dialog stays open, with the cursor as it is.
    const bool identical = comparePixels(first.data(), second.data());
    // A file that cannot be read counts as different: comparePixels does not tell them apart.
    setReportText(uiState().report, identical ? PixelsIdenticalReport : PixelsDifferentReport);
    invalidateOwner(dialog);
    EndDialog(dialog, IDOK);
    return TRUE;
}

INT_PTR onBrowse(HWND dialog, int editId) {
    PathBuffer path{};
    uiState().fileChooser(dialog, path);
    // A cancelled chooser gives the empty path, which clears the box.
    SetDlgItemTextA(dialog, editId, path.data());
    return TRUE;
}

INT_PTR onCommand(HWND dialog, WPARAM wParam) {
    switch (LOWORD(wParam)) {
    case IDOK:
        return onCompare(dialog);
    case IDCANCEL:
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    case IDC_COMPARE_FIRST_BROWSE:
        return onBrowse(dialog, IDC_COMPARE_FIRST);
    case IDC_COMPARE_SECOND_BROWSE:
        return onBrowse(dialog, IDC_COMPARE_SECOND);
    default:
        return FALSE;
    }
}

} // namespace

INT_PTR CALLBACK compareDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
    case WM_INITDIALOG:
        // The first path box, not "Compare", takes the keys first: what the user types goes
        // into it. FALSE keeps the system from moving the focus to the first tab stop.
        SetFocus(GetDlgItem(dialog, IDC_COMPARE_FIRST));
        return FALSE;
    case WM_COMMAND:
        return onCommand(dialog, wParam);
    default:
        return FALSE;
    }
}

void showCompareDialog(HWND owner) {
    runModalDialog(owner, IDD_COMPARE, compareDialogProc);
}

} // namespace talvex

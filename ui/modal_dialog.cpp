// Modal dialogs over the main window, and the keyboard given back to it when one closes.
#include "ui/ui.h"

namespace talvex {

INT_PTR runModalDialog(HWND owner, int templateId, DLGPROC procedure, LPARAM parameter) {
    const INT_PTR result = DialogBoxParamA(uiState().instance, MAKEINTRESOURCEA(templateId), owner,
                                           procedure, parameter);
    // The dialog system hands activation back to the owner only when the dialog is still the
    // active window as it ends; after a message box over it a window manager may have moved the
    // focus elsewhere. Taking it back is harmless when it already came.
    if (owner != nullptr && IsWindow(owner)) {
        SetForegroundWindow(owner);
        SetActiveWindow(owner);
        SetFocus(owner);
    }
    return result;
}

} // namespace talvex

// Warning boxes and the replace question: the dialogs' own and the operations' warnings, shown
// alike and owned by the window in front, and what a failed operation's box says.
#include "frontend/frontend.h"
#include "ui/ui.h"

#include <string>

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

bool askToReplace(const char* path) {
    // A question, not an error: captioned with the program's title rather than "Error".
    const std::string question = std::string(path) + " already exists.\nDo you want to replace it?";
    return MessageBoxA(uiState().warningOwner, question.c_str(), uiState().title.data(),
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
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

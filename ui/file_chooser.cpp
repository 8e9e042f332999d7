// The paths the dialogs take: the open-file dialog behind every "Browse" button (bitmaps and
// compressed images only), and what an edit box holds.
#include "ui/ui.h"

#include <commdlg.h>

#include <cstring>

namespace talvex {

void chooseFile(HWND owner, PathBuffer& path) {
    path[0] = '\0';

    // A current directory too long for the buffer is left out rather than passed cut short;
    // the dialog then starts where the system chooses.
    std::array<char, MAX_PATH> directory{};
    const DWORD length =
        GetCurrentDirectoryA(static_cast<DWORD>(directory.size()), directory.data());
    if (length == 0 || length >= directory.size()) {
        directory[0] = '\0';
    }

    PathBuffer chosen{};
    OPENFILENAMEA record{};
    // The 400 form of the record for this build: 136 bytes in a 64-bit program. The 76 bytes
    // of the 32-bit form make a 64-bit GetOpenFileNameA fail at once.
    record.lStructSize = OPENFILENAME_SIZE_VERSION_400A;
    // The calling dialog owns the chooser, so it takes no input while the chooser is open.
    record.hwndOwner = owner;
    // One filter entry: description and pattern are the same text; the list ends with two zeros.
    record.lpstrFilter = "*.bmp;*.kvz\0*.bmp;*.kvz\0";
    record.nFilterIndex = 1;
    record.lpstrFile = chosen.data();
    record.nMaxFile = static_cast<DWORD>(chosen.size());
    record.lpstrInitialDir = directory[0] != '\0' ? directory.data() : nullptr;
    record.Flags = OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR | OFN_HIDEREADONLY;
    if (GetOpenFileNameA(&record)) {
        std::memcpy(path.data(), chosen.data(), path.size());
        path.back() = '\0';
    }
}

void readDialogPath(HWND dialog, int id, PathBuffer& path) {
    GetDlgItemTextA(dialog, id, path.data(), static_cast<int>(path.size()));
}

} // namespace talvex

// The Compress/Restore dialog: pick a file, and its name's last three characters decide whether
// it is compressed or restored and propose the output name; the depth list sets the depth. No
// operation writes over its own input, nor over another existing file unless the user says so: an
// output that was free is taken only if it still is when the finished file is put in place.
#include "common/files.h"
#include "frontend/frontend.h"
#include "ui/ui.h"

#include <array>
#include <string>

namespace talvex {

namespace {

constexpr const char* DepthEntries[] = {"0", "1", "2", "3"};
static_assert(std::size(DepthEntries) == MaxDepth - MinDepth + 1);

void enableItem(HWND dialog, int id, bool enabled) {
    EnableWindow(GetDlgItem(dialog, id), enabled ? TRUE : FALSE);
}

// Puts a picked path in the input box and, for a bitmap or a .kvz file, its proposed output in
// the output box, with the one button that fits it. False for any other name, which changes
// neither the output box nor the buttons.
bool takePick(HWND dialog, const char* picked) {
    SetDlgItemTextA(dialog, IDC_CODEC_INPUT, picked);
    enableItem(dialog, IDC_CODEC_OUTPUT, true);
    const FileKind kind = fileKindByName(picked);
    if (kind == FileKind::Other) {
        return false;
    }
    SetDlgItemTextA(dialog, IDC_CODEC_OUTPUT, proposeOutputName(picked).c_str());
    enableItem(dialog, IDC_CODEC_COMPRESS, kind == FileKind::Bitmap);
    enableItem(dialog, IDC_CODEC_RESTORE, kind == FileKind::Compressed);
    return true;
}

INT_PTR onInitDialog(HWND dialog, const char* picked) {
    enableItem(dialog, IDC_CODEC_RESTORE, false);
    enableItem(dialog, IDC_CODEC_OUTPUT, false);
    enableItem(dialog, IDC_CODEC_COMPRESS, false);
    for (const char* entry : DepthEntries) {
        SendDlgItemMessageA(dialog, IDC_CODEC_DEPTH, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(entry));
    }
    // The list shows the depth that "Compress" will use. Selecting from here sends no
    // CBN_SELCHANGE, so the depth itself is not touched.
    SendDlgItemMessageA(dialog, IDC_CODEC_DEPTH, CB_SETCURSEL,
                        static_cast<WPARAM>(uiState().depth - MinDepth), 0);
    // A photo dropped on the main window or given to the program; openPhoto let only a bitmap
    // or a .kvz file through.
    if (picked != nullptr) {
        takePick(dialog, picked);
    }
    return FALSE;
}

INT_PTR onBrowse(HWND dialog) {
    PathBuffer picked{};
    uiState().fileChooser(dialog, picked);
    // A cancelled chooser is refused too, with the empty path. The output name and the two
    // buttons keep what an earlier pick gave them.
    if (!takePick(dialog, picked.data())) {
        showWarning(OnlyKvzOrBmpText);
    }
    return TRUE;
}

void selectDepth(HWND dialog, int32_t depth) {
    uiState().depth = depth;
    SendDlgItemMessageA(dialog, IDC_CODEC_DEPTH, CB_SETCURSEL,
                        static_cast<WPARAM>(depth - MinDepth), 0);
}

// The entry of the depth list whose text the list's field holds, or -1 for any other text.
LRESULT typedDepthEntry(HWND dialog) {
    std::array<char, 8> typed{};
    GetDlgItemTextA(dialog, IDC_CODEC_DEPTH, typed.data(), static_cast<int>(typed.size()));
    if (typed[0] == '\0') {
        return -1;
    }
    const LRESULT entry =
        SendDlgItemMessageA(dialog, IDC_CODEC_DEPTH, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                            reinterpret_cast<LPARAM>(typed.data()));
    return entry >= 0 && entry <= MaxDepth - MinDepth ? entry : -1;
}

// While the user types, a depth takes effect as soon as the field holds one, as if it had been
// chosen from the list; any other text is left as typed, for "Compress" to refuse. The field is
// not rewritten meanwhile: selecting the entry now would change it under the user's caret.
INT_PTR onDepthTyped(HWND dialog) {
    if (const LRESULT entry = typedDepthEntry(dialog); entry >= 0) {
        uiState().depth = MinDepth + static_cast<int32_t>(entry);
    }
    return FALSE;
}

// When the field is left, and before "Compress" starts: a depth it holds becomes the depth, and
// its entry the list's selection. False when it holds anything else, which stays as typed: put
// back to the depth in use without a word, it would have the user compress at a depth they did
// not ask for.
bool settleDepthField(HWND dialog) {
    const LRESULT entry = typedDepthEntry(dialog);
    if (entry < 0) {
        return false;
    }
    selectDepth(dialog, MinDepth + static_cast<int32_t>(entry));
    return true;
}

// "Compress" with no depth in the field: says which depths there are, and hands the field back
// with its text selected, to be typed over.
void refuseDepthField(HWND dialog) {
    showWarning(DepthRangeText);
    HWND list = GetDlgItem(dialog, IDC_CODEC_DEPTH);
    SendMessageA(dialog, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(list), TRUE);
    SendMessageA(list, CB_SETEDITSEL, 0, MAKELPARAM(0, -1));
}

// What the operation may do with `output`: nothing when it is the input itself (however it is
// spelled), replace another existing file only once the user said so, else take the name only
// if nothing has taken it by the time the output is put in place. Refused, the dialog stays
// open as it was.
enum class OutputUse { Refused, New, Replace };

OutputUse outputUse(const PathBuffer& input, const PathBuffer& output) {
    if (sameFile(input.data(), output.data())) {
        showWarning(SameFileText);
        return OutputUse::Refused;
    }
    if (!pathExists(output.data())) {
        return OutputUse::New;
    }
    return askToReplace(output.data()) ? OutputUse::Replace : OutputUse::Refused;
}

// Runs `operation` from the dialog's input to its output, as the user allowed `use`, and shows
// its report in the main window, or its failure in a box.
void convert(HWND dialog, Operation operation, const PathBuffer& input, const PathBuffer& output,
             OutputUse use) {
    ConversionRequest request;
    request.operation = operation;
    request.input = input.data();
    request.output = output.data();
    request.depth = {DepthRule::Fixed, uiState().depth};
    // A file that came to the output after the question, or without one, is not the user's to
    // lose. A restore gives the very bitmap file that was compressed, as the options' default
    // has it.
    request.engine.replace = use == OutputUse::Replace;
    ConversionResult result;
    {
        WaitCursor wait;
        result = convertFile(request);
    }
    if (result.ok()) {
        setReportText(uiState().report, result.report);
        invalidateOwner(dialog);
    } else {
        const CodecOperation shown =
            operation == Operation::Restore ? CodecOperation::Restore : CodecOperation::Compress;
        showWarning(failureText(shown, result.engine.failure, output.data()).c_str());
    }
}

INT_PTR onConvert(HWND dialog, Operation operation) {
    // The depth is for a compress only: a restore takes the file's own.
    if (operation == Operation::Compress && !settleDepthField(dialog)) {
        refuseDepthField(dialog);
        return TRUE;
    }
    PathBuffer input{};
    PathBuffer output{};
    readDialogPath(dialog, IDC_CODEC_INPUT, input);
    readDialogPath(dialog, IDC_CODEC_OUTPUT, output);
    const OutputUse use = outputUse(input, output);
    if (use == OutputUse::Refused) {
        return TRUE;
    }
    convert(dialog, operation, input, output, use);
    EndDialog(dialog, operation == Operation::Compress ? IDC_CODEC_COMPRESS : IDC_CODEC_RESTORE);
    return TRUE;
}

INT_PTR onDepthChosen(HWND dialog) {
    const LRESULT selected = SendDlgItemMessageA(dialog, IDC_CODEC_DEPTH, CB_GETCURSEL, 0, 0);
    if (selected >= 0 && selected <= MaxDepth - MinDepth) {
        uiState().depth = MinDepth + static_cast<int32_t>(selected);
    }
    return FALSE;
}

INT_PTR onCommand(HWND dialog, WPARAM wParam) {
    switch (LOWORD(wParam)) {
    case IDC_CODEC_BROWSE:
        return onBrowse(dialog);
    case IDC_CODEC_COMPRESS:
        return onConvert(dialog, Operation::Compress);
    case IDC_CODEC_RESTORE:
        return onConvert(dialog, Operation::Restore);
    case IDOK:
    case IDCANCEL:
        EndDialog(dialog, LOWORD(wParam));
        return TRUE;
    case IDC_CODEC_DEPTH:
        switch (HIWORD(wParam)) {
        case CBN_SELCHANGE:
            return onDepthChosen(dialog);
        case CBN_EDITCHANGE:
            return onDepthTyped(dialog);
        case CBN_KILLFOCUS:
            settleDepthField(dialog);
            return FALSE;
        default:
            return FALSE;
        }
    default:
        return FALSE;
    }
}

} // namespace

INT_PTR CALLBACK codecDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_INITDIALOG:
        return onInitDialog(dialog, reinterpret_cast<const char*>(lParam));
    case WM_COMMAND: {
        // The warnings and questions a command raises belong to the dialog, not to the window
        // behind it.
        WarningOwner front(dialog);
        return onCommand(dialog, wParam);
    }
    default:
        return FALSE;
    }
}

void showCodecDialog(HWND owner, const char* input) {
    runModalDialog(owner, IDD_CODEC, codecDialogProc, reinterpret_cast<LPARAM>(input));
}

} // namespace talvex

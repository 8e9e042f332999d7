// The main window: its creation, its procedure, the painting of the report text and the photos
// dropped on it.
#include "frontend/frontend.h"
#include "ui/ui.h"

#include <shellapi.h>

#include <string>

namespace talvex {

namespace {

// The report's fixed-pitch font. Asked for at weight 550; the font mapper rounds that to the
// nearest weight the face has.
HFONT createReportFont() {
    return CreateFontA(16, 8, 0, 0, 550, FALSE, FALSE, FALSE, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                       "Courier New");
}

LRESULT onCommand(HWND window, WPARAM wParam, LPARAM lParam) {
    // By the low word alone, so a menu choice and an accelerator act alike.
    switch (LOWORD(wParam)) {
    case IDM_ABOUT:
        showAboutDialog(window);
        return 0;
    case IDM_EXIT:
        DestroyWindow(window);
        return 0;
    case IDM_CODEC:
        showCodecDialog(window);
        return 0;
    case IDM_COMPARE:
        showCompareDialog(window);
        return 0;
    default:
        return DefWindowProcA(window, WM_COMMAND, wParam, lParam);
    }
}

LRESULT onPaint(HWND window) {
    PAINTSTRUCT paint{};
    HDC dc = BeginPaint(window, &paint);
    RECT client{};
    GetClientRect(window, &client);
    paintReport(dc, client);
    EndPaint(window, &paint);
    return 0;
}

// A drop while a dialog or a box is open over the window (the window is then disabled) would open
// a second dialog under the first: it is let go. Of several files, the first is taken.
LRESULT onDropFiles(HWND window, HDROP drop) {
    PathBuffer path{};
    // A path too long for the buffer would come cut short: it is let go too.
    const UINT length = DragQueryFileA(drop, 0, nullptr, 0);
    const bool taken = length > 0 && length < path.size() &&
                       DragQueryFileA(drop, 0, path.data(), static_cast<UINT>(path.size())) > 0;
    DragFinish(drop);
    if (taken && IsWindowEnabled(window)) {
        openPhoto(window, path.data());
    }
    return 0;
}

LRESULT onDestroy(HWND window) {
    if (uiState().warningOwner == window) {
        uiState().warningOwner = nullptr;
    }
    PostQuitMessage(0);
    return 0;
}

} // namespace

WindowPlacement mainWindowPlacement(int screenWidth, int screenHeight) {
    return {screenWidth / 2 - 250, screenHeight / 2 - 100, 460, 200};
}

void paintReport(HDC dc, RECT client) {
    // The previous font is not put back: the paint device context ends with EndPaint.
    SelectObject(dc, uiState().reportFont.get());
    client.top += 10;
    // Format 0: left-aligned from the top, a new line at each line feed, no wrapping; what does
    // not fit is clipped.
    DrawTextA(dc, uiState().report.data(), -1, &client, 0);
}

void openPhoto(HWND window, std::string_view path) {
    const std::string input(path);
    if (fileKindByName(input) == FileKind::Other) {
        showWarning(OnlyKvzOrBmpText);
        return;
    }
    showCodecDialog(window, input.c_str());
}

HWND createMainWindow(HINSTANCE instance, int showCommand) {
    UiState& state = uiState();
    state.instance = instance;
    if (!state.reportFont) {
        state.reportFont.reset(createReportFont());
    }
    setReportText(state.report, IntroductoryText);
    state.screenWidth = GetSystemMetrics(SM_CXSCREEN);
    state.screenHeight = GetSystemMetrics(SM_CYSCREEN);

    const WindowPlacement place = mainWindowPlacement(state.screenWidth, state.screenHeight);
    HWND window =
        CreateWindowExA(0, state.className.data(), state.title.data(), WS_OVERLAPPEDWINDOW, place.x,
                        place.y, place.width, place.height, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) {
        return nullptr;
    }
    // Photos dropped from a file manager arrive as WM_DROPFILES.
    DragAcceptFiles(window, TRUE);
    ShowWindow(window, showCommand);
    UpdateWindow(window);
    return window;
}

LRESULT CALLBACK mainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        // In front until a dialog opens over it: the warnings shown meanwhile are its own.
        uiState().warningOwner = window;
        return 0;
    case WM_COMMAND:
        return onCommand(window, wParam, lParam);
    case WM_PAINT:
        return onPaint(window);
    case WM_DROPFILES:
        return onDropFiles(window, reinterpret_cast<HDROP>(wParam));
    case WM_DESTROY:
        return onDestroy(window);
    default:
        return DefWindowProcA(window, message, wParam, lParam);
    }
}

} // namespace talvex

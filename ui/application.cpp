// Start-up of the Windows program: window names, the window class, the notice, the main window
// and the message loop.
#include "ui/ui.h"

#include <string>

namespace talvex {

void loadWindowNames(HINSTANCE instance) {
    UiState& state = uiState();
    // LoadStringA cuts to the buffer and always terminates; a missing string leaves it empty.
    LoadStringA(instance, IDS_TITLE, state.title.data(), static_cast<int>(state.title.size()));
    LoadStringA(instance, IDS_CLASS_NAME, state.className.data(),
                static_cast<int>(state.className.size()));
}

bool registerMainWindowClass(HINSTANCE instance) {
    WNDCLASSEXA windowClass{};
    // The structure's own size for this build: 80 bytes in a 64-bit program (48 is the 32-bit
    // size, which a 64-bit RegisterClassExA refuses).
    windowClass.cbSize = sizeof(WNDCLASSEXA);
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = mainWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_TALVEX));
    windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszMenuName = MAKEINTRESOURCEA(IDR_MAIN_MENU);
    windowClass.lpszClassName = uiState().className.data();
    // No small icon of its own: the system takes the 16 x 16 image of the class icon.
    windowClass.hIconSm = nullptr;
    return RegisterClassExA(&windowClass) != 0;
}

int runMessageLoop(HACCEL accelerators) {
    MSG message{};
    // GetMessageA gives -1 on an error; that ends the loop too instead of spinning on it.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (!TranslateAcceleratorA(message.hwnd, accelerators, &message)) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
        }
    }
    return static_cast<int>(message.wParam);
}

std::string firstArgument(std::string_view commandLine) {
    std::string argument;
    size_t at = commandLine.find_first_not_of(" \t");
    bool quoted = false;
    for (; at < commandLine.size(); ++at) {
        const char c = commandLine[at];
        if (c == '"') {
            quoted = !quoted;
        } else if ((c == ' ' || c == '\t') && !quoted) {
            break;
        } else {
            argument += c;
        }
    }
    return argument;
}

int runApplication(HINSTANCE instance, int showCommand, std::string_view commandLine) {
    showEngineWarningsAsBoxes();
    loadWindowNames(instance);
    // A failed registration shows as a main window that cannot be created.
    registerMainWindowClass(instance);

    const INT_PTR answer =
        DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_NOTICE), nullptr, noticeDialogProc, 0);
    if (answer != IDOK) {
        return 0;
    }
    HWND window = createMainWindow(instance, showCommand);
    if (window == nullptr) {
        return 0;
    }
    HACCEL accelerators = LoadAcceleratorsA(instance, MAKEINTRESOURCEA(IDR_ACCELERATORS));
    // The notice came first; the photo the program was started with opens over the window.
    if (const std::string photo = firstArgument(commandLine); !photo.empty()) {
        openPhoto(window, photo);
    }
    return runMessageLoop(accelerators);
}

} // namespace talvex

// The application shell under Wine: the start-up notice, the main window, its menu,
// accelerators and painting, the resources, the command line, and the real talvex.exe starting
// (with a photo or without) and ending.
#include "gui_driver.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using talvex::testing::ChildProcess;
using talvex::testing::clickItem;
using talvex::testing::DialogDriver;
using talvex::testing::isItemChecked;
using talvex::testing::isItemEnabled;
using talvex::testing::itemText;
using talvex::testing::postClick;
using talvex::testing::pumpMessages;
using talvex::testing::waitForProcessWindow;

namespace {

// Checks the program at two levels: in this process, by creating its dialogs and main window,
// feeding them messages and reading back their state, and from outside, by starting talvex.exe and
// driving its windows by handle. A click that is sent has taken effect when the call returns; a
// posted one needs a running message loop. The tests of the main window share talvex::uiState()
// and the thread's message queue, which their fixture drains afterwards. Resources come from the
// test's own module in some tests and from the built program, loaded as data, in others.
constexpr const char* NoticeCaption = "Reversible compression of low-order bits";

HINSTANCE testInstance() {
    return GetModuleHandleA(nullptr);
}

// A modeless copy of a dialog: hidden (the templates have no WS_VISIBLE), WM_INITDIALOG done.
class ModelessDialog {
public:
    // If the dialog cannot be created the handle is null, so each test asserts on get() before
    // using it.
    ModelessDialog(int templateId, DLGPROC procedure)
        : dialog_(CreateDialogParamA(testInstance(), MAKEINTRESOURCEA(templateId), nullptr,
                                     procedure, 0)) {}
    // Not copyable, because the destructor destroys the window and two owners would destroy it
    // twice.
    ModelessDialog(const ModelessDialog&) = delete;
    ModelessDialog& operator=(const ModelessDialog&) = delete;
    ~ModelessDialog() {
        if (dialog_ != nullptr) {
            DestroyWindow(dialog_);
        }
    }
    HWND get() const { return dialog_; }

private:
    HWND dialog_;
};

// The main window as the program makes it, destroyed at the end of the test.
class MainWindowTest : public ::testing::Test {
protected:
    // Prepares what createMainWindow builds on: first the names, then the window class. The window
    // itself is left to create(), so that each test picks its own show command.
    void SetUp() override {
        talvex::loadWindowNames(testInstance());
        talvex::registerMainWindowClass(testInstance());
    }
    void TearDown() override {
        // The handle may be stale: the Exit test has its window destroyed by the message loop, so
        // IsWindow is asked first.
        if (window_ != nullptr && IsWindow(window_)) {
            DestroyWindow(window_);
        }
        // Drop the WM_QUIT that WM_DESTROY posts, so it cannot end a later test's loop.
        pumpMessages();
        MSG quit{};
        while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
    }
    HWND create(int showCommand) {
        // The handle is kept in the fixture, so TearDown destroys the window even when a failed
        // ASSERT leaves the test early.
        window_ = talvex::createMainWindow(testInstance(), showCommand);
        return window_;
    }

    HWND window_ = nullptr;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The notice
// ---------------------------------------------------------------------------------------------

TEST(NoticeDialog, RadioButtonsSwitchOkAndCancel) {
    ModelessDialog notice(IDD_NOTICE, talvex::noticeDialogProc);
    HWND d = notice.get();
    ASSERT_NE(d, nullptr);

    // The dialog must open with the "ignore" choice made, which leaves Cancel as the only way out.
    EXPECT_TRUE(isItemChecked(d, IDC_NOTICE_IGNORE));
    EXPECT_FALSE(isItemChecked(d, IDC_NOTICE_READ));
    EXPECT_FALSE(isItemEnabled(d, IDOK));
    EXPECT_TRUE(isItemEnabled(d, IDCANCEL));

    // clickItem sends the click, so the dialog has handled it by the next line and no messages
    // need pumping.
    clickItem(d, IDC_NOTICE_READ);
    EXPECT_TRUE(isItemChecked(d, IDC_NOTICE_READ));
    EXPECT_FALSE(isItemChecked(d, IDC_NOTICE_IGNORE));
    EXPECT_TRUE(isItemEnabled(d, IDOK));
    EXPECT_FALSE(isItemEnabled(d, IDCANCEL));

    // Going back shows that the buttons follow the present choice and are not merely unlocked
    // once.
    clickItem(d, IDC_NOTICE_IGNORE);
    EXPECT_TRUE(isItemChecked(d, IDC_NOTICE_IGNORE));
    EXPECT_FALSE(isItemChecked(d, IDC_NOTICE_READ));
    EXPECT_FALSE(isItemEnabled(d, IDOK));
    EXPECT_TRUE(isItemEnabled(d, IDCANCEL));
}

TEST(NoticeDialog, InitDialogPlacesItselfFromItsClientSize) {
    ModelessDialog notice(IDD_NOTICE, talvex::noticeDialogProc);
    ASSERT_NE(notice.get(), nullptr);
    // The template's client size in pixels, as the dialog saw it before moving itself.
    RECT client{0, 0, 265, 102};
    // MapDialogRect turns dialog units into pixels using the dialog's own font: 4 horizontal units
    // make one base width and 8 vertical units one base height. With 6 x 13 base units, 265 * 6 /
    // 4 = 397.5 becomes 398 and 102 * 13 / 8 = 165.75 becomes 166.
    ASSERT_TRUE(MapDialogRect(notice.get(), &client));
    const int w = client.right;
    const int h = client.bottom;

    RECT outer{};
    GetWindowRect(notice.get(), &outer);
    // These four checks hold the placement rule for whatever font is in use. The plain numbers
    // further down also pin the font, so if only those fail, look at the fonts first.
    EXPECT_EQ(outer.left, w - 80);
    EXPECT_EQ(outer.top, h);
    EXPECT_EQ(outer.right - outer.left, w + 10);
    EXPECT_EQ(outer.bottom - outer.top, h + 35);

    // With the prefix's fonts (Tahoma for "MS Shell Dlg", 6 x 13 base units) the client is
    // 398 x 166 pixels.
    EXPECT_EQ(w, 398);
    EXPECT_EQ(h, 166);
    EXPECT_EQ(outer.left, 318);
    EXPECT_EQ(outer.top, 166);
    EXPECT_EQ(outer.right - outer.left, 408);
    EXPECT_EQ(outer.bottom - outer.top, 201);
}

TEST(NoticeDialog, ModalEndsWithTheButtonPressed) {
    struct Case {
        const char* name;
        bool readFirst;
        int button;
    };
    const Case cases[] = {{"read, then OK", true, IDOK}, {"Cancel", false, IDCANCEL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool okWasEnabled = false;
        // The driver must exist before DialogBoxParamA, which does not return until the dialog
        // ends; the handler runs during that call. A new driver for each case starts with empty
        // records, so exactly one caption is expected below.
        DialogDriver driver([&](HWND d) {
            if (c.readFirst) {
                clickItem(d, IDC_NOTICE_READ);
            }
            // Read after the optional radio click and before the button is pressed, so it must
            // equal readFirst in both cases.
            okWasEnabled = isItemEnabled(d, IDOK);
            // The click is posted because the handler is still inside the dialog's activation; the
            // dialog acts on it once its modal loop runs.
            postClick(d, c.button);
        });
        const INT_PTR result = DialogBoxParamA(testInstance(), MAKEINTRESOURCEA(IDD_NOTICE),
                                               nullptr, talvex::noticeDialogProc, 0);
        EXPECT_EQ(result, c.button);
        EXPECT_EQ(okWasEnabled, c.readFirst);
        ASSERT_EQ(driver.dialogCaptions.size(), 1u);
        EXPECT_EQ(driver.dialogCaptions[0], NoticeCaption);
    }
}

// ---------------------------------------------------------------------------------------------
// The main window
// ---------------------------------------------------------------------------------------------

TEST(MainWindowPlacement, CentresOnScreenWithoutClamping) {
    // The expected position is half the screen less 250 across and less 100 down, with integer
    // division: 1024 / 2 - 250 = 262 and 768 / 2 - 100 = 284, while 1023 / 2 = 511 gives 261. The
    // window is 460 wide, not 500, so its middle lies 20 pixels left of the screen's.
    struct Case {
        int screenWidth, screenHeight, x, y;
    };
    const Case cases[] = {
        {1024, 768, 262, 284},
        {1023, 767, 261, 283}, // halves truncated
        {400, 300, -50, 50},   // narrower than 500: partly off the left edge
        {1920, 1080, 710, 440},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.screenWidth) + " x " + std::to_string(c.screenHeight));
        const talvex::WindowPlacement place =
            talvex::mainWindowPlacement(c.screenWidth, c.screenHeight);
        EXPECT_EQ(place.x, c.x);
        EXPECT_EQ(place.y, c.y);
        EXPECT_EQ(place.width, 460);
        EXPECT_EQ(place.height, 200);
    }
}

TEST_F(MainWindowTest, CreateUsesScreenSizeTitleAndIntroductoryText) {
    // A leftover text is planted first, so that finding IntroductoryText later proves that
    // creating the window replaced the report.
    std::strcpy(talvex::uiState().report.data(), "an earlier report");
    HWND w = create(SW_HIDE);
    ASSERT_NE(w, nullptr);

    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);
    RECT outer{};
    GetWindowRect(w, &outer);
    // Worked out from the real screen, so the test holds at any resolution; the fixed numbers
    // apply only to a 1024 x 768 screen.
    EXPECT_EQ(outer.left, screenWidth / 2 - 250);
    EXPECT_EQ(outer.top, screenHeight / 2 - 100);
    EXPECT_EQ(outer.right - outer.left, 460);
    EXPECT_EQ(outer.bottom - outer.top, 200);
    if (screenWidth == 1024 && screenHeight == 768) { // the null driver's screen
        EXPECT_EQ(outer.left, 262);
        EXPECT_EQ(outer.top, 284);
    }

    EXPECT_EQ(talvex::testing::windowText(w), "Talvex - 24 bit BMP files compression tool");
    // WS_OVERLAPPEDWINDOW is several bits together. Masking and comparing with the whole value
    // demands all of them, where a plain nonzero test would accept one.
    EXPECT_EQ(GetWindowLongPtrA(w, GWL_STYLE) & WS_OVERLAPPEDWINDOW, WS_OVERLAPPEDWINDOW);
    EXPECT_EQ(std::string(talvex::uiState().report.data()), talvex::IntroductoryText);
    EXPECT_EQ(talvex::uiState().instance, testInstance());
    EXPECT_EQ(talvex::uiState().screenWidth, screenWidth);

    std::array<char, 32> className{};
    GetClassNameA(w, className.data(), static_cast<int>(className.size()));
    EXPECT_STREQ(className.data(), "Talvex");
    EXPECT_EQ(GetClassLongPtrA(w, GCL_STYLE), CS_HREDRAW | CS_VREDRAW);
    EXPECT_NE(GetClassLongPtrA(w, GCLP_HICON), 0);
}

TEST_F(MainWindowTest, MenuHasTheCommandsInOrder) {
    HWND w = create(SW_HIDE);
    ASSERT_NE(w, nullptr);
    HMENU bar = GetMenu(w);
    ASSERT_NE(bar, nullptr);

    struct Item {
        const char* popup;
        const char* text;
        UINT id;
    };
    const std::vector<Item> expected = {{"&File", "E&xit", IDM_EXIT},
                                        {"Tools", "Compress/Restore...", IDM_CODEC},
                                        {"Tools", "Compare files...", IDM_COMPARE},
                                        {"&Help", "&About ...", IDM_ABOUT}};
    std::vector<Item> seen;
    std::vector<std::string> texts; // keeps the strings that `seen` points into
    // The reserve is needed for correctness: `seen` holds raw pointers into these strings, and
    // growing the vector would move them, short strings with their characters inside. Three popups
    // and four items make 7 strings, well under 16; raise the number if the menu grows past it.
    texts.reserve(16);
    for (int p = 0; p < GetMenuItemCount(bar); ++p) {
        std::array<char, 64> popupText{};
        GetMenuStringA(bar, p, popupText.data(), static_cast<int>(popupText.size()), MF_BYPOSITION);
        texts.emplace_back(popupText.data());
        const char* popupName = texts.back().c_str();
        HMENU popup = GetSubMenu(bar, p);
        ASSERT_NE(popup, nullptr);
        for (int i = 0; i < GetMenuItemCount(popup); ++i) {
            std::array<char, 64> itemText{};
            GetMenuStringA(popup, i, itemText.data(), static_cast<int>(itemText.size()),
                           MF_BYPOSITION);
            texts.emplace_back(itemText.data());
            // GetMenuItemID takes a position, not an id, and so matches the MF_BYPOSITION lookup
            // of the text.
            seen.push_back({popupName, texts.back().c_str(), GetMenuItemID(popup, i)});
        }
    }
    // Must be an ASSERT, as the loop below indexes both lists by the expected size.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_STREQ(seen[i].popup, expected[i].popup) << i;
        EXPECT_STREQ(seen[i].text, expected[i].text) << i;
        EXPECT_EQ(seen[i].id, expected[i].id) << i;
    }
}

TEST_F(MainWindowTest, ExitCommandEndsTheMessageLoopWithZero) {
    HWND w = create(SW_HIDE);
    ASSERT_NE(w, nullptr);
    // Posted before the loop starts, because runMessageLoop blocks this thread until a WM_QUIT
    // arrives. The command waits in the queue and is handled once the loop runs.
    PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDM_EXIT, 0), 0);
    HACCEL accelerators = LoadAcceleratorsA(testInstance(), MAKEINTRESOURCEA(IDR_ACCELERATORS));
    EXPECT_EQ(talvex::runMessageLoop(accelerators), 0);
    EXPECT_FALSE(IsWindow(w));
}

namespace {

// Ink rows of a window's client area: for each pixel row, whether any pixel differs from the
// window background colour.
std::vector<bool> inkRows(HWND window) {
    RECT client{};
    GetClientRect(window, &client);
    const int width = client.right;
    const int height = client.bottom;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height; // top-down
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a row has no padding, so pixel (x, y) is simply element y * width + x.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HDC windowDc = GetDC(window);
    HDC memoryDc = CreateCompatibleDC(windowDc);
    HBITMAP section = CreateDIBSection(windowDc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    // All rows start blank and stay so if the bitmap cannot be made; firstInkRow then gives -1.
    std::vector<bool> rows(static_cast<size_t>(height), false);
    if (section != nullptr && bits != nullptr) {
        HGDIOBJ old = SelectObject(memoryDc, section);
        BitBlt(memoryDc, 0, 0, width, height, windowDc, 0, 0, SRCCOPY);
        // GDI may batch its drawing. The copy has to be finished before the bitmap's memory is
        // read directly.
        GdiFlush();
        const COLORREF background = GetSysColor(COLOR_WINDOW);
        // A COLORREF keeps red in its lowest byte, a 32-bit DIB pixel keeps blue there, so the
        // channels are put together anew. Red 0x11, green 0x22 and blue 0x33 are 0x332211 as a
        // COLORREF and 0x112233 here.
        const uint32_t plain =
            (GetRValue(background) << 16) | (GetGValue(background) << 8) | GetBValue(background);
        const auto* pixels = static_cast<const uint32_t*>(bits);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The top byte of such a pixel carries no colour and is masked off before
                // comparing.
                if ((pixels[y * width + x] & 0xFFFFFF) != plain) {
                    rows[static_cast<size_t>(y)] = true;
                    break;
                }
            }
        }
        // The bitmap has to be selected out of the DC before it can be deleted.
        SelectObject(memoryDc, old);
        DeleteObject(section);
    }
    DeleteDC(memoryDc);
    ReleaseDC(window, windowDc);
    return rows;
}

int firstInkRow(const std::vector<bool>& rows) {
    for (size_t y = 0; y < rows.size(); ++y) {
        if (rows[y]) {
            return static_cast<int>(y);
        }
    }
    // -1 stands for no ink at all; an empty vector gives it too.
    return -1;
}

int lastInkRow(const std::vector<bool>& rows) {
    // The index is unsigned, so it is tested before it is lowered: three rows are visited as 2, 1,
    // 0, and no rows end the loop at once without wrapping round.
    for (size_t y = rows.size(); y-- > 0;) {
        if (rows[y]) {
            return static_cast<int>(y);
        }
    }
    return -1;
}

void repaint(HWND window) {
    // TRUE has the background erased as well, so ink from an earlier report cannot survive into
    // the next measurement. UpdateWindow then has the window paint at once instead of when its
    // queue runs empty.
    InvalidateRect(window, nullptr, TRUE);
    UpdateWindow(window);
    pumpMessages();
}

} // namespace

TEST_F(MainWindowTest, PaintDrawsReportFromTenPixelsBelowTheTop) {
    // The window has to be visible, since inkRows copies the pixels from its own DC; it is shown
    // without taking the activation.
    HWND w = create(SW_SHOWNOACTIVATE);
    ASSERT_NE(w, nullptr);
    repaint(w);

    // Seven lines of the 16-pixel font, the first cell starting at row 10.
    std::vector<bool> rows = inkRows(w);
    ASSERT_GT(rows.size(), 10u + 7 * 16);
    // Line n, counted from 0, fills rows 10 + 16n to 25 + 16n: the first 10 to 25, the seventh 106
    // to 121. Glyphs do not fill their cell, so the tests ask only that the ink starts and ends
    // within the right cells.
    const int first = firstInkRow(rows);
    EXPECT_GE(first, 10);
    EXPECT_LT(first, 10 + 16);
    const int last = lastInkRow(rows);
    EXPECT_GE(last, 10 + 6 * 16);
    EXPECT_LT(last, 10 + 7 * 16);

    // A report is drawn whole on each repaint; a line too long for the window is clipped at the
    // right, never wrapped onto a second line.
    talvex::setReportText(talvex::uiState().report, std::string(200, 'W'));
    repaint(w);
    rows = inkRows(w);
    EXPECT_GE(firstInkRow(rows), 10);
    // A wrapped remainder would put ink at row 26 or below.
    EXPECT_LT(lastInkRow(rows), 10 + 16);

    // An empty report must leave the client area blank, which also shows that the row of W is
    // gone.
    talvex::setReportText(talvex::uiState().report, "");
    repaint(w);
    EXPECT_EQ(firstInkRow(inkRows(w)), -1);
}

TEST_F(MainWindowTest, ReportFontIsFixedPitchCourierNew) {
    HWND w = create(SW_HIDE);
    ASSERT_NE(w, nullptr);
    HDC dc = GetDC(w);
    SelectObject(dc, talvex::uiState().reportFont.get());
    std::array<char, LF_FACESIZE> face{};
    // GetTextFaceA names the face the system really selected, so a substitute for a missing
    // Courier New would show up here.
    GetTextFaceA(dc, static_cast<int>(face.size()), face.data());
    TEXTMETRICA metrics{};
    GetTextMetricsA(dc, &metrics);
    ReleaseDC(w, dc);
    EXPECT_STREQ(face.data(), "Courier New");
    EXPECT_EQ(metrics.tmHeight, 16);
    // TMPF_FIXED_PITCH set means variable pitch (the bit's name says the opposite).
    EXPECT_EQ(metrics.tmPitchAndFamily & TMPF_FIXED_PITCH, 0);
}

// ---------------------------------------------------------------------------------------------
// Accelerators
// ---------------------------------------------------------------------------------------------

namespace {

// Filled by recordingProc, which has no other link to the test; cleared before each case so that
// counts do not add up.
std::vector<WPARAM> commandsSeen;

// Records each WM_COMMAND and goes no further with it; other messages get the default handling,
// which window creation relies on.
LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) {
        commandsSeen.push_back(wParam);
        return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

} // namespace

TEST(Accelerators, TableHoldsAltQuestionMarkAndSlashAsCharacters) {
    HACCEL table = LoadAcceleratorsA(testInstance(), MAKEINTRESOURCEA(IDR_ACCELERATORS));
    ASSERT_NE(table, nullptr);
    std::array<ACCEL, 8> entries{};
    // There is room for 8 entries, so a result of 2 means that the table holds exactly two and was
    // not cut to fit.
    ASSERT_EQ(CopyAcceleratorTableA(table, entries.data(), static_cast<int>(entries.size())), 2);
    EXPECT_EQ(entries[0].fVirt, FALT); // no FVIRTKEY: character codes
    EXPECT_EQ(entries[0].key, '?');
    EXPECT_EQ(entries[0].cmd, IDM_ABOUT);
    EXPECT_EQ(entries[1].fVirt, FALT);
    EXPECT_EQ(entries[1].key, '/');
    EXPECT_EQ(entries[1].cmd, IDM_ABOUT);
}

TEST(Accelerators, AltCharacterTranslatesToAboutCommand) {
    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = recordingProc;
    windowClass.hInstance = testInstance();
    windowClass.lpszClassName = "TalvexAcceleratorProbe";
    RegisterClassExA(&windowClass);
    // Never shown: the probe serves only as the target of the translated commands.
    HWND probe = CreateWindowExA(0, windowClass.lpszClassName, "", WS_OVERLAPPED, 0, 0, 10, 10,
                                 nullptr, nullptr, testInstance(), nullptr);
    ASSERT_NE(probe, nullptr);
    HACCEL table = LoadAcceleratorsA(testInstance(), MAKEINTRESOURCEA(IDR_ACCELERATORS));

    std::array<BYTE, 256> keys{};
    // The last two cases must fail for different reasons: '?' arrives without Alt, which its entry
    // demands, and 'x' comes with Alt but has no entry.
    struct Case {
        UINT message;
        WPARAM character;
        bool alt;
        bool translated;
    };
    const Case cases[] = {
        {WM_SYSCHAR, '?', true, true},
        {WM_SYSCHAR, '/', true, true},
        {WM_CHAR, '?', false, false},
        {WM_SYSCHAR, 'x', true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(1, static_cast<char>(c.character)) + (c.alt ? " with Alt" : ""));
        // The high bit, 0x80, marks a key as down. TranslateAcceleratorA takes the state of Alt
        // from the thread's keyboard state, not from the message, so it has to be set for each
        // case.
        keys[VK_MENU] = c.alt ? 0x80 : 0;
        SetKeyboardState(keys.data());
        commandsSeen.clear();
        MSG message{probe, c.message, c.character, 0, 0, {}};
        // The message is built by hand and never queued. A match sends WM_COMMAND straight to the
        // probe, so commandsSeen is complete when the call returns.
        EXPECT_EQ(TranslateAcceleratorA(probe, table, &message) != 0, c.translated);
        if (c.translated) {
            ASSERT_EQ(commandsSeen.size(), 1u);
            EXPECT_EQ(LOWORD(commandsSeen[0]), IDM_ABOUT);
            EXPECT_EQ(HIWORD(commandsSeen[0]), 1); // from an accelerator
        } else {
            EXPECT_TRUE(commandsSeen.empty());
        }
    }
    // Alt is released again, or later tests on this thread would see it held down.
    keys[VK_MENU] = 0;
    SetKeyboardState(keys.data());
    DestroyWindow(probe);
}

// ---------------------------------------------------------------------------------------------
// Resources of the real program
// ---------------------------------------------------------------------------------------------

namespace {

// talvex.exe loaded as data, to read its resources.
class ProgramImage {
public:
    // Loaded as data, the program runs none of its code; the handle serves only for looking up
    // resources. The path is converted first because TALVEX_EXE may be in Unix form.
    ProgramImage()
        : module_(LoadLibraryExA(talvex::testing::windowsPath(TALVEX_EXE).c_str(), nullptr,
                                 LOAD_LIBRARY_AS_DATAFILE)) {}
    ProgramImage(const ProgramImage&) = delete;
    ProgramImage& operator=(const ProgramImage&) = delete;
    ~ProgramImage() {
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

#pragma pack(push, 2)
// An icon group resource: a header and one entry per image.
struct IconGroupHeader {
    WORD reserved;
    WORD type;
    WORD count;
};
// The packing matters: the fields add up to 14 bytes, which default alignment would pad to 16
// because of the DWORD. After the 6-byte header the entries therefore start at offsets 6 and 20.
struct IconGroupEntry {
    BYTE width;
    BYTE height;
    BYTE colourCount;
    BYTE reserved;
    WORD planes;
    WORD bitCount;
    DWORD bytesInResource;
    WORD id;
};
#pragma pack(pop)

} // namespace

TEST(ProgramResources, StringsNameTheWindowAndItsClass) {
    ProgramImage program;
    ASSERT_NE(program.get(), nullptr);
    std::array<char, 100> text{};
    // LoadStringA returns the length copied, and 0 when the string is missing.
    ASSERT_GT(LoadStringA(program.get(), IDS_TITLE, text.data(), static_cast<int>(text.size())), 0);
    EXPECT_STREQ(text.data(), "Talvex - 24 bit BMP files compression tool");
    ASSERT_GT(
        LoadStringA(program.get(), IDS_CLASS_NAME, text.data(), static_cast<int>(text.size())), 0);
    EXPECT_STREQ(text.data(), "Talvex");
}

TEST(ProgramResources, VersionRecordIsOneZeroZeroOne) {
    const std::string path = talvex::testing::windowsPath(TALVEX_EXE);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, block.data()));
    // Will point into `block`, not to a copy, so the buffer has to outlive its use.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    // Each DWORD packs two 16-bit parts, the higher one first: 0x00010000 is 1.0 and 0x00000001 is
    // 0.1, together 1.0.0.1.
    EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
    EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
    EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
}

TEST(ProgramResources, IconGroupHoldsTwoSixteenColourImages) {
    ProgramImage program;
    ASSERT_NE(program.get(), nullptr);
    HRSRC found = FindResourceA(program.get(), MAKEINTRESOURCEA(IDI_TALVEX),
                                MAKEINTRESOURCEA(14)); // RT_GROUP_ICON
    ASSERT_NE(found, nullptr);
    const DWORD size = SizeofResource(program.get(), found);
    // The pointer leads into the loaded module and needs no freeing, but it is good only while
    // `program` lives.
    const auto* bytes = static_cast<const BYTE*>(LockResource(LoadResource(program.get(), found)));
    ASSERT_NE(bytes, nullptr);
    ASSERT_GE(size, sizeof(IconGroupHeader));
    IconGroupHeader header{};
    std::memcpy(&header, bytes, sizeof header);
    ASSERT_EQ(header.count, 2);
    // Checked before any entry is copied: 6 + 2 * 14 = 34 bytes at the least.
    ASSERT_GE(size, sizeof header + 2 * sizeof(IconGroupEntry));
    std::vector<int> widths;
    for (int i = 0; i < 2; ++i) {
        IconGroupEntry entry{};
        std::memcpy(&entry, bytes + sizeof header + i * sizeof entry, sizeof entry);
        SCOPED_TRACE(i);
        EXPECT_EQ(entry.width, entry.height);
        EXPECT_EQ(entry.colourCount, 16);
        EXPECT_EQ(entry.bitCount, 4);
        widths.push_back(entry.width);
    }
    // The order counts as well: the 32-pixel image comes before the 16-pixel one.
    EXPECT_EQ(widths, (std::vector<int>{32, 16}));
}

// ---------------------------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------------------------

TEST(CommandLine, FirstArgumentIsThePhotoWithItsQuotesTakenAway) {
    // Blanks and tabs end the argument only outside quotes, and the quotes themselves are dropped
    // wherever they stand, so C:\My" "Photos\a.bmp stays one word with a space. A backslash before
    // a quote does not escape it, and an unclosed quote runs to the end of the line.
    struct Case {
        const char* commandLine;
        const char* argument;
    };
    const Case cases[] = {
        {"", ""},
        {" \t ", ""},
        {"\"\"", ""},
        {"C:\\Photos\\a.bmp", "C:\\Photos\\a.bmp"},
        {"\"C:\\My Photos\\a b.bmp\"", "C:\\My Photos\\a b.bmp"}, // as "Open with" gives it
        {"  \"C:\\x.bmp\"\tsecond.bmp", "C:\\x.bmp"},             // the first of several
        {"a.bmp b.bmp", "a.bmp"},
        {"C:\\My\" \"Photos\\a.bmp", "C:\\My Photos\\a.bmp"}, // quotes inside a word
        {"\"C:\\Photos\\\"", "C:\\Photos\\"},                 // backslashes stand
        {"\"C:\\unclosed quote.bmp", "C:\\unclosed quote.bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commandLine);
        EXPECT_EQ(talvex::firstArgument(c.commandLine), c.argument);
    }
}

// ---------------------------------------------------------------------------------------------
// The real program
// ---------------------------------------------------------------------------------------------

TEST(Program, CancelOnNoticeExitsWithZeroAndNoMainWindow) {
    ChildProcess program(TALVEX_EXE);
    ASSERT_TRUE(program.started());
    HWND notice = waitForProcessWindow(program.id(), "#32770", NoticeCaption, 20s);
    ASSERT_NE(notice, nullptr);
    // Posted to the other process as the command a press of Cancel would bring, so the test does
    // not wait inside the program's handler.
    PostMessageA(notice, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    EXPECT_EQ(program.waitForExit(20s), 0u);
    EXPECT_EQ(waitForProcessWindow(program.id(), "Talvex", nullptr, 0ms), nullptr);
}

TEST(Program, AcknowledgedNoticeOpensMainWindowAndFileExitEndsWithZero) {
    ChildProcess program(TALVEX_EXE);
    ASSERT_TRUE(program.started());
    HWND notice = waitForProcessWindow(program.id(), "#32770", NoticeCaption, 20s);
    ASSERT_NE(notice, nullptr);
    // Sent, even across processes: the program has dealt with the click when this returns, so OK
    // can be checked straight away.
    clickItem(notice, IDC_NOTICE_READ);
    EXPECT_TRUE(isItemEnabled(notice, IDOK));
    PostMessageA(notice, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);

    HWND main = waitForProcessWindow(program.id(), "Talvex",
                                     "Talvex - 24 bit BMP files compression tool", 20s);
    ASSERT_NE(main, nullptr);
    PostMessageA(main, WM_COMMAND, MAKEWPARAM(IDM_EXIT, 0), 0);
    EXPECT_EQ(program.waitForExit(20s), 0u);
}

TEST(Program, StartedWithAPhotoOpensItOverTheMainWindowOnceTheNoticeIsRead) {
    // The quoted path with a space, as "Open with" and a drop onto the program's icon give it.
    // Nothing is read from it before an operation starts, so it need not exist.
    ChildProcess program(TALVEX_EXE, "\"C:\\Photos\\my holiday.BMP\"");
    ASSERT_TRUE(program.started());
    HWND notice = waitForProcessWindow(program.id(), "#32770", NoticeCaption, 20s);
    ASSERT_NE(notice, nullptr);
    // A timeout of 0 makes a single pass: while the notice is up, the options dialog must not be
    // there yet. Both have the class "#32770", so the caption tells them apart.
    EXPECT_EQ(waitForProcessWindow(program.id(), "#32770", "Compress/Restore options", 0ms),
              nullptr);
    clickItem(notice, IDC_NOTICE_READ);
    PostMessageA(notice, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);

    HWND codec = waitForProcessWindow(program.id(), "#32770", "Compress/Restore options", 20s);
    ASSERT_NE(codec, nullptr);
    // No waiting here: the main window is expected to own the options dialog and so must already
    // be shown.
    HWND main = waitForProcessWindow(program.id(), "Talvex", nullptr, 0ms);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(GetWindow(codec, GW_OWNER), main);
    // The quotes of the command line are gone, and the output name is the input with .BMP, in
    // capitals here, replaced by .kvz. A .BMP input leaves Compress enabled and Restore disabled.
    EXPECT_EQ(itemText(codec, IDC_CODEC_INPUT), "C:\\Photos\\my holiday.BMP");
    EXPECT_EQ(itemText(codec, IDC_CODEC_OUTPUT), "C:\\Photos\\my holiday.kvz");
    EXPECT_TRUE(isItemEnabled(codec, IDC_CODEC_OUTPUT));
    EXPECT_TRUE(isItemEnabled(codec, IDC_CODEC_COMPRESS));
    EXPECT_FALSE(isItemEnabled(codec, IDC_CODEC_RESTORE));

    PostMessageA(codec, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    // The cancel was only posted, so the dialog gets up to 100 * 20 ms, about 2 seconds, to vanish
    // before the main window is told to exit.
    for (int i = 0; i < 100 && IsWindowVisible(codec); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(IsWindowVisible(codec));
    PostMessageA(main, WM_COMMAND, MAKEWPARAM(IDM_EXIT, 0), 0);
    EXPECT_EQ(program.waitForExit(20s), 0u);
}

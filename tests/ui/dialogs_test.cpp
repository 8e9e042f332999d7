// The dialogs under Wine, driven through their controls: Compress/Restore (proposals, depth chosen
// and typed, operations on real files and their reports, failures, existing and same-file
// outputs, outputs taken while an operation runs, a lack of memory, the original file given back,
// Enter and Escape, access keys), the windows warning boxes belong to, Compare, About, the real
// open-file dialog, the main window's commands that open them, the keyboard given back to it
// when they close, and photos dropped on it.
#include "bitmap/bitmap.h"
#include "common/files.h"
#include "common/large_blocks.h"
#include "engine/engine.h"
#include "frontend/frontend.h"
#include "gui_driver.h"
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <shlobj.h> // DROPFILES

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using talvex::PathBuffer;
using talvex::uiState;
using talvex::testing::clickItem;
using talvex::testing::DialogDriver;
using talvex::testing::isItemEnabled;
using talvex::testing::itemText;
using talvex::testing::postClick;
using talvex::testing::pumpMessages;
using talvex::testing::SeenMessageBox;

namespace {

// SetUp puts this text in the shared report. It resembles none of the reports expected below, so a
// test that finds it again afterwards has shown that the dialog wrote nothing.
constexpr const char* EarlierReport = " an earlier report ";
// Used both to recognise the dialog among the windows a driver sees and to check which window owns
// a warning box, so it has to match the caption in the dialog resource exactly.
constexpr const char* CodecCaption = "Compress/Restore options";
constexpr const char* CompareCaption = "Compare bitmap files";

// A null name gives the module of the running executable, so the dialog templates, accelerators
// and icon have to be linked into the test program itself. The handle is not reference counted and
// needs no release.
HINSTANCE testInstance() {
    return GetModuleHandleA(nullptr);
}

// What the substitute chooser hands back, and what it was asked.
std::string nextPick;
// Counts chooser calls since SetUp, so a test can show that a key press did not set off Browse.
int picksMade = 0;
HWND pickOwner = nullptr;

// Stands in for the open-file dialog through uiState().fileChooser and returns at once, so Browse
// can be tested without a modal window. An empty nextPick leaves an empty path.
void substituteChooser(HWND owner, PathBuffer& path) {
    ++picksMade;
    pickOwner = owner;
    // The whole buffer is zeroed first and at most size - 1 characters are copied, so the path
    // stays terminated even when nextPick is longer than the buffer; the excess is cut off.
    path.fill('\0');
    std::copy_n(nextPick.begin(), std::min(nextPick.size(), path.size() - 1), path.begin());
}

// A gradient with a little noise: compresses, and differs from any other seed.
talvex::Raster makePicture(int32_t width, int32_t height, uint32_t seed) {
    talvex::Raster picture;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so can't be used in a
    // function that returns one. The same goes for the helpers below that return a path or bytes.
    EXPECT_TRUE(talvex::allocateRaster(picture, width, height));
    // Unsigned arithmetic wraps, which is well defined. The multiplier is odd, so two different
    // seeds can't start from the same state, and seed 0 still gives a usable state of 1.
    uint32_t state = seed * 2654435761u + 1;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = picture.row(y);
        for (int32_t x = 0; x < width * 3; ++x) {
            state = state * 1664525u + 1013904223u;
            // x counts bytes, not pixels, so one colour channel rises by 9 from a pixel to its
            // neighbour, plus noise of 0 to 7. The sum wraps at 256: x = 100, y = 10 gives 300 +
            // 50 = 350, stored as 94 before the noise.
            row[x] = static_cast<uint8_t>(x * 3 + y * 5 + ((state >> 24) & 7));
        }
    }
    return picture;
}

// Runs `onceRunning` from a thread timer, that is once the modal loop of the dialog just
// activated takes messages and the dialog has settled its focus.
std::function<void()> onceRunning;

void CALLBACK runOnce(HWND /*window*/, UINT /*message*/, UINT_PTR id, DWORD /*time*/) {
    KillTimer(nullptr, id);
    const std::function<void()> run = std::move(onceRunning);
    onceRunning = nullptr;
    if (run) {
        run();
    }
}

void whenRunning(std::function<void()> run) {
    onceRunning = std::move(run);
    SetTimer(nullptr, 0, 1, runOnce);
}

// Every dialog test runs with a shown main window as the dialogs' owner, the substitute
// chooser, the engine's warnings as boxes, and a folder of its own for files.
class DialogTest : public ::testing::Test {
protected:
    // The window class has to be registered before the main window is created from it. The state
    // behind uiState() outlives a test, so depth, chooser and report are set again here rather
    // than trusted to be as the last test left them.
    void SetUp() override {
        talvex::loadWindowNames(testInstance());
        talvex::registerMainWindowClass(testInstance());
        talvex::showEngineWarningsAsBoxes();
        main_ = talvex::createMainWindow(testInstance(), SW_SHOWNOACTIVATE);
        ASSERT_NE(main_, nullptr);
        // Lets the messages from creating and showing the window be handled now, so they don't
        // arrive in the middle of a test.
        pumpMessages();
        // Several tests below rely on this being 1: the list opens with entry 1 selected, and
        // depth 1 is expected wherever nothing was chosen.
        uiState().depth = talvex::DefaultDepth;
        uiState().fileChooser = substituteChooser;
        talvex::setReportText(uiState().report, EarlierReport);
        nextPick.clear();
        picksMade = 0;
        pickOwner = nullptr;

        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Suite and test name together give each test its own folder. The path is absolute, so it
        // stays valid while a test changes the current directory. Leftovers of an interrupted run
        // are removed before the folder is made, since an existing output file would raise the
        // replace question.
        folder_ = std::filesystem::current_path() /
                  (std::string("work-") + test->test_suite_name() + "-" + test->name());
        std::filesystem::remove_all(folder_);
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override {
        uiState().fileChooser = talvex::chooseFile;
        // A test may have destroyed the main window itself, as the one on the owners of warning
        // boxes does.
        if (IsWindow(main_)) {
            DestroyWindow(main_);
        }
        pumpMessages();
        // A WM_QUIT left in the thread's queue would end the message loop of the next test's modal
        // dialog at once, so whatever is there is taken out.
        MSG quit{};
        while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
        }
        // The overload with an error code doesn't throw, so a file that can't be deleted doesn't
        // fail a test that has passed. The next run's SetUp clears the folder again.
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // A path in the test's folder, in the form the program would see it.
    std::string path(const char* name) const { return (folder_ / name).string(); }
    std::string writeBitmap(const char* name, int32_t width, int32_t height, uint32_t seed) {
        const std::string file = path(name);
        EXPECT_TRUE(
            talvex::writeBmp(file.c_str(), makePicture(width, height, seed), width, height));
        return file;
    }
    void writeText(const std::string& file, const char* text) {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(text, f);
        std::fclose(f);
    }
    void writeBytes(const std::string& file, const std::vector<uint8_t>& bytes) {
        FILE* f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
    }
    std::vector<uint8_t> bytesOf(const std::string& file) const {
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(talvex::readWholeFile(file.c_str(), bytes, 1 << 22)) << file;
        return bytes;
    }
    // The depth a .kvz file was written at, or -1 when it is not one.
    int32_t depthOfFile(const std::string& file) const {
        talvex::KvzInfo info;
        return talvex::inspectKvz(bytesOf(file), info) ? info.depth : -1;
    }
    std::string report() const { return uiState().report.data(); }
    // True once the main window has been asked to repaint (and had not been before).
    bool mainWasInvalidated() const { return GetUpdateRect(main_, nullptr, FALSE) != 0; }

    HWND main_ = nullptr;
    std::filesystem::path folder_;
};

// Dialog 129 as a modeless window owned by the main window, for checking states between clicks.
class CodecDialogTest : public DialogTest {
protected:
    void SetUp() override {
        // The base goes first: the dialog needs main_ as its owner, and takes its first selection
        // from the depth set there.
        DialogTest::SetUp();
        dialog_ = CreateDialogParamA(testInstance(), MAKEINTRESOURCEA(IDD_CODEC), main_,
                                     talvex::codecDialogProc, 0);
        ASSERT_NE(dialog_, nullptr);
    }
    void TearDown() override {
        // The dialog has to go before the main window. Windows destroys owned windows along with
        // their owner, so in the other order dialog_ would already be a dead handle here.
        if (dialog_ != nullptr) {
            DestroyWindow(dialog_);
        }
        DialogTest::TearDown();
    }
    // The pick is set before the click because the chooser runs while the click is being handled.
    // Once this returns, the boxes and buttons show the outcome.
    void browse(const std::string& pick) {
        nextPick = pick;
        clickItem(dialog_, IDC_CODEC_BROWSE);
    }
    LRESULT selection() const {
        return SendDlgItemMessageA(dialog_, IDC_CODEC_DEPTH, CB_GETCURSEL, 0, 0);
    }
    // Chooses a depth from the list as the user would.
    void selectDepth(int32_t depth) {
        HWND list = GetDlgItem(dialog_, IDC_CODEC_DEPTH);
        // The list holds "0" to "3" in that order, so a depth is also its index. CB_SETCURSEL does
        // not notify the parent, so the CBN_SELCHANGE that a user's choice would cause is sent by
        // hand; without it the list would change and uiState().depth would not.
        SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(depth), 0);
        SendMessageA(dialog_, WM_COMMAND, MAKEWPARAM(IDC_CODEC_DEPTH, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(list));
    }
    // The depth list's editable field.
    HWND depthField() const {
        // A drop-down combo box keeps its text in a child Edit control. The list without an
        // editable field has no such child, and the result would then be null.
        return FindWindowExA(GetDlgItem(dialog_, IDC_CODEC_DEPTH), nullptr, "Edit", nullptr);
    }
    // Replaces the field's text key by key, as typing over it does.
    void typeDepth(const char* text) {
        HWND field = depthField();
        // 0 to -1 selects the whole text, and the backspace deletes the selection. That separate
        // step is what lets an empty `text` leave the field empty. Each later WM_CHAR is a change
        // of its own, so the dialog sees "1" before it sees "12".
        SendMessageA(field, EM_SETSEL, 0, -1);
        SendMessageA(field, WM_CHAR, VK_BACK, 0);
        for (const char* key = text; *key != '\0'; ++key) {
            SendMessageA(field, WM_CHAR, static_cast<WPARAM>(*key), 0);
        }
    }
    // Shows the dialog as the program does, so that whether it closed can be seen.
    void show() { ShowWindow(dialog_, SW_SHOWNOACTIVATE); }
    // Completing an operation hides this modeless dialog but leaves the window in existence, so
    // visibility tells whether it closed, and show() can bring the same window back for another
    // round. Without an earlier show() this is false from the start.
    bool isOpen() const { return IsWindowVisible(dialog_) != 0; }

    HWND dialog_ = nullptr;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// Compress/Restore: states, proposals, depth
// ---------------------------------------------------------------------------------------------

TEST_F(CodecDialogTest, OpensWithOnlyInputAndBrowseEnabled) {
    EXPECT_TRUE(isItemEnabled(dialog_, IDC_CODEC_INPUT));
    EXPECT_TRUE(isItemEnabled(dialog_, IDC_CODEC_BROWSE));
    EXPECT_FALSE(isItemEnabled(dialog_, IDC_CODEC_OUTPUT));
    EXPECT_FALSE(isItemEnabled(dialog_, IDC_CODEC_COMPRESS));
    EXPECT_FALSE(isItemEnabled(dialog_, IDC_CODEC_RESTORE));
    EXPECT_EQ(itemText(dialog_, IDC_CODEC_INPUT), "");
    EXPECT_EQ(itemText(dialog_, IDC_CODEC_OUTPUT), "");
    EXPECT_EQ(talvex::testing::windowText(dialog_), CodecCaption);

    HWND list = GetDlgItem(dialog_, IDC_CODEC_DEPTH);
    // ASSERT, since the loop below reads four entries and would otherwise ask for ones that aren't
    // there.
    ASSERT_EQ(SendMessageA(list, CB_GETCOUNT, 0, 0), 4);
    for (int i = 0; i < 4; ++i) {
        // CB_GETLBTEXT takes no buffer size, so the array has to be large enough for the entry and
        // its null. One digit needs two of the eight bytes.
        std::array<char, 8> entry{};
        SendMessageA(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(entry.data()));
        EXPECT_EQ(std::string(entry.data()), std::to_string(i));
    }
    EXPECT_EQ(selection(), 1);
    const LONG_PTR style = GetWindowLongPtrA(list, GWL_STYLE);
    // The combo box kinds are the values 1, 2 and 3 in the low two bits, not separate flags. Both
    // bits are compared, because testing for CBS_DROPDOWN alone would also accept the list without
    // an editable field, which is 3.
    EXPECT_EQ(style & 3, CBS_DROPDOWN);
    EXPECT_EQ(style & WS_TABSTOP, 0);
}

// A new dialog is made for each depth because the selection is set up on opening. The second check
// shows that filling and selecting in the list doesn't itself write a depth back.
TEST_F(DialogTest, CodecDepthListShowsTheCurrentDepthWhenOpened) {
    for (int32_t depth = 0; depth <= 3; ++depth) {
        uiState().depth = depth;
        HWND d = CreateDialogParamA(testInstance(), MAKEINTRESOURCEA(IDD_CODEC), main_,
                                    talvex::codecDialogProc, 0);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(SendDlgItemMessageA(d, IDC_CODEC_DEPTH, CB_GETCURSEL, 0, 0), depth);
        EXPECT_EQ(uiState().depth, depth);
        DestroyWindow(d);
    }
}

TEST_F(CodecDialogTest, BrowseProposesOutputFromLastThreeCharacters) {
    struct Case {
        const char* pick;
        const char* proposal;
        bool compress;
        bool restore;
    };
    // The letter case of the last three characters doesn't matter, and the rest of the path is
    // kept as it is. The order matters too: bmp, kvz, then bmp again shows that each pick turns
    // one button on and the other off, whatever the pick before it left.
    const Case cases[] = {
        {"D:\\pics\\photo.BMP", "D:\\pics\\photo.kvz", true, false},
        {"D:\\pics\\photo.Kvz", "D:\\pics\\photo.bmp", false, true},
        {"abcbmp", "abckvz", true, false}, // no dot needed
        {"D:\\Mixed.Case\\x.bMp", "D:\\Mixed.Case\\x.kvz", true, false},
    };
    DialogDriver driver;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pick);
        browse(c.pick);
        EXPECT_EQ(itemText(dialog_, IDC_CODEC_INPUT), c.pick);
        EXPECT_EQ(itemText(dialog_, IDC_CODEC_OUTPUT), c.proposal);
        EXPECT_TRUE(isItemEnabled(dialog_, IDC_CODEC_OUTPUT));
        EXPECT_EQ(isItemEnabled(dialog_, IDC_CODEC_COMPRESS), c.compress);
        EXPECT_EQ(isItemEnabled(dialog_, IDC_CODEC_RESTORE), c.restore);
    }
    EXPECT_TRUE(driver.boxes.empty());
    EXPECT_EQ(pickOwner, dialog_);
}

TEST_F(CodecDialogTest, RejectedOrCancelledPickWarnsAndKeepsEarlierStates) {
    // "" is what a cancelled chooser gives.
    for (const char* rejected : {"D:\\pics\\notes.txt", "mp", ""}) {
        SCOPED_TRACE(rejected);
        // Each round starts from an accepted pick, so the states that must survive are known:
        // Compress on, Restore off, output photo.kvz. The driver is made after it and so counts
        // just the box of the rejected pick. "mp" is shorter than the three characters looked at
        // and must be refused like the others.
        browse("D:\\pics\\photo.bmp");
        DialogDriver driver;
        browse(rejected);
        ASSERT_EQ(driver.boxes.size(), 1u);
        EXPECT_EQ(driver.boxes[0].text, "Only 'kvz' or 'bmp' files may be opened");
        EXPECT_EQ(driver.boxes[0].caption, "Error");
        EXPECT_EQ(driver.boxes[0].owner, dialog_);
        EXPECT_FALSE(driver.boxes[0].ownerEnabled);
        // The input box takes the rejected text although the output box and the buttons still
        // belong to the pick before it.
        EXPECT_EQ(itemText(dialog_, IDC_CODEC_INPUT), rejected);
        EXPECT_EQ(itemText(dialog_, IDC_CODEC_OUTPUT), "D:\\pics\\photo.kvz");
        EXPECT_TRUE(isItemEnabled(dialog_, IDC_CODEC_OUTPUT));
        EXPECT_TRUE(isItemEnabled(dialog_, IDC_CODEC_COMPRESS));
        EXPECT_FALSE(isItemEnabled(dialog_, IDC_CODEC_RESTORE));
    }
    EXPECT_EQ(report(), EarlierReport);
}

TEST_F(CodecDialogTest, CancelledFirstPickEnablesOutputOnly) {
    DialogDriver driver;
    // With no earlier pick to keep, a cancelled chooser still enables the output box, but neither
    // operation becomes available.
    browse("");
    EXPECT_EQ(driver.boxes.size(), 1u);
    EXPECT_TRUE(isItemEnabled(dialog_, IDC_CODEC_OUTPUT));
    EXPECT_FALSE(isItemEnabled(dialog_, IDC_CODEC_COMPRESS));
    EXPECT_FALSE(isItemEnabled(dialog_, IDC_CODEC_RESTORE));
}

TEST_F(CodecDialogTest, SelectionChangeSetsDepthAndProgramSelectionDoesNot) {
    HWND list = GetDlgItem(dialog_, IDC_CODEC_DEPTH);
    SendMessageA(list, CB_SETCURSEL, 3, 0); // sends no notification by itself
    // The list shows 3 by now while the depth is still the one from SetUp.
    EXPECT_EQ(uiState().depth, 1);
    SendMessageA(dialog_, WM_COMMAND, MAKEWPARAM(IDC_CODEC_DEPTH, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
    EXPECT_EQ(uiState().depth, 3);

    // Index 0 is tried as well, so that the lowest depth is not taken for "nothing selected".
    SendMessageA(list, CB_SETCURSEL, 0, 0);
    SendMessageA(dialog_, WM_COMMAND, MAKEWPARAM(IDC_CODEC_DEPTH, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
    EXPECT_EQ(uiState().depth, 0);
}

TEST_F(CodecDialogTest, TypedDepthTakesEffectAndAnyOtherTextStaysAsTyped) {
    struct Case {
        const char* typed;
        int32_t depth; // once typed, and still once the field is left
        bool isDepth;
    };
    // From depth 2 each time. Each key counts: in "12" the "1" took effect before the "2" made
    // the text no depth.
    const Case cases[] = {
        {"3", 3, true},   {"0", 0, true},  {"1", 1, true},   {"7", 2, false},
        {"-1", 2, false}, {"x", 2, false}, {"12", 1, false}, {"", 2, false},
    };
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("typed '") + c.typed + "'");
        selectDepth(2);
        SetFocus(depthField());
        ASSERT_EQ(GetFocus(), depthField());
        typeDepth(c.typed);
        EXPECT_EQ(itemText(dialog_, IDC_CODEC_DEPTH), c.typed);
        EXPECT_EQ(uiState().depth, c.depth);

        // Leaving the field rewrites nothing: what is no depth is for "Compress" to refuse.
        SetFocus(GetDlgItem(dialog_, IDC_CODEC_INPUT));
        EXPECT_EQ(itemText(dialog_, IDC_CODEC_DEPTH), c.typed);
        EXPECT_EQ(uiState().depth, c.depth);
        if (c.isDepth) {
            EXPECT_EQ(selection(), c.depth);
        }
    }
}

TEST_F(CodecDialogTest, CompressWritesAtTheTypedDepthAndRefusesAnyOtherText) {
    struct Case {
        const char* typed;
        int32_t depth; // -1: refused
    };
    // From depth 2 each time; the field still has the text typed when "Compress" is pressed.
    const Case cases[] = {{"3", 3}, {"0", 0}, {"9", -1}, {"", -1}, {"x", -1}, {"-1", -1}};
    const std::string source = writeBitmap("a.bmp", 23, 17, 4);
    browse(source);
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("typed '") + c.typed + "'");
        const std::string output = path((std::string("typed") + c.typed + ".kvz").c_str());
        SetDlgItemTextA(dialog_, IDC_CODEC_OUTPUT, output.c_str());
        talvex::setReportText(uiState().report, EarlierReport);
        selectDepth(2);
        typeDepth(c.typed);
        DialogDriver driver([](HWND) {}); // leaves the dialog be when the box has gone
        clickItem(dialog_, IDC_CODEC_COMPRESS);
        if (c.depth >= 0) {
            EXPECT_TRUE(driver.boxes.empty());
            EXPECT_FALSE(isOpen());
            EXPECT_EQ(itemText(dialog_, IDC_CODEC_DEPTH), c.typed);
            EXPECT_EQ(uiState().depth, c.depth);
            EXPECT_EQ(depthOfFile(output), c.depth);
            show();
            continue;
        }
        ASSERT_EQ(driver.boxes.size(), 1u);
        EXPECT_EQ(driver.boxes[0].text, "The depth must be 0, 1, 2 or 3");
        EXPECT_EQ(driver.boxes[0].caption, "Error");
        EXPECT_EQ(driver.boxes[0].owner, dialog_);
        EXPECT_TRUE(isOpen());
        EXPECT_FALSE(talvex::pathExists(output.c_str()));
        EXPECT_EQ(uiState().depth, 2);
        // The field is handed back as typed, to be typed over.
        EXPECT_EQ(itemText(dialog_, IDC_CODEC_DEPTH), c.typed);
        EXPECT_EQ(GetFocus(), depthField());
        EXPECT_EQ(report(), EarlierReport);
    }
}

// ---------------------------------------------------------------------------------------------
// Compress/Restore: the operations, modal as the program runs them
// ---------------------------------------------------------------------------------------------

namespace {

// A run of dialog 129, modal over the main window: Browse picks `pick`, the depth list is set to
// `depth` and the output box to `output` when given, then `button` is pressed.
struct CodecRun {
    // The tests fill this structure by position, as in {source, 3, "", IDC_CODEC_COMPRESS}, so the
    // order of the fields can't be changed without changing those calls.
    std::string pick;
    int depth = -1;     // -1: leave the list alone
    std::string output; // empty: keep the proposal
    int button = IDC_CODEC_COMPRESS;
};

// The dialog of the run under way, ended with -1 by a timer if it is still open after a while, so
// that a run which leaves it open fails instead of waiting for ever.
HWND runningCodec = nullptr;

void CALLBACK endStillOpenCodec(HWND /*window*/, UINT /*message*/, UINT_PTR /*id*/,
                                DWORD /*time*/) {
    // The guard covers a tick when no dialog has been seen yet or the run is already over. -1 is
    // no button's id, so a run ended this way can't pass for a completed one.
    if (runningCodec != nullptr) {
        EndDialog(runningCodec, -1);
    }
}

// Runs it to its end; returns the end code, and every message box shown on the way in `boxes`.
INT_PTR runCodec(HWND owner, const CodecRun& run, std::vector<SeenMessageBox>& boxes) {
    nextPick = run.pick;
    DialogDriver driver([&](HWND d) {
        // The driver may also hand over windows that are not this dialog; those are left alone.
        if (talvex::testing::windowText(d) != CodecCaption) {
            return;
        }
        runningCodec = d;
        // Browse has to come first, because it writes its proposal into the output box and would
        // overwrite an output set before it. It also enables the button pressed at the end.
        clickItem(d, IDC_CODEC_BROWSE);
        if (run.depth >= 0) {
            HWND list = GetDlgItem(d, IDC_CODEC_DEPTH);
            SendMessageA(list, CB_SETCURSEL, static_cast<WPARAM>(run.depth), 0);
            SendMessageA(d, WM_COMMAND, MAKEWPARAM(IDC_CODEC_DEPTH, CBN_SELCHANGE),
                         reinterpret_cast<LPARAM>(list));
        }
        if (!run.output.empty()) {
            SetDlgItemTextA(d, IDC_CODEC_OUTPUT, run.output.c_str());
        }
        // Posted, not sent: the handler returns first and the dialog's own loop then delivers the
        // click, so the operation and its warning boxes don't run inside the handler.
        postClick(d, run.button);
    });
    // Ten seconds, in milliseconds. With no window the timer gets an id from the system, which
    // KillTimer needs. The callback is run by the message loop of whichever modal window is open,
    // so it works while DialogBoxParamA is waiting.
    const UINT_PTR timer = SetTimer(nullptr, 0, 10000, endStillOpenCodec);
    const INT_PTR result = DialogBoxParamA(testInstance(), MAKEINTRESOURCEA(IDD_CODEC), owner,
                                           talvex::codecDialogProc, 0);
    KillTimer(nullptr, timer);
    runningCodec = nullptr;
    // Replaces the vector's contents, so a test can use one vector for several runs and see just
    // the boxes of the last.
    boxes = driver.boxes;
    return result;
}

// " Source: \n   in\n Result: \n   out\n Compression ratio: \n   R\n Low-bit reduction: \n   L"
bool looksLikeCompressReport(const std::string& text, const std::string& in,
                             const std::string& out) {
    // Six decimals, as "%f" prints them. The numbers vary with the picture, so their form is
    // checked here and their values elsewhere.
    const std::regex number("[0-9]+\\.[0-9]{6}");
    const std::string head =
        " Source: \n   " + in + "\n Result: \n   " + out + "\n Compression ratio: \n   ";
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with `head`.
    if (text.rfind(head, 0) != 0) {
        return false;
    }
    const std::string rest = text.substr(head.size());
    const size_t split = rest.find("\n Low-bit reduction: \n   ");
    // The separator is 25 characters long. For "1.500000\n Low-bit reduction: \n   0.250000" it is
    // found at 8 and the second number starts at 33. The npos test has to come first, or substr
    // would be called with a meaningless position.
    return split != std::string::npos && std::regex_match(rest.substr(0, split), number) &&
           std::regex_match(rest.substr(split + 25), number);
}

} // namespace

TEST_F(DialogTest, CodecCompressThenRestoreReportsAndRoundTrips) {
    const std::string source = writeBitmap("a.bmp", 61, 37, 1);
    const std::string compressed = path("a.kvz");
    const std::string restored = path("a-restored.bmp");
    // Clears what showing the window left to repaint, so a pending repaint after the run comes
    // from the run.
    ValidateRect(main_, nullptr);

    std::vector<SeenMessageBox> boxes;
    // No output is given, so the proposal is used, and it has to be the a.kvz named above.
    ASSERT_EQ(runCodec(main_, {source, 3, "", IDC_CODEC_COMPRESS}, boxes), IDC_CODEC_COMPRESS);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(uiState().depth, 3);
    EXPECT_TRUE(mainWasInvalidated());

    // The dialog's report is the shared one, with the ratios the engine gives for this file.
    const std::string reference = path("reference.kvz");
    double ratio = 0.0;
    double reduction = 0.0;
    // The engine is called directly with the same picture and depth, into a file of its own. Its
    // ratios are what the dialog's report must show, so no numbers have to be written into the
    // test.
    ASSERT_TRUE(talvex::compressImage(source.c_str(), reference.c_str(), ratio, 3, reduction));
    EXPECT_EQ(report(),
              talvex::compressReport(source.c_str(), compressed.c_str(), ratio, reduction));
    EXPECT_TRUE(looksLikeCompressReport(report(), source, compressed)) << report();
    // Kept in a variable because count needs both ends of the same string. Seven line breaks make
    // eight lines, as the last line has none after it.
    const std::string shown = report();
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 7); // eight lines

    // The depth chosen in the list is the one in the file.
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(talvex::readWholeFile(compressed.c_str(), bytes, 1 << 20));
    talvex::KvzInfo info;
    ASSERT_TRUE(talvex::inspectKvz(bytes, info));
    EXPECT_EQ(info.depth, 3);

    ValidateRect(main_, nullptr);
    // The output is given because the proposal would be a.bmp, the source itself, which exists and
    // would bring up the replace question. Depth -1 leaves the list alone.
    ASSERT_EQ(runCodec(main_, {compressed, -1, restored, IDC_CODEC_RESTORE}, boxes),
              IDC_CODEC_RESTORE);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(mainWasInvalidated());
    char ratioText[64];
    // Worked out here from the two file sizes, restored over compressed, rather than taken from
    // the program's own function. The casts keep the division from dropping the fraction.
    std::snprintf(ratioText, sizeof ratioText, "%f",
                  static_cast<double>(talvex::countFileBytes(restored.c_str())) /
                      static_cast<double>(talvex::countFileBytes(compressed.c_str())));
    EXPECT_EQ(report(), " Compressed file: \n   " + compressed + "\n Restored file: \n   " +
                            restored + "\n Ratio: \n   " + ratioText);
    // Depth 3 loses nothing: the restored pixels equal the source's.
    EXPECT_TRUE(talvex::comparePixels(source.c_str(), restored.c_str()));
}

TEST_F(DialogTest, CodecRestoreReportOfTwoHundredFiftyToHundredBytesShowsTwoPointFive) {
    // No real .kvz file is as small as 100 bytes (a 9 x 7 picture already takes about 160), so
    // the report the dialog shows is built here from two plain files of those sizes.
    const std::string compressed = path("c.kvz");
    const std::string bitmap = path("c.bmp");
    writeText(compressed, std::string(100, 'k').c_str());
    writeText(bitmap, std::string(250, 'b').c_str());
    // The ratio is the bitmap's size over the compressed size: 250 / 100 = 2.5, printed with six
    // decimals.
    EXPECT_EQ(talvex::restoreReport(compressed.c_str(), bitmap.c_str(),
                                    talvex::restoreRatio(compressed.c_str(), bitmap.c_str())),
              " Compressed file: \n   " + compressed + "\n Restored file: \n   " + bitmap +
                  "\n Ratio: \n   2.500000");
}

TEST_F(DialogTest, CodecCompressesAndRestoresAPhotograph) {
    std::vector<std::filesystem::path> photos;
    std::error_code error;
    // With the error code a missing folder gives an empty range instead of an exception, and the
    // assertion after the loop then names the folder. The extension is compared exactly, so a file
    // ending in ".BMP" is passed over.
    for (const auto& entry : std::filesystem::directory_iterator(TALVEX_PHOTO_BMP_DIR, error)) {
        if (entry.path().extension() == ".bmp") {
            photos.push_back(entry.path());
        }
    }
    ASSERT_FALSE(photos.empty()) << "no photographs in " << TALVEX_PHOTO_BMP_DIR;
    // The smallest keeps the test quick.
    const auto smallest = *std::min_element(photos.begin(), photos.end(), [](auto& a, auto& b) {
        return std::filesystem::file_size(a) < std::filesystem::file_size(b);
    });
    const std::string source = smallest.string();
    const std::string compressed = path("photo.kvz");
    const std::string restored = path("photo.bmp");

    std::vector<SeenMessageBox> boxes;
    // The output is given because the proposal would lie beside the photograph, and the test would
    // then write into the folder of pictures instead of its own.
    ASSERT_EQ(runCodec(main_, {source, -1, compressed, IDC_CODEC_COMPRESS}, boxes),
              IDC_CODEC_COMPRESS);
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(looksLikeCompressReport(report(), source, compressed)) << report();

    ASSERT_EQ(runCodec(main_, {compressed, -1, restored, IDC_CODEC_RESTORE}, boxes),
              IDC_CODEC_RESTORE);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(report(),
              talvex::restoreReport(compressed.c_str(), restored.c_str(),
                                    talvex::restoreRatio(compressed.c_str(), restored.c_str())));
    EXPECT_TRUE(talvex::comparePixels(source.c_str(), restored.c_str()));
}

TEST_F(DialogTest, CodecRestoresTheVeryBitmapFileItCompressed) {
    // A bitmap as another program might write it, where its standard form would differ: 300 dpi,
    // row padding that is not zero, and bytes after the pixels (counted in the file's size).
    constexpr int32_t Width = 23; // rows of 69 bytes and 3 of padding
    constexpr int32_t Height = 11;
    const std::string source = writeBitmap("scan.bmp", Width, Height, 5);
    std::vector<uint8_t> bytes = bytesOf(source);
    ASSERT_EQ(bytes.size(), 54u + 72u * Height);
    const auto putWord = [&](size_t at, uint32_t value) {
        for (size_t i = 0; i < 4; ++i) {
            bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
        }
    };
    putWord(38, 11811); // pixels per metre, across and down
    putWord(42, 11811);
    for (size_t row = 0; row < Height; ++row) {
        bytes[54 + row * 72 + 69] = static_cast<uint8_t>(0xA0 + row);
    }
    const std::string note = "a note another program left after the pixels";
    bytes.insert(bytes.end(), note.begin(), note.end());
    putWord(2, static_cast<uint32_t>(bytes.size()));
    writeBytes(source, bytes);
    const std::string compressed = path("scan.kvz");
    const std::string restored = path("scan-restored.bmp");

    std::vector<SeenMessageBox> boxes;
    ASSERT_EQ(runCodec(main_, {source, -1, compressed, IDC_CODEC_COMPRESS}, boxes),
              IDC_CODEC_COMPRESS);
    EXPECT_TRUE(boxes.empty());
    ASSERT_EQ(runCodec(main_, {compressed, -1, restored, IDC_CODEC_RESTORE}, boxes),
              IDC_CODEC_RESTORE);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(bytesOf(restored), bytes);
}

TEST_F(DialogTest, CodecFailedOperationWarnsAndKeepsReport) {
    struct Case {
        const char* name;
        const char* input;
        int button;
        std::vector<std::string> warnings;
    };
    // The names end in bmp and kvz, so the dialog accepts the picks and enables the buttons; the
    // content is what makes the operation fail. Compressing gives two boxes, with "Error data
    // compression" last; restoring gives just the one.
    const Case cases[] = {
        {"compress a text file",
         "junk.bmp",
         IDC_CODEC_COMPRESS,
         {"Wrong file format", "Error data compression"}},
        // Not junk.kvz: its output, junk.bmp, exists by now and would be asked about.
        {"restore a text file", "damaged.kvz", IDC_CODEC_RESTORE, {"Error data decompression"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string input = path(c.input);
        writeText(input, "not a picture at all");
        ValidateRect(main_, nullptr);
        std::vector<SeenMessageBox> boxes;
        // A failed operation still closes the dialog with its button's id, so the end code can't
        // tell failure from success. The boxes and the unchanged report do.
        EXPECT_EQ(runCodec(main_, {input, -1, "", c.button}, boxes), c.button);
        std::vector<std::string> texts;
        for (const auto& box : boxes) {
            texts.push_back(box.text);
            EXPECT_EQ(box.caption, "Error");
            // The engine's warning as well as the dialog's own: nothing behind can be clicked.
            EXPECT_EQ(box.ownerCaption, CodecCaption);
            EXPECT_FALSE(box.ownerEnabled);
        }
        // Compared as a whole, so a missing box, an extra one or another order fails.
        EXPECT_EQ(texts, c.warnings);
        EXPECT_EQ(report(), EarlierReport);
        EXPECT_FALSE(mainWasInvalidated());
    }
}

TEST(CodecFailureText, TellsALackOfMemoryAndATakenOutputElseTheOperationFailed) {
    using talvex::CodecOperation;
    using talvex::Failure;
    struct Case {
        CodecOperation operation;
        Failure failure;
        const char* text;
    };
    const Case cases[] = {
        {CodecOperation::Compress, Failure::OutOfMemory, "Not enough memory"},
        {CodecOperation::Restore, Failure::OutOfMemory, "Not enough memory"},
        {CodecOperation::Compress, Failure::OutputExists, "D:\\out\\my photo.kvz already exists"},
        {CodecOperation::Restore, Failure::OutputExists, "D:\\out\\my photo.kvz already exists"},
        {CodecOperation::Compress, Failure::UnreadableBitmap, "Error data compression"},
        {CodecOperation::Compress, Failure::WriteFailed, "Error data compression"},
        {CodecOperation::Restore, Failure::DamagedFile, "Error data decompression"},
        {CodecOperation::Restore, Failure::WriteFailed, "Error data decompression"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(talvex::failureText(c.operation, c.failure, "D:\\out\\my photo.kvz"), c.text);
    }
}

TEST_F(DialogTest, CodecRestoreThatRunsOutOfMemorySaysSoOnce) {
    // A restore to a file holds a ring of bands of each plane, whatever the file's size; the
    // system refusing that memory (every large block past 64 KiB refused, as a full system
    // refuses them) is told once, as a lack of memory, and nothing is written.
    const std::string source = writeBitmap("wide.bmp", 4096, 80, 3);
    const std::string input = path("wide.kvz");
    double ratio = 0.0;
    double reduction = 0.0;
    ASSERT_TRUE(talvex::compressImage(source.c_str(), input.c_str(), ratio, 0, reduction));
    ASSERT_TRUE(DeleteFileA(source.c_str())); // the proposed output, which the restore would give
    ValidateRect(main_, nullptr);

    struct LimitScope {
        LimitScope() { talvex::setLargeBlockLimitForTesting(size_t{64} << 10); }
        ~LimitScope() { talvex::setLargeBlockLimitForTesting(0); }
    };
    std::vector<SeenMessageBox> boxes;
    {
        const LimitScope limit;
        EXPECT_EQ(runCodec(main_, {input, -1, "", IDC_CODEC_RESTORE}, boxes), IDC_CODEC_RESTORE);
    }
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Not enough memory");
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].ownerCaption, CodecCaption);
    EXPECT_FALSE(talvex::pathExists(source.c_str()));
    EXPECT_EQ(report(), EarlierReport);
    EXPECT_FALSE(mainWasInvalidated());
}

// ---------------------------------------------------------------------------------------------
// Compress/Restore: existing outputs and outputs that are the input; whose warning boxes are
// ---------------------------------------------------------------------------------------------

TEST_F(CodecDialogTest, ReplacingAnExistingFileIsAskedFirst) {
    struct Case {
        const char* name;
        bool restore;
        int answer;
    };
    const Case cases[] = {
        {"compress, No", false, IDNO},
        {"compress, Yes", false, IDYES},
        {"restore, No", true, IDNO},
        {"restore, Yes", true, IDYES},
    };
    show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The photograph, and a .kvz of the same name made from another picture.
        const std::string photo = writeBitmap("my holiday photo.bmp", 29, 19, 1);
        // All three files are made anew in each round, because a Yes round replaces one of them.
        // The two pictures have different seeds, so the old output and the operation's result can
        // be told apart.
        const std::string other = writeBitmap("other.bmp", 29, 19, 2);
        const std::string kvz = path("my holiday photo.kvz");
        double ratio = 0.0;
        double reduction = 0.0;
        ASSERT_TRUE(talvex::compressImage(other.c_str(), kvz.c_str(), ratio, 1, reduction));
        const std::string& input = c.restore ? kvz : photo;
        const std::string& output = c.restore ? photo : kvz;
        const std::vector<uint8_t> before = bytesOf(output);
        // An earlier Yes round has left its own report here, and the No rounds expect this text.
        talvex::setReportText(uiState().report, EarlierReport);

        browse(input);
        // The question arises only if the proposal is the existing file, so the test stops here if
        // it isn't.
        ASSERT_EQ(itemText(dialog_, IDC_CODEC_OUTPUT), output);
        const int button = c.restore ? IDC_CODEC_RESTORE : IDC_CODEC_COMPRESS;
        // A handler that leaves the dialog alone when it is active again after the question
        // (without one the driver would cancel it).
        DialogDriver driver([](HWND) {});
        driver.answer = c.answer;
        clickItem(dialog_, button);

        ASSERT_EQ(driver.boxes.size(), 1u);
        const SeenMessageBox& box = driver.boxes[0];
        EXPECT_EQ(box.text, output + " already exists.\nDo you want to replace it?");
        EXPECT_EQ(box.caption, "Talvex - 24 bit BMP files compression tool");
        EXPECT_EQ(box.buttons, (std::vector<int>{IDYES, IDNO}));
        // No is the default, so an unconsidered Enter keeps the file.
        EXPECT_EQ(box.defaultButton, IDNO);
        EXPECT_TRUE(box.warningIcon);
        EXPECT_EQ(box.owner, dialog_);
        EXPECT_FALSE(box.ownerEnabled);

        if (c.answer == IDNO) {
            EXPECT_EQ(bytesOf(output), before);
            EXPECT_TRUE(isOpen());
            EXPECT_TRUE(isItemEnabled(dialog_, button));
            EXPECT_EQ(itemText(dialog_, IDC_CODEC_INPUT), input);
            EXPECT_EQ(itemText(dialog_, IDC_CODEC_OUTPUT), output);
            EXPECT_EQ(report(), EarlierReport);
        } else {
            EXPECT_FALSE(isOpen());
            // Changed bytes alone would also fit a damaged file, so the content is checked further
            // down.
            EXPECT_NE(bytesOf(output), before);
            EXPECT_EQ(report().rfind(c.restore ? " Compressed file: " : " Source: ", 0), 0u)
                << report();
            // What replaced it is the operation's result: restore the new .kvz, or compare the
            // restored bitmap with the picture the .kvz was made from.
            const std::string check = path("check.bmp");
            if (!c.restore) {
                // A .kvz can't be compared with a picture directly, so the new one is restored to
                // a separate file first. If it held the old picture with seed 2, the comparison
                // with the photograph with seed 1 would fail.
                ASSERT_TRUE(talvex::restoreImage(kvz.c_str(), check.c_str()));
            }
            EXPECT_TRUE(talvex::comparePixels(c.restore ? other.c_str() : photo.c_str(),
                                              c.restore ? photo.c_str() : check.c_str()));
            // The completed operation hid the dialog; the next round needs it visible again for
            // isOpen() to mean something.
            show();
        }
    }
}

namespace {

// Another program's file, put at the output once the operation has first written to its
// temporary file: after the dialog found the output free, before the finished file takes its
// name. Writes may come from any of the operation's threads.
constexpr const char* IntruderText = "another program's file";
std::string intruderTarget;
std::atomic<bool> intruderCame{false};

void intrude() {
    if (!intruderCame.exchange(true)) {
        if (FILE* f = std::fopen(intruderTarget.c_str(), "wb")) {
            std::fputs(IntruderText, f);
            std::fclose(f);
        }
    }
}

class Intruder {
public:
    explicit Intruder(const std::string& target) {
        intruderTarget = target;
        intruderCame = false;
        talvex::FileFaults faults;
        faults.afterWrite = intrude;
        talvex::setFileFaultsForTesting(faults);
    }
    Intruder(const Intruder&) = delete;
    Intruder& operator=(const Intruder&) = delete;
    ~Intruder() { talvex::setFileFaultsForTesting({}); }
};

} // namespace

TEST_F(DialogTest, CodecKeepsAFileThatTookTheFreeOutputWhileItRan) {
    const std::string photo = writeBitmap("photo.bmp", 27, 15, 6);
    const std::string kvz = path("photo.kvz");
    double ratio = 0.0;
    double reduction = 0.0;
    ASSERT_TRUE(talvex::compressImage(photo.c_str(), kvz.c_str(), ratio, 1, reduction));
    struct Case {
        const char* name;
        std::string input;
        const char* output;
        int button;
    };
    const Case cases[] = {
        {"compress", photo, "taken.kvz", IDC_CODEC_COMPRESS},
        {"restore", kvz, "taken.bmp", IDC_CODEC_RESTORE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = path(c.output);
        ValidateRect(main_, nullptr);
        std::vector<SeenMessageBox> boxes;
        {
            Intruder intruder(output);
            EXPECT_EQ(runCodec(main_, {c.input, -1, output, c.button}, boxes), c.button);
            EXPECT_TRUE(intruderCame);
        }
        // Not asked whether to replace it: the output was free when the button was pressed.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].text, output + " already exists");
        EXPECT_EQ(boxes[0].caption, "Error");
        EXPECT_EQ(boxes[0].ownerCaption, CodecCaption);
        const std::vector<uint8_t> kept = bytesOf(output);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), IntruderText);
        EXPECT_EQ(report(), EarlierReport);
        EXPECT_FALSE(mainWasInvalidated());
        std::filesystem::remove(output);
        // Nor is the finished file left beside it under a temporary name.
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{"photo.bmp", "photo.kvz"}));
    }
}

TEST_F(CodecDialogTest, OutputThatIsTheInputIsRefusedAndNothingIsWritten) {
    struct Case {
        const char* name;
        bool restore;
        bool respelled; // the same file by another path
    };
    const Case cases[] = {
        {"compress", false, false},
        {"compress, spelled otherwise", false, true},
        {"restore", true, false},
        {"restore, spelled otherwise", true, true},
    };
    show();
    const std::string photo = writeBitmap("photo.bmp", 21, 13, 3);
    const std::string kvz = path("photo.kvz");
    double ratio = 0.0;
    double reduction = 0.0;
    ASSERT_TRUE(talvex::compressImage(photo.c_str(), kvz.c_str(), ratio, 1, reduction));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string& input = c.restore ? kvz : photo;
        const std::vector<uint8_t> before = bytesOf(input);
        const std::string name = std::filesystem::path(input).filename().string();
        const std::string output =
            c.respelled ? (folder_ / "." / "sub" / ".." / name).string() : input;
        std::filesystem::create_directories(folder_ / "sub");

        browse(input);
        SetDlgItemTextA(dialog_, IDC_CODEC_OUTPUT, output.c_str());
        DialogDriver driver([](HWND) {});
        driver.answer = IDYES; // were it asked whether to replace the file, it would be
        clickItem(dialog_, c.restore ? IDC_CODEC_RESTORE : IDC_CODEC_COMPRESS);

        ASSERT_EQ(driver.boxes.size(), 1u);
        EXPECT_EQ(driver.boxes[0].text, "The output file is the input file");
        EXPECT_EQ(driver.boxes[0].caption, "Error");
        EXPECT_EQ(driver.boxes[0].owner, dialog_);
        EXPECT_TRUE(isOpen());
        EXPECT_EQ(bytesOf(input), before);
        EXPECT_EQ(report(), EarlierReport);
    }
}

TEST_F(DialogTest, WarningBoxesBelongToTheWindowInFront) {
    // The operations' warnings, with no dialog open: the main window's.
    DialogDriver driver([](HWND) {});
    talvex::notifyWarning(nullptr, "Wrong file format");
    ASSERT_EQ(driver.boxes.size(), 1u);
    EXPECT_EQ(driver.boxes[0].owner, main_);
    EXPECT_FALSE(driver.boxes[0].ownerEnabled);

    // A dialog's, while it handles a command; then the main window's again.
    HWND d = CreateDialogParamA(testInstance(), MAKEINTRESOURCEA(IDD_CODEC), main_,
                                talvex::codecDialogProc, 0);
    ASSERT_NE(d, nullptr);
    // A pick that isn't accepted is an easy way to have the dialog warn from inside its own
    // command handling. That is the second box recorded, boxes[1].
    nextPick = "notes.txt";
    clickItem(d, IDC_CODEC_BROWSE);
    // The dialog still exists here but is no longer handling a command, and the box goes to the
    // main window again. So the owner depends on the command under way, not on which dialogs
    // exist.
    talvex::notifyWarning(nullptr, "Wrong file format");
    DestroyWindow(d);
    ASSERT_EQ(driver.boxes.size(), 3u);
    EXPECT_EQ(driver.boxes[1].owner, d);
    EXPECT_FALSE(driver.boxes[1].ownerEnabled);
    EXPECT_EQ(driver.boxes[2].owner, main_);

    // Once the main window has gone, there is nothing to own them.
    DestroyWindow(main_);
    // The warning is still shown, as a box without an owner. TearDown copes with the window being
    // gone already.
    talvex::notifyWarning(nullptr, "Wrong file format");
    ASSERT_EQ(driver.boxes.size(), 4u);
    EXPECT_EQ(driver.boxes[3].owner, nullptr);
}

TEST_F(DialogTest, CodecEnterAndEscapeCloseWithoutOperation) {
    struct Case {
        WPARAM key;
        INT_PTR result;
    };
    // The modal dialog's loop turns Enter into IDOK and Escape into IDCANCEL, and the end code
    // shows which one arrived.
    for (const Case c : {Case{VK_RETURN, IDOK}, Case{VK_ESCAPE, IDCANCEL}}) {
        SCOPED_TRACE(c.key);
        DialogDriver driver([&](HWND d) {
            HWND input = GetDlgItem(d, IDC_CODEC_INPUT);
            // With the focus on a button, Enter could press that button instead. In the input box
            // it reaches the dialog as a plain IDOK.
            SetFocus(input);
            // Through the dialog's own loop, as a key press arrives.
            PostMessageA(input, WM_KEYDOWN, c.key, 0);
        });
        EXPECT_EQ(DialogBoxParamA(testInstance(), MAKEINTRESOURCEA(IDD_CODEC), main_,
                                  talvex::codecDialogProc, 0),
                  c.result);
        EXPECT_EQ(report(), EarlierReport);
        EXPECT_EQ(picksMade, 0);
        EXPECT_EQ(uiState().depth, 1);
    }
}

TEST_F(CodecDialogTest, AccessKeysReachTheirControls) {
    show();
    const std::string photo = writeBitmap("a.bmp", 9, 7, 1);
    browse(photo); // the output box and "Compress" are available from here
    // Alt with a letter, through the dialog's keyboard handling, from whatever has the focus.
    const auto press = [&](char key) {
        MSG message{GetFocus(), WM_SYSCHAR, static_cast<WPARAM>(key), 1 << 29, 0, {}};
        IsDialogMessageA(dialog_, &message);
    };
    EXPECT_EQ(itemText(dialog_, IDC_CODEC_RESTORE), "&Restore");
    struct Case {
        char key;
        int focused; // the control with the focus after it
    };
    // A label's key goes to its box, a button's presses it.
    const Case cases[] = {
        {'i', IDC_CODEC_INPUT},
        {'o', IDC_CODEC_OUTPUT},
        {'b', IDC_CODEC_BROWSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Alt+") + c.key);
        SetFocus(GetDlgItem(dialog_, IDC_CODEC_COMPRESS));
        nextPick = photo;
        const int picks = picksMade;
        press(c.key);
        EXPECT_EQ(GetDlgCtrlID(GetFocus()), c.focused);
        EXPECT_EQ(picksMade, picks + (c.key == 'b' ? 1 : 0));
    }
    press('r'); // "Restore" is unavailable for a bitmap: nothing
    EXPECT_TRUE(isOpen());
    press('c');
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(depthOfFile(path("a.kvz")), talvex::DefaultDepth);
}

// ---------------------------------------------------------------------------------------------
// Compare
// ---------------------------------------------------------------------------------------------

TEST_F(DialogTest, CompareReportsVerdictAsTheWholeReport) {
    // The first two share size and seed, so they hold the same pixels in separate files; the third
    // differs in the seed alone.
    const std::string first = writeBitmap("first.bmp", 20, 10, 7);
    const std::string same = writeBitmap("same.bmp", 20, 10, 7);
    const std::string other = writeBitmap("other.bmp", 20, 10, 8);
    struct Case {
        const char* name;
        std::string a, b;
        const char* verdict;
    };
    const Case cases[] = {
        {"identical", first, same, " Pixel data is identical   "},
        {"different", first, other, " Pixel data is different   "},
        {"both boxes empty", "", "", " Pixel data is different   "},
        {"a missing file", first, path("missing.bmp"), " Pixel data is different   "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A different text than SetUp's is put there first, so the exact comparison below shows
        // that the verdict replaces the report and is not added to it.
        talvex::setReportText(uiState().report, talvex::IntroductoryText);
        ValidateRect(main_, nullptr);
        DialogDriver driver([&](HWND d) {
            SetDlgItemTextA(d, IDC_COMPARE_FIRST, c.a.c_str());
            SetDlgItemTextA(d, IDC_COMPARE_SECOND, c.b.c_str());
            postClick(d, IDOK);
        });
        EXPECT_EQ(DialogBoxParamA(testInstance(), MAKEINTRESOURCEA(IDD_COMPARE), main_,
                                  talvex::compareDialogProc, 0),
                  IDOK);
        // Compared exactly, spaces at both ends included. Empty names and a missing file count as
        // "different" and raise no warning box.
        EXPECT_EQ(report(), c.verdict);
        EXPECT_TRUE(mainWasInvalidated());
        EXPECT_TRUE(driver.boxes.empty());
    }
}

TEST_F(DialogTest, CompareCancelKeepsReport) {
    const std::string first = writeBitmap("first.bmp", 4, 4, 1);
    DialogDriver driver([&](HWND d) {
        SetDlgItemTextA(d, IDC_COMPARE_FIRST, first.c_str());
        // The same file goes in both boxes, so a comparison carried out by mistake would report
        // identical data and change the report.
        SetDlgItemTextA(d, IDC_COMPARE_SECOND, first.c_str());
        postClick(d, IDCANCEL);
    });
    EXPECT_EQ(DialogBoxParamA(testInstance(), MAKEINTRESOURCEA(IDD_COMPARE), main_,
                              talvex::compareDialogProc, 0),
              IDCANCEL);
    EXPECT_EQ(report(), EarlierReport);
}

TEST_F(DialogTest, CompareBrowseFillsItsBoxAndCancelledChooserClearsIt) {
    HWND d = CreateDialogParamA(testInstance(), MAKEINTRESOURCEA(IDD_COMPARE), main_,
                                talvex::compareDialogProc, 0);
    ASSERT_NE(d, nullptr);
    // Each Browse button is paired with the box it fills. Unlike the compress dialog, this one
    // accepts a cancelled pick without a warning and simply empties the box.
    for (auto [button, box] : {std::pair{IDC_COMPARE_FIRST_BROWSE, IDC_COMPARE_FIRST},
                               std::pair{IDC_COMPARE_SECOND_BROWSE, IDC_COMPARE_SECOND}}) {
        SCOPED_TRACE(button);
        nextPick = "C:\\pictures\\one.bmp";
        clickItem(d, button);
        EXPECT_EQ(itemText(d, box), "C:\\pictures\\one.bmp");
        EXPECT_EQ(pickOwner, d);
        nextPick = "";
        clickItem(d, button);
        EXPECT_EQ(itemText(d, box), "");
    }
    DestroyWindow(d);
}

TEST_F(DialogTest, CompareOpensWithTheFocusOnTheFirstPath) {
    HWND focused = nullptr;
    HWND first = nullptr;
    DialogDriver driver([&](HWND d) {
        whenRunning([&, d] {
            focused = GetFocus();
            first = GetDlgItem(d, IDC_COMPARE_FIRST);
            PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
        });
    });
    talvex::showCompareDialog(main_);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(focused, first);
}

// The real open-file dialog, answered by typing a name into its file-name field.
TEST_F(DialogTest, ChooseFileReturnsFullPathAndLeavesCurrentDirectory) {
    const std::string picked = writeBitmap("picked.bmp", 4, 4, 2);
    std::array<char, MAX_PATH> before{};
    GetCurrentDirectoryA(MAX_PATH, before.data());
    // The chooser is given a bare file name, which resolves against the current directory. Being
    // in the test's folder also lets the last check show that the chooser didn't move it.
    ASSERT_TRUE(SetCurrentDirectoryA(folder_.string().c_str()));

    uiState().fileChooser = talvex::chooseFile;
    HWND compare = CreateDialogParamA(testInstance(), MAKEINTRESOURCEA(IDD_COMPARE), main_,
                                      talvex::compareDialogProc, 0);
    ASSERT_NE(compare, nullptr);
    bool ownerWasDisabled = false;
    DialogDriver driver([&](HWND chooser) {
        if (chooser == compare) { // activated again once the chooser has gone
            return;
        }
        // Read while the chooser is open, since its owner is enabled again once it has closed.
        ownerWasDisabled = !IsWindowEnabled(compare);
        SetWindowTextA(GetDlgItem(chooser, 0x47C), "picked.bmp"); // the file-name field
        PostMessageA(chooser, WM_COMMAND, IDOK, 0);
    });
    // Returns after the real chooser has closed, because that dialog is modal, so the box can be
    // read straight away.
    clickItem(compare, IDC_COMPARE_FIRST_BROWSE);
    const std::string shown = itemText(compare, IDC_COMPARE_FIRST);
    std::array<char, MAX_PATH> after{};
    GetCurrentDirectoryA(MAX_PATH, after.data());
    // The directory is put back and the dialog destroyed before the first ASSERT, which could
    // leave the function early. Otherwise a failure would keep the test's folder as the current
    // directory, and Windows doesn't delete a folder in that use.
    SetCurrentDirectoryA(before.data());
    DestroyWindow(compare);

    ASSERT_FALSE(driver.dialogCaptions.empty());
    EXPECT_EQ(driver.dialogCaptions[0], "Open");
    EXPECT_TRUE(ownerWasDisabled);
    // Compared as paths, so that a forward slash and a backslash count as the same separator.
    EXPECT_EQ(std::filesystem::path(shown), std::filesystem::path(picked)) << shown;
    EXPECT_STREQ(after.data(), folder_.string().c_str());
}

// ---------------------------------------------------------------------------------------------
// About, and the main window's commands
// ---------------------------------------------------------------------------------------------

namespace {

// Walks the direct children from the first onwards in their stacking order. A dialog without
// children gives an empty list.
std::vector<std::string> childTexts(HWND dialog) {
    std::vector<std::string> texts;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        texts.push_back(talvex::testing::windowText(child));
    }
    return texts;
}

} // namespace

TEST_F(DialogTest, AboutShowsVersionRightsAndIconAndClosesWithOk) {
    std::vector<std::string> texts;
    HICON icon = nullptr;
    DialogDriver driver([&](HWND d) {
        // Texts and icon are collected while the dialog is open, because its controls are gone by
        // the time showAboutDialog returns.
        texts = childTexts(d);
        icon = reinterpret_cast<HICON>(SendDlgItemMessageA(d, IDI_TALVEX, STM_GETICON, 0, 0));
        postClick(d, IDOK);
    });
    talvex::showAboutDialog(main_);
    ASSERT_EQ(driver.dialogCaptions, std::vector<std::string>{"About"});
    EXPECT_NE(icon, nullptr);
    // A control's text has to match completely; a longer text that merely contains the version
    // would not be found.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Talvex Version 1,0,0,1"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "(C) 2026 the Talvex developers"), texts.end());
    EXPECT_EQ(report(), EarlierReport);
}

TEST_F(DialogTest, MainWindowCommandsOpenTheirDialogsModallyOverIt) {
    struct Case {
        const char* name;
        UINT command;
        bool throughAccelerator;
        const char* caption;
    };
    // For the accelerator cases `command` holds the character typed, not a command id. Both '?'
    // and '/' lead to About, so it opens with or without Shift on keyboards where they share a
    // key.
    const Case cases[] = {
        {"Help/About", IDM_ABOUT, false, "About"},
        {"Alt+?", '?', true, "About"},
        {"Alt+/", '/', true, "About"},
        {"Tools/Compress/Restore", IDM_CODEC, false, CodecCaption},
        {"Tools/Compare", IDM_COMPARE, false, CompareCaption},
    };
    HACCEL table = LoadAcceleratorsA(testInstance(), MAKEINTRESOURCEA(IDR_ACCELERATORS));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND owner = nullptr;
        bool mainDisabled = false;
        DialogDriver driver([&](HWND d) {
            owner = GetWindow(d, GW_OWNER);
            mainDisabled = !IsWindowEnabled(main_);
            // Posted, so the handler returns before the dialog closes. Cancelling ends each of the
            // three dialogs without an operation, which is why the report is expected unchanged.
            PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
        });
        if (c.throughAccelerator) {
            std::array<BYTE, 256> keys{};
            // The high bit marks a key as held down. A character typed with Alt arrives as
            // WM_SYSCHAR, and the accelerator table is matched against the keyboard state too, so
            // both are set up here. Alt is released afterwards so that it isn't still down in
            // later rounds.
            keys[VK_MENU] = 0x80;
            SetKeyboardState(keys.data());
            MSG message{main_, WM_SYSCHAR, c.command, 0, 0, {}};
            // Returns after the window has handled the resulting command, so by then the modal
            // dialog has opened, been seen by the driver and closed.
            EXPECT_NE(TranslateAcceleratorA(main_, table, &message), 0);
            keys[VK_MENU] = 0;
            SetKeyboardState(keys.data());
        } else {
            SendMessageA(main_, WM_COMMAND, MAKEWPARAM(c.command, 0), 0);
        }
        EXPECT_EQ(driver.dialogCaptions, std::vector<std::string>{c.caption});
        EXPECT_EQ(owner, main_);
        EXPECT_TRUE(mainDisabled);
        // The main window has to be enabled again after the dialog, or it would stay dead to
        // clicks.
        EXPECT_TRUE(IsWindowEnabled(main_));
        EXPECT_EQ(report(), EarlierReport);
    }
}

// ---------------------------------------------------------------------------------------------
// The keyboard after a dialog; photos dropped on the main window
// ---------------------------------------------------------------------------------------------

TEST_F(DialogTest, MainWindowHasTheKeyboardAgainOnceADialogClosesAfterABox) {
    // Another window takes the activation after the box, as a window manager may hand it
    // elsewhere once a box has gone: the dialog is then no longer the active one as it ends, and
    // the main window must still have the keyboard after it. (Whether the window manager itself
    // gives the focus back is for the end-to-end test, under openbox.)
    HWND elsewhere = CreateWindowExA(0, "STATIC", "elsewhere", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 80,
                                     40, nullptr, nullptr, testInstance(), nullptr);
    ASSERT_NE(elsewhere, nullptr);
    const std::string photo = writeBitmap("photo.bmp", 9, 7, 1);
    writeText(path("photo.kvz"), "an earlier file");
    struct Case {
        const char* name;
        const char* pick;
        int button; // pressed after the pick, 0 for none
        int answer;
        const char* box;
    };
    const Case cases[] = {
        {"a rejected pick, then Escape", "notes.txt", 0, IDOK,
         "Only 'kvz' or 'bmp' files may be opened"},
        {"Yes to replace, which ends the dialog", "", IDC_CODEC_COMPRESS, IDYES, nullptr},
    };
    HACCEL table = LoadAcceleratorsA(testInstance(), MAKEINTRESOURCEA(IDR_ACCELERATORS));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetForegroundWindow(main_);
        {
            DialogDriver driver([&](HWND d) {
                if (talvex::testing::windowText(d) != CodecCaption) {
                    return;
                }
                nextPick = c.pick[0] != '\0' ? c.pick : photo;
                clickItem(d, IDC_CODEC_BROWSE);
                if (c.button != 0) {
                    clickItem(d, c.button);
                }
                SetForegroundWindow(elsewhere);
                PostMessageA(d, WM_COMMAND, IDCANCEL, 0); // if still open
            });
            driver.answer = c.answer;
            SendMessageA(main_, WM_COMMAND, MAKEWPARAM(IDM_CODEC, 0), 0);
            ASSERT_EQ(driver.boxes.size(), 1u);
            if (c.box != nullptr) {
                EXPECT_EQ(driver.boxes[0].text, c.box);
            }
        }
        EXPECT_EQ(GetForegroundWindow(), main_);
        EXPECT_EQ(GetActiveWindow(), main_);
        EXPECT_EQ(GetFocus(), main_);

        // So Alt+/ opens About at once, as the message loop hands it to the focused window.
        DialogDriver about;
        std::array<BYTE, 256> keys{};
        keys[VK_MENU] = 0x80;
        SetKeyboardState(keys.data());
        MSG message{GetFocus(), WM_SYSCHAR, '/', 1 << 29, 0, {}};
        EXPECT_NE(TranslateAcceleratorA(message.hwnd, table, &message), 0);
        keys[VK_MENU] = 0;
        SetKeyboardState(keys.data());
        EXPECT_EQ(about.dialogCaptions, std::vector<std::string>{"About"});
    }
    DestroyWindow(elsewhere);
}

namespace {

// A drop as a file manager hands it over: a DROPFILES block, then each path with its zero, then
// one zero more. The window that takes it frees it (DragFinish).
HDROP makeDrop(const std::vector<std::string>& paths) {
    size_t size = sizeof(DROPFILES) + 1;
    for (const std::string& p : paths) {
        size += p.size() + 1;
    }
    HGLOBAL memory = GlobalAlloc(GHND, size); // zeroed
    auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
    drop->pFiles = sizeof(DROPFILES);
    drop->fWide = FALSE;
    char* names = reinterpret_cast<char*>(drop) + sizeof(DROPFILES);
    for (const std::string& p : paths) {
        std::memcpy(names, p.c_str(), p.size() + 1);
        names += p.size() + 1;
    }
    GlobalUnlock(memory);
    return static_cast<HDROP>(memory);
}

} // namespace

TEST_F(DialogTest, DroppedPhotoOpensCompressRestoreAsABrowsePickWould) {
    EXPECT_NE(GetWindowLongPtrA(main_, GWL_EXSTYLE) & WS_EX_ACCEPTFILES, 0);
    const std::string photo = path("my photo.BMP");
    const std::string kvz = path("other.kvz");
    struct Case {
        const char* name;
        std::vector<std::string> dropped;
        std::string input;
        std::string output;
        bool compress;
    };
    const Case cases[] = {
        {"a bitmap", {photo}, photo, path("my photo.kvz"), true},
        {"a .kvz file", {kvz}, kvz, path("other.bmp"), false},
        {"two files: the first", {kvz, photo}, kvz, path("other.bmp"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input;
        std::string output;
        bool outputEnabled = false;
        bool compress = false;
        bool restore = false;
        HWND owner = nullptr;
        DialogDriver driver([&](HWND d) {
            input = itemText(d, IDC_CODEC_INPUT);
            output = itemText(d, IDC_CODEC_OUTPUT);
            outputEnabled = isItemEnabled(d, IDC_CODEC_OUTPUT);
            compress = isItemEnabled(d, IDC_CODEC_COMPRESS);
            restore = isItemEnabled(d, IDC_CODEC_RESTORE);
            owner = GetWindow(d, GW_OWNER);
            PostMessageA(d, WM_COMMAND, IDCANCEL, 0);
        });
        ASSERT_TRUE(
            PostMessageA(main_, WM_DROPFILES, reinterpret_cast<WPARAM>(makeDrop(c.dropped)), 0));
        pumpMessages();
        EXPECT_EQ(driver.dialogCaptions, std::vector<std::string>{CodecCaption});
        EXPECT_TRUE(driver.boxes.empty());
        EXPECT_EQ(owner, main_);
        EXPECT_EQ(input, c.input);
        EXPECT_EQ(output, c.output);
        EXPECT_TRUE(outputEnabled);
        EXPECT_EQ(compress, c.compress);
        EXPECT_EQ(restore, !c.compress);
        EXPECT_EQ(picksMade, 0);
        EXPECT_EQ(report(), EarlierReport);
    }
}

TEST_F(DialogTest, DroppedOtherFileIsRefusedAndADropUnderADialogIsLetGo) {
    {
        DialogDriver driver;
        PostMessageA(main_, WM_DROPFILES, reinterpret_cast<WPARAM>(makeDrop({path("notes.txt")})),
                     0);
        pumpMessages();
        EXPECT_TRUE(driver.dialogCaptions.empty());
        ASSERT_EQ(driver.boxes.size(), 1u);
        EXPECT_EQ(driver.boxes[0].text, "Only 'kvz' or 'bmp' files may be opened");
        EXPECT_EQ(driver.boxes[0].caption, "Error");
        EXPECT_EQ(driver.boxes[0].owner, main_);
    }
    // While a dialog is open over it, the main window is disabled: a second one would open
    // under the first.
    DialogDriver driver;
    EnableWindow(main_, FALSE);
    PostMessageA(main_, WM_DROPFILES, reinterpret_cast<WPARAM>(makeDrop({path("a.bmp")})), 0);
    pumpMessages();
    EnableWindow(main_, TRUE);
    EXPECT_TRUE(driver.dialogCaptions.empty());
    EXPECT_TRUE(driver.boxes.empty());
}

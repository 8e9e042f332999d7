// Every label of every dialog shows its whole text: each static text, push button and radio
// button is measured in the font it is drawn in, laid out as its control lays it out, against
// the room its box leaves. The dialogs in "MS Shell Dlg" are measured twice: in Tahoma, the face
// Wine gives that name, and in MS Sans Serif 8, whose metrics Windows' face for it (Microsoft
// Sans Serif) keeps, in boxes scaled to that font's dialog units.
#include "ui/ui.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

HINSTANCE testInstance() {
    return GetModuleHandleA(nullptr);
}

std::string classOf(HWND window) {
    std::array<char, 32> name{};
    GetClassNameA(window, name.data(), static_cast<int>(name.size()));
    return name.data();
}

// A control's text and how its control lays it out.
struct Label {
    std::string text;
    int width = 0;  // of the box, in pixels
    int height = 0; //
    UINT format = 0;
    // Pixels of the box's width the text cannot use: a push button's edges and focus frame, a
    // radio button's mark and the gap after it.
    enum class Kind { Static, PushButton, Mark } kind = Kind::Static;
};

// The labels of a dialog's controls, in template order; icons, edit boxes and lists have none.
std::vector<Label> labelsOf(HWND dialog) {
    std::vector<Label> labels;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        const auto style = static_cast<DWORD>(GetWindowLongPtrA(child, GWL_STYLE));
        const std::string kind = classOf(child);
        Label label;
        if (kind == "Static") {
            if ((style & SS_TYPEMASK) == SS_ICON) {
                continue;
            }
            // A left-aligned static wraps at words; what does not fit under its box is not seen.
            label.format = DT_LEFT | DT_WORDBREAK | DT_EXPANDTABS;
            if ((style & SS_NOPREFIX) != 0) {
                label.format |= DT_NOPREFIX;
            }
        } else if (kind == "Button") {
            const DWORD type = style & BS_TYPEMASK;
            const bool push = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
            // One line, clipped at the box; a push button centres it.
            label.format = DT_SINGLELINE | (push ? DT_CENTER : DT_LEFT);
            label.kind = push ? Label::Kind::PushButton : Label::Kind::Mark;
        } else {
            continue;
        }
        std::array<char, 256> text{};
        GetWindowTextA(child, text.data(), static_cast<int>(text.size()));
        label.text = text.data();
        RECT box{};
        GetClientRect(child, &box);
        label.width = box.right;
        label.height = box.bottom;
        labels.push_back(label);
    }
    return labels;
}

// Horizontal and vertical dialog base units of a font, as the system derives them.
SIZE baseUnits(HDC dc) {
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    SIZE extent{};
    GetTextExtentPoint32A(dc, Letters, 52, &extent);
    TEXTMETRICA metrics{};
    GetTextMetricsA(dc, &metrics);
    return {(extent.cx / 26 + 1) / 2, metrics.tmHeight};
}

// Whether `label`, laid out in the font selected into `dc` (whose base units are `units`), shows
// whole in its box, the box scaled from the base units the dialog was laid out in. Describes the
// shortfall when it does not.
::testing::AssertionResult fits(HDC dc, const Label& label, SIZE units, SIZE layoutUnits) {
    const int width = MulDiv(label.width, units.cx, layoutUnits.cx);
    const int height = MulDiv(label.height, units.cy, layoutUnits.cy);
    int reserved = 0;
    if (label.kind == Label::Kind::PushButton) {
        reserved = 2 * 4; // a 2-pixel edge and the focus frame inside it, on each side
    } else if (label.kind == Label::Kind::Mark) {
        // The 13-pixel mark, a gap of half a digit's width and the focus frame's pixel.
        INT digit = 0;
        GetCharWidth32A(dc, '0', '0', &digit);
        reserved = 13 + digit / 2 + 1;
    }
    RECT needed{0, 0, width - reserved, 0};
    DrawTextA(dc, label.text.c_str(), -1, &needed, label.format | DT_CALCRECT);
    if (needed.right <= width - reserved && needed.bottom <= height) {
        return ::testing::AssertionSuccess();
    }
    RECT line{};
    DrawTextA(dc, label.text.c_str(), -1, &line,
              (label.format & ~DT_WORDBREAK) | DT_SINGLELINE | DT_CALCRECT);
    return ::testing::AssertionFailure()
           << "\"" << label.text << "\" needs " << needed.right << " x " << needed.bottom << " px ("
           << line.right << " on one line); its box leaves " << width - reserved << " x " << height;
}

// Wine's MS Sans Serif (the raster font of its data folder), loaded for this process only while
// alive. Wine names its data folder in WINEDATADIR, as \??\Z:\usr\share\wine.
class WindowsDialogFont {
public:
    WindowsDialogFont() {
        const char* data = std::getenv("WINEDATADIR");
        std::string_view folder = data != nullptr ? data : "";
        if (folder.starts_with("\\??\\")) {
            folder.remove_prefix(4);
        }
        path_ = std::string(folder) + "\\fonts\\sserife.fon";
        loaded_ = !folder.empty() && AddFontResourceExA(path_.c_str(), FR_PRIVATE, nullptr) > 0;
    }
    WindowsDialogFont(const WindowsDialogFont&) = delete;
    WindowsDialogFont& operator=(const WindowsDialogFont&) = delete;
    ~WindowsDialogFont() {
        if (loaded_) {
            RemoveFontResourceExA(path_.c_str(), FR_PRIVATE, nullptr);
        }
    }
    bool loaded() const { return loaded_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool loaded_ = false;
};

std::string faceOf(HDC dc) {
    std::array<char, LF_FACESIZE> face{};
    GetTextFaceA(dc, static_cast<int>(face.size()), face.data());
    return face.data();
}

} // namespace

TEST(DialogLayout, EveryLabelShowsItsWholeTextInBothSystemsFonts) {
    const WindowsDialogFont windowsFont;
    ASSERT_TRUE(windowsFont.loaded()) << windowsFont.path();
    struct Case {
        const char* name;
        int templateId;
        DLGPROC procedure;
        size_t labels; // static texts and buttons it has
    };
    const Case cases[] = {
        {"notice", IDD_NOTICE, talvex::noticeDialogProc, 8},
        {"Compress/Restore", IDD_CODEC, talvex::codecDialogProc, 7},
        {"Compare", IDD_COMPARE, talvex::compareDialogProc, 6},
        {"About", IDD_ABOUT, talvex::aboutDialogProc, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HWND dialog = CreateDialogParamA(testInstance(), MAKEINTRESOURCEA(c.templateId), nullptr,
                                         c.procedure, 0);
        ASSERT_NE(dialog, nullptr);
        const std::vector<Label> labels = labelsOf(dialog);
        EXPECT_EQ(labels.size(), c.labels);

        auto* dialogFont = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
        ASSERT_NE(dialogFont, nullptr);
        LOGFONTA model{};
        ASSERT_NE(GetObjectA(dialogFont, sizeof model, &model), 0);
        HDC dc = GetDC(dialog);
        HGDIOBJ before = SelectObject(dc, dialogFont);
        const SIZE layoutUnits = baseUnits(dc);
        for (const Label& label : labels) {
            EXPECT_TRUE(fits(dc, label, layoutUnits, layoutUnits)) << "in " << faceOf(dc);
        }
        if (std::string(model.lfFaceName) == "MS Shell Dlg") {
            LOGFONTA windows = model;
            lstrcpynA(windows.lfFaceName, "MS Sans Serif", LF_FACESIZE);
            HFONT windowsFace = CreateFontIndirectA(&windows);
            SelectObject(dc, windowsFace);
            EXPECT_EQ(faceOf(dc), "MS Sans Serif");
            const SIZE units = baseUnits(dc);
            for (const Label& label : labels) {
                EXPECT_TRUE(fits(dc, label, units, layoutUnits)) << "in " << faceOf(dc);
            }
            SelectObject(dc, dialogFont);
            DeleteObject(windowsFace);
        }
        SelectObject(dc, before);
        ReleaseDC(dialog, dc);
        DestroyWindow(dialog);
    }
}

#!/usr/bin/env bash
# End-to-end run of the real talvex.exe under Wine on a virtual X display of its own: acknowledge
# the notice, compress a photograph with Tools/"Compress/Restore...", refuse to restore over it
# (No to the replace question), be refused compressing it onto itself (under a warning box that
# keeps the dialog from taking clicks), compress it again at a typed depth over the first .kvz
# (Yes), restore it, compare the restored bitmap with the original through Tools/"Compare
# files...", open About with Alt+/ and leave by File/Exit. Then, under a window manager (openbox,
# when installed), start it again with the photograph as its argument and, past the notice, by
# keys alone: compress over the .kvz (Alt+C, Yes), Alt+/ at once, File/Exit.
# Checks the files written, the reports painted in the main window and the exit code; keeps a
# screenshot of each step. The photographs are copied to C:\Photos in the prefix first, so that
# the screenshots show that folder and nothing of the machine they were taken on.
#
#   end_to_end.sh TALVEX_EXE PHOTO_BMP_DIR WORK_DIR WINE_PREFIX_SCRIPT
#
# The Wine prefix (WORK_DIR/wine-e2e, X11 driver with Managed=N, so no window manager is needed)
# is prepared on the first run. TALVEX_SCREENSHOT_DIR, when set, receives copies of the
# screenshots. Everything started here (Xvfb, the prefix's wineserver, Wine) is stopped on exit.
# Exit status: 0 passed, 1 failed, 77 skipped (a tool is missing).
set -uo pipefail

exe=${1:?talvex.exe}
photos=${2:?photo folder}
work=${3:?work folder}
prefix_script=${4:?wine-prefix script}

exe=$(realpath "$exe")
photos=$(realpath "$photos")
prefix_script=$(realpath "$prefix_script")
for tool in Xvfb xdotool xwininfo import convert compare wine wineserver; do
    command -v "$tool" >/dev/null || { echo "end-to-end: $tool missing, skipped"; exit 77; }
done
original="$photos/kodim23.bmp"
other="$photos/kodim04.bmp"
if [ ! -s "$original" ] || [ ! -s "$other" ]; then
    echo "end-to-end: photographs kodim23.bmp and kodim04.bmp missing in $photos"
    exit 1
fi

mkdir -p "$work"
work=$(cd "$work" && pwd)
shots="$work/shots"
rm -rf "$shots"
mkdir -p "$shots"

xvfb_pid=""
wine_pid=""
openbox_pid=""
managed=""
export WINEPREFIX="$work/wine-e2e"
export WINEDEBUG=-all
x11_driver='HKCU\Software\Wine\X11 Driver'

cleanup() {
    [ -n "$wine_pid" ] && kill "$wine_pid" 2>/dev/null
    # The prefix goes back to unmanaged windows, as its preparation left it.
    [ -n "$managed" ] && wine reg add "$x11_driver" /v Managed /d N /f </dev/null >/dev/null 2>&1
    [ -n "$openbox_pid" ] && kill "$openbox_pid" 2>/dev/null
    wineserver -k </dev/null >/dev/null 2>&1
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
    if [ -n "${TALVEX_SCREENSHOT_DIR:-}" ]; then
        mkdir -p "$TALVEX_SCREENSHOT_DIR" && cp "$shots"/screenshot-*.png "$TALVEX_SCREENSHOT_DIR"/ 2>/dev/null
    fi
}
trap cleanup EXIT

fail() {
    echo "end-to-end: FAILED: $*" >&2
    import -window root "$shots/failure.png" 2>/dev/null
    exit 1
}
step() { echo "end-to-end: $*"; }

# A display number nobody uses: no lock file and no socket; Xvfb itself refuses a taken one.
for n in $(seq 91 199); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 1 50); do
        [ -e "/tmp/.X11-unix/X$n" ] && break
        kill -0 "$xvfb_pid" 2>/dev/null || break
        sleep 0.1
    done
    if kill -0 "$xvfb_pid" 2>/dev/null && [ -e "/tmp/.X11-unix/X$n" ]; then
        export DISPLAY=":$n"
        break
    fi
    xvfb_pid=""
done
[ -n "$xvfb_pid" ] || fail "no free X display"
step "display $DISPLAY"

"$prefix_script" "$WINEPREFIX" display || fail "could not prepare the Wine prefix"
wineserver -p </dev/null >/dev/null 2>&1
wine wineboot </dev/null >/dev/null 2>&1

# C:\Photos, where the program is started and where every file it is given lies.
files="$WINEPREFIX/drive_c/Photos"
rm -rf "$files"
mkdir -p "$files"
cp "$original" "$files/photo.bmp"
cp "$original" "$files/original.bmp"
cp "$other" "$files/other.bmp"

# wait_window TITLE: the X id of the shown window with exactly this title, within 20 s.
wait_window() {
    local id=""
    for _ in $(seq 1 100); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.2
    done
    return 1
}
# wait_gone TITLE: until no shown window has this title, within 60 s (an operation may run).
wait_gone() {
    for _ in $(seq 1 300); do
        xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1 || return 0
        sleep 0.2
    done
    return 1
}
# wait_other TITLE EXCEPT: like wait_window, for a window with this title other than EXCEPT (a
# question captioned with the program's title, over the main window of that title).
wait_other() {
    local id=""
    for _ in $(seq 1 100); do
        id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | grep -vx "$2" | head -n 1)
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.2
    done
    return 1
}
# shown TITLE: how many shown windows have exactly this title.
shown() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | wc -l; }
# origin ID: the window's top-left corner on the screen.
origin() {
    xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF} END {print x, y}'
}
# click_at ID DX DY: clicks at an offset from the window's outer top-left corner.
click_at() {
    local x y
    read -r x y < <(origin "$1")
    xdotool mousemove $((x + $2)) $((y + $3)) click 1
    sleep 0.3
}
# click_dlu ID X Y: clicks at a point given in dialog units (6 x 13 base units: x * 6 / 4,
# y * 13 / 8) of a dialog's client area, which starts 3 px right of and 22 px below its corner.
click_dlu() {
    click_at "$1" $((3 + $2 * 6 / 4)) $((22 + $3 * 13 / 8))
}
shot() { import -window "$1" "$shots/screenshot-$2.png"; }
# report_height ID NAME: the height in pixels of the ink in the main window's client area (below
# the menu bar), from a screenshot kept as NAME.
report_height() {
    local x y
    read -r x y < <(origin "$1")
    import -window root -crop "440x140+$((x + 8))+$((y + 48))" +repage "$shots/$2.png"
    convert "$shots/$2.png" -fuzz 20% -trim -format '%h' info:
}
# type_into DIALOG_ID X Y TEXT: clicks into the field at X,Y (dialog units) and types TEXT over
# what it holds.
type_into() {
    click_dlu "$1" "$2" "$3"
    xdotool key End shift+Home BackSpace
    xdotool type --delay 15 "$4"
    sleep 0.2
}
# pick_file DIALOG_ID BROWSE_X BROWSE_Y NAME: Browse, then type NAME into the open-file dialog.
pick_file() {
    click_dlu "$1" "$2" "$3"
    local open
    open=$(wait_window "Open") || fail "the open-file dialog did not appear"
    sleep 0.3
    xdotool type --delay 15 "$4"
    [ -n "${5:-}" ] && shot "$open" "$5"
    xdotool key Return
    wait_gone "Open" || fail "the open-file dialog did not close"
    sleep 0.3
}

cd "$files"
wine "$exe" </dev/null >"$work/wine.log" 2>&1 &
wine_pid=$!

step "notice"
notice=$(wait_window "Reversible compression of low-order bits") || fail "no notice"
sleep 0.5
shot "$notice" notice
click_dlu "$notice" 20 60  # "I read notice and took it into consideration."
click_dlu "$notice" 179 88 # OK
main=$(wait_window "Talvex - 24 bit BMP files compression tool") || fail "no main window"
sleep 0.5
shot "$main" main
intro=$(report_height "$main" intro)

step "compress"
click_at "$main" 53 34  # Tools
click_at "$main" 104 54 # Compress/Restore...
codec=$(wait_window "Compress/Restore options") || fail "no Compress/Restore dialog"
pick_file "$codec" 235 29 photo.bmp open
shot "$codec" codec
click_dlu "$codec" 235 99 # Compress
wait_gone "Compress/Restore options" || fail "compressing did not finish"
sleep 0.5
[ -s "$files/photo.kvz" ] || fail "no photo.kvz written"
shot "$main" compress-report
compressed=$(report_height "$main" compress-report-text)

# open_codec PICK: Tools/"Compress/Restore...", Browse picks PICK; sets codec to the dialog.
open_codec() {
    click_at "$main" 53 34
    click_at "$main" 104 54
    codec=$(wait_window "Compress/Restore options") || fail "no Compress/Restore dialog"
    pick_file "$codec" 235 29 "$1"
}
title="Talvex - 24 bit BMP files compression tool"
cp "$files/photo.kvz" "$work/first.kvz"

step "restore over the photograph: asked first, No (the default) keeps it"
open_codec photo.kvz
click_dlu "$codec" 181 99 # Restore
question=$(wait_other "$title" "$main") || fail "restoring over photo.bmp asked nothing"
sleep 0.3
shot "$question" question
xdotool key Return
for _ in $(seq 1 50); do [ "$(shown "$title")" -eq 1 ] && break; sleep 0.1; done
[ "$(shown "$title")" -eq 1 ] || fail "the question did not close with Return"
sleep 0.3
[ "$(shown "Compress/Restore options")" -eq 1 ] || fail "No closed the dialog"
cmp -s "$original" "$files/photo.bmp" || fail "No did not keep photo.bmp as it was"
xdotool key Escape
wait_gone "Compress/Restore options" || fail "Escape did not close the dialog"

step "compress onto the photograph itself: refused, under a box that holds the dialog"
open_codec photo.bmp
type_into "$codec" 107 62 photo.bmp # the output box
click_dlu "$codec" 235 99            # Compress
wait_window "Error" >/dev/null || fail "an output that is the input was not refused"
sleep 0.3
import -window root "$shots/refused.png"
# Under the box the dialog takes no clicks: Browse opens nothing, Compress starts nothing.
click_dlu "$codec" 235 29
click_dlu "$codec" 235 99
sleep 1
[ "$(shown "Open")" -eq 0 ] || fail "Browse worked under the warning box"
[ "$(shown "Error")" -eq 1 ] || fail "Compress worked under the warning box"
xdotool key Return
wait_gone "Error" || fail "the warning did not close with Return"
sleep 0.3
[ "$(shown "Compress/Restore options")" -eq 1 ] || fail "the refusal closed the dialog"
cmp -s "$original" "$files/photo.bmp" || fail "photo.bmp was written over"

step "compress at a typed depth over the first photo.kvz: asked, Yes replaces it"
type_into "$codec" 107 62 photo.kvz # the output box again
type_into "$codec" 100 79 3         # the depth list's field
first_inode=$(stat -c %i "$files/photo.kvz")
click_dlu "$codec" 235 99 # Compress
wait_other "$title" "$main" >/dev/null || fail "compressing over photo.kvz asked nothing"
sleep 0.3
xdotool key y
wait_gone "Compress/Restore options" || fail "Yes did not compress"
sleep 0.5
[ "$(stat -c %i "$files/photo.kvz")" != "$first_inode" ] || fail "Yes did not replace photo.kvz"
cmp -s "$work/first.kvz" "$files/photo.kvz" && fail "photo.kvz was not written at the typed depth 3"

step "restore"
rm -f "$files/photo.bmp"
click_at "$main" 53 34
click_at "$main" 104 54
codec=$(wait_window "Compress/Restore options") || fail "no Compress/Restore dialog"
pick_file "$codec" 235 29 photo.kvz
shot "$codec" codec-restore
click_dlu "$codec" 181 99 # Restore
wait_gone "Compress/Restore options" || fail "restoring did not finish"
sleep 0.5
[ -s "$files/photo.bmp" ] || fail "no photo.bmp restored"
differing=$(compare -metric AE "$original" "$files/photo.bmp" null: 2>&1)
[ "$differing" = "0" ] || fail "restored pixels differ from the original ($differing)"
shot "$main" restore-report
restored=$(report_height "$main" restore-report-text)

# compare_files FIRST SECOND SHOT: runs the Compare dialog on two typed paths.
compare_files() {
    click_at "$main" 53 34
    click_at "$main" 92 71 # Compare files...
    local dialog
    dialog=$(wait_window "Compare bitmap files") || fail "no Compare dialog"
    click_dlu "$dialog" 94 29
    xdotool type --delay 10 "$1"
    click_dlu "$dialog" 94 61
    xdotool type --delay 10 "$2"
    [ -n "${3:-}" ] && shot "$dialog" "$3"
    click_dlu "$dialog" 150 86 # Compare
    wait_gone "Compare bitmap files" || fail "comparing did not finish"
    sleep 0.5
}

step "compare"
# First two different photographs, for the look of the " Pixel data is different   " line.
compare_files 'C:\Photos\original.bmp' 'C:\Photos\other.bmp'
report_height "$main" different-text >/dev/null
compare_files 'C:\Photos\original.bmp' 'C:\Photos\photo.bmp' compare
shot "$main" compare-report
verdict=$(report_height "$main" identical-text)
changed=$(compare -metric AE "$shots/different-text.png" "$shots/identical-text.png" null: 2>&1)

step "report heights: intro $intro, compress $compressed, restore $restored, compare $verdict"
# Seven, eight, six and one lines of the 16-pixel report font.
[ "$intro" -gt 90 ] && [ "$intro" -lt 112 ] || fail "the introductory text is not seven lines"
[ "$compressed" -gt 112 ] || fail "the compress report is not eight lines"
[ "$restored" -gt 75 ] && [ "$restored" -lt 100 ] || fail "the restore report is not six lines"
[ "$verdict" -lt 17 ] || fail "the compare report is not one line"
# Both verdicts are 27 characters on one line; the identical one must not look like "different".
[ "$changed" != "0" ] || fail "the compare report says the pixels differ"

step "about (Alt+/)"
click_at "$main" 200 100 # focus on the main window's client area
xdotool key alt+slash
about=$(wait_window "About") || fail "Alt+/ did not open About"
sleep 0.3
shot "$about" about
xdotool key Return
wait_gone "About" || fail "About did not close"

step "exit"
click_at "$main" 17 34 # File
click_at "$main" 32 54 # Exit
for _ in $(seq 1 100); do
    kill -0 "$wine_pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$wine_pid" 2>/dev/null && fail "File/Exit did not end the program"
wait "$wine_pid"
status=$?
wine_pid=""
[ "$status" -eq 0 ] || fail "exit code $status"

# wait_active ID: until the window manager has made window ID the active one, within 10 s.
wait_active() {
    for _ in $(seq 1 50); do
        [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] && return 0
        sleep 0.2
    done
    return 1
}

step "under a window manager, by keys: the photograph as the argument, Alt+C, Yes, Alt+/ at once"
if ! command -v openbox >/dev/null; then
    step "openbox missing: this part skipped"
else
    wine reg add "$x11_driver" /v Managed /d Y /f </dev/null >/dev/null 2>&1
    managed=1
    openbox >/dev/null 2>&1 &
    openbox_pid=$!
    for _ in $(seq 1 50); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.1
    done
    before=$(stat -c %i "$files/photo.kvz")
    wine "$exe" 'C:\Photos\photo.bmp' </dev/null >>"$work/wine.log" 2>&1 &
    wine_pid=$!
    notice=$(wait_window "Reversible compression of low-order bits") || fail "no notice"
    sleep 0.5
    # The window manager draws the frames: a window's X window is its client area alone.
    click_at "$notice" $((20 * 6 / 4)) $((60 * 13 / 8))  # "I read notice ..."
    click_at "$notice" $((179 * 6 / 4)) $((88 * 13 / 8)) # OK
    codec=$(wait_window "Compress/Restore options") || fail "the photograph given opened nothing"
    main=$(wait_window "$title") || fail "no main window"
    wait_active "$codec" || fail "Compress/Restore did not get the focus"
    xdotool key alt+c
    question=$(wait_other "$title" "$main") || fail "Alt+C did not compress over photo.kvz"
    wait_active "$question" || fail "the question did not get the focus"
    xdotool key y
    wait_gone "Compress/Restore options" || fail "Yes did not compress"
    [ "$(stat -c %i "$files/photo.kvz")" != "$before" ] || fail "Yes did not replace photo.kvz"
    # No click: the main window has the keys again once the dialog has gone after the box.
    wait_active "$main" || fail "the main window did not get the focus back"
    xdotool key alt+slash
    wait_window "About" >/dev/null || fail "Alt+/ did nothing after the dialog closed"
    xdotool key Return
    wait_gone "About" || fail "About did not close"
    sleep 0.3
    xdotool key alt+f
    sleep 0.3
    xdotool key x
    for _ in $(seq 1 100); do
        kill -0 "$wine_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -0 "$wine_pid" 2>/dev/null && fail "Alt+F, X did not end the program"
    wait "$wine_pid"
    status=$?
    wine_pid=""
    [ "$status" -eq 0 ] || fail "exit code $status under openbox"
fi
step "passed"

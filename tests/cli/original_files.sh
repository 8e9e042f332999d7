#!/usr/bin/env bash
# The built tool gives back the very file it compressed: for bitmaps written by real programs
# (and crafted ones with a gap before the pixels, non-zero pad bytes, rows stored top-down or
# bytes after the pixels), every road from a bitmap to a .kvz file and back (files, standard
# output, pipes, depths 0 and 3) restores the original byte for byte, and `restore --strip`
# writes the plain 54-byte bottom-up bitmap of the same pixels. ImageMagick's bitmaps are made
# here from the crop in FIXTURE_DIR; the other writers' are in FIXTURE_DIR (see its README.md).
# Every case that fails is told, with why; the exit status is 1 when any did.
#
#   original_files.sh TALVEX FIXTURE_DIR WORK_DIR
set -euo pipefail
tool=${1:?talvex}
fixtures=${2:?fixture folder}
work=${3:?work folder}
# The colour profile that ImageMagick embeds (Debian's icc-profiles-free).
profile=/usr/share/color/icc/sRGB.icc
crop=$fixtures/kodim23-13x7.png

failures=0
fail() {
    echo "original_files: $*" >&2
    failures=$((failures + 1))
}
# The first line the tool printed on standard error, for a failure's reason.
said() { head -n 1 "$out/err"; }
# word FILE OFFSET: the signed 32-bit little-endian word at OFFSET.
word() { od -An -t d4 -j "$2" -N 4 "$1" | tr -d ' '; }
stride() { echo $((($(word "$1" 18) * 3 + 3) / 4 * 4)); }
rows() {
    local height
    height=$(word "$1" 22)
    echo "${height#-}"
}
# differs ORIGINAL COPY: why COPY is not ORIGINAL byte for byte, or nothing when it is.
differs() {
    cmp -s "$1" "$2" && return 0
    local at where="the shorter is the start of the longer"
    at=$(cmp "$1" "$2" 2>&1 | sed -nE 's/.*differ: byte ([0-9]+).*/\1/p' || true)
    [ -z "$at" ] || where="first difference at byte $at"
    echo "restored $(wc -c <"$2") bytes, the original has $(wc -c <"$1"); $where"
}

[ -f "$crop" ] || { echo "original_files: no $crop" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work/made"
out=$work

# ImageMagick's writers, as installed: NAME FORMAT [OPTION...].
imagemagick() {
    local name=$1 format=$2
    shift 2
    convert "$crop" "$@" "$format:$work/made/$name" 2>"$out/err" ||
        fail "$name: ImageMagick could not write it: $(said)"
}
imagemagick imagemagick-bmp3.bmp BMP3
imagemagick imagemagick-bmp3-300dpi.bmp BMP3 -units PixelsPerInch -density 300
imagemagick imagemagick-v5.bmp BMP
if [ -f "$profile" ]; then
    imagemagick imagemagick-v5-profile.bmp BMP -profile "$profile"
    made=$work/made/imagemagick-v5-profile.bmp
    if [ -f "$made" ]; then
        end=$(($(word "$made" 10) + $(stride "$made") * $(rows "$made")))
        [ "$(wc -c <"$made")" -gt "$end" ] ||
            fail "imagemagick-v5-profile.bmp: ImageMagick put no profile after the pixels"
    fi
else
    fail "imagemagick-v5-profile.bmp: no colour profile at $profile (scripts/setup installs it)"
fi

shopt -s nullglob
bitmaps=("$fixtures"/*.bmp "$work/made"/*.bmp)
[ ${#bitmaps[@]} -ge 10 ] || fail "only ${#bitmaps[@]} bitmaps in $fixtures and $work/made"

for bmp in "${bitmaps[@]}"; do
    name=$(basename "$bmp")
    out=$work/out
    rm -rf "$out"
    mkdir "$out"

    if ! "$tool" compress -q -o "$out/x.kvz" "$bmp" 2>"$out/err"; then
        fail "$name: compress refused it: $(said)"
        continue
    fi
    if ! "$tool" restore -q -o "$out/y.bmp" "$out/x.kvz" 2>"$out/err"; then
        fail "$name: restore -o failed: $(said)"
    elif why=$(differs "$bmp" "$out/y.bmp") && [ -n "$why" ]; then
        fail "$name: restore -o: $why"
    fi
    # Standard output as a pipe, so that the bitmap is written in order, never in place.
    if ! "$tool" restore -c "$out/x.kvz" 2>"$out/err" | cat >"$out/c.bmp"; then
        fail "$name: restore -c failed: $(said)"
    elif why=$(differs "$bmp" "$out/c.bmp") && [ -n "$why" ]; then
        fail "$name: restore -c: $why"
    fi
    "$tool" test -q "$out/x.kvz" 2>"$out/err" || fail "$name: test finds x.kvz unsound: $(said)"

    # The in-memory roads: compressed to standard output, from a pipe, restored from a pipe (cat
    # makes standard input a pipe, where a redirection would give the tool the file itself).
    if ! "$tool" compress -q -c "$bmp" 2>"$out/err" | cat >"$out/z.kvz"; then
        fail "$name: compress -c failed: $(said)"
    else
        cmp -s "$out/x.kvz" "$out/z.kvz" ||
            fail "$name: compress -c writes another .kvz file than compress -o"
        if ! "$tool" restore -q -o "$out/z.bmp" "$out/z.kvz" 2>"$out/err"; then
            fail "$name: restore of compress -c's file failed: $(said)"
        elif why=$(differs "$bmp" "$out/z.bmp") && [ -n "$why" ]; then
            fail "$name: compress -c, restore: $why"
        fi
    fi
    # shellcheck disable=SC2002
    if ! cat "$bmp" | "$tool" compress -q - >"$out/p.kvz" 2>"$out/err"; then
        fail "$name: compress from a pipe failed: $(said)"
    else
        cmp -s "$out/x.kvz" "$out/p.kvz" ||
            fail "$name: compress from a pipe writes another .kvz file than from the file"
        # shellcheck disable=SC2002
        if ! cat "$out/p.kvz" | "$tool" restore -q - 2>"$out/err" | cat >"$out/p.bmp"; then
            fail "$name: restore from a pipe failed: $(said)"
        elif why=$(differs "$bmp" "$out/p.bmp") && [ -n "$why" ]; then
            fail "$name: compress and restore through pipes: $why"
        fi
    fi

    for depth in 0 3; do
        if ! "$tool" compress -q -d "$depth" -o "$out/d$depth.kvz" "$bmp" 2>"$out/err"; then
            fail "$name: compress -d $depth failed: $(said)"
        elif ! "$tool" restore -q -o "$out/d$depth.bmp" "$out/d$depth.kvz" 2>"$out/err"; then
            fail "$name: restore at depth $depth failed: $(said)"
        elif why=$(differs "$bmp" "$out/d$depth.bmp") && [ -n "$why" ]; then
            fail "$name: depth $depth: $why"
        fi
    done

    # --strip: the pixels alone, in the plain form.
    if ! "$tool" restore -q --strip -o "$out/s.bmp" "$out/x.kvz" 2>"$out/err"; then
        fail "$name: restore --strip failed: $(said)"
    else
        plain=$((54 + $(stride "$bmp") * $(rows "$bmp")))
        status=0
        "$tool" compare "$bmp" "$out/s.bmp" >/dev/null 2>"$out/err" || status=$?
        [ "$status" -ne 1 ] || fail "$name: restore --strip: the pixels differ"
        [ "$status" -le 1 ] || fail "$name: restore --strip: compare failed: $(said)"
        [ "$(wc -c <"$out/s.bmp")" -eq "$plain" ] ||
            fail "$name: restore --strip: $(wc -c <"$out/s.bmp") bytes, not $plain"
        { [ "$(word "$out/s.bmp" 10)" -eq 54 ] && [ "$(word "$out/s.bmp" 22)" -gt 0 ]; } ||
            fail "$name: restore --strip: not a bottom-up bitmap with 54 bytes of headers"
    fi
done

echo "original_files: ${#bitmaps[@]} bitmaps, $failures failed cases" >&2
[ "$failures" -eq 0 ] || exit 1
rm -rf "$work"

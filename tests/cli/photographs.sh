#!/usr/bin/env bash
# The built tool on the photographs, several files at a time with several threads each: the
# files it writes are those of one file and one thread at a time, at depth 0 and 3, and
# restoring them all at once gives back every photograph's pixels.
#
#   photographs.sh TALVEX PHOTO_BMP_DIR WORK_DIR
set -euo pipefail
tool=${1:?talvex}
photos=${2:?photo folder}
work=${3:?work folder}

fail() { echo "photographs: $*" >&2; exit 1; }
shopt -s nullglob
originals=("$photos"/*.bmp)
[ ${#originals[@]} -ge 2 ] || fail "fewer than two photographs in $photos"

rm -rf "$work"
mkdir -p "$work/one" "$work/many"
for depth in 0 3; do
    for dir in one many; do
        rm -f "$work/$dir"/*
        cp "${originals[@]}" "$work/$dir/"
    done
    "$tool" compress -q -d "$depth" -j 1 -T 1 "$work/one"/*.bmp
    "$tool" compress -q -d "$depth" -j 2 -T 4 "$work/many"/*.bmp
    for original in "${originals[@]}"; do
        name=$(basename "$original" .bmp)
        cmp "$work/one/$name.kvz" "$work/many/$name.kvz" ||
            fail "$name at depth $depth: the bytes depend on the jobs and threads"
    done
    rm -f "$work/many"/*.bmp
    "$tool" restore -q -j 2 -T 4 "$work/many"/*.kvz
    for original in "${originals[@]}"; do
        name=$(basename "$original" .bmp)
        "$tool" compare "$original" "$work/many/$name.bmp" >/dev/null ||
            fail "$name at depth $depth: restored pixels differ"
    done
done
rm -rf "$work"

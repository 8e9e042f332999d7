#!/usr/bin/env bash
# windows_links.sh TOOL WORK EMULATOR...: talvex-cli.exe -r, under the emulator (Wine), over a
# folder that holds links to folders, one of them a loop back up the tree: Wine shows them to the
# program as reparse points, as Windows shows junctions and folder links. Each bitmap of the tree
# must be compressed once, none through a link, and the walk must end.
set -euo pipefail
tool=$1
work=$2
shift 2
bitmap=$(cd "$(dirname "$0")/../data/bmp" && pwd)/pillow.bmp

rm -rf "$work"
mkdir -p "$work/photos/sub" "$work/elsewhere"
cp "$bitmap" "$work/photos/a.bmp"
cp "$bitmap" "$work/photos/sub/b.bmp"
cp "$bitmap" "$work/elsewhere/c.bmp"
ln -s .. "$work/photos/sub/up"
ln -s ../elsewhere "$work/photos/away"
cd "$work"

fail() {
    echo "windows_links: $*" >&2
    exit 1
}
timeout 60 "$@" "$tool" compress -r -q photos || fail "compress -r photos ended with $?"
made=$(find photos elsewhere -name '*.kvz' | sort | paste -sd ' ')
[ "$made" = "photos/a.kvz photos/sub/b.kvz" ] || fail "compress -r made: $made"
tested=$(timeout 60 "$@" "$tool" test -r photos 2>/dev/null | tr -d '\r' | paste -sd ' ')
[ "$tested" = 'photos\a.kvz: OK photos\sub\b.kvz: OK' ] || fail "test -r printed: $tested"
echo "windows_links: ok"

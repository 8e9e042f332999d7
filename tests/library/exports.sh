#!/bin/sh
# exports.sh LIBRARY SYMBOLS SONAME own-runtime|shared-runtime: checks what a built libtalvex.so
# exports. `nm -D --defined-only` must list exactly the entries of SYMBOLS (the Debian symbols
# file: each talvex_ function in its version node, and the node itself), nothing else; the
# SONAME must be SONAME; with own-runtime it must need no libstdc++ or libgcc_s of the system.
set -eu
library=$1
symbols=$2
soname=$3
runtime=$4
status=0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

sed -n 's/^ \([^ ]*\) .*/\1/p' "$symbols" | sort >"$work/listed"
# nm names a version node bare, as an absolute symbol (A).
nm -D --defined-only "$library" |
    awk '{ name = $3; if ($2 == "A" && name !~ /@/) name = name "@" name; print name }' |
    sed 's/@@*/@/' | sort >"$work/exported"
if ! cmp -s "$work/listed" "$work/exported"; then
    echo "the exports differ from $symbols (-: listed only, +: exported only):"
    diff "$work/listed" "$work/exported" | sed -n 's/^< /- /p; s/^> /+ /p'
    status=1
fi
if grep -v -e '^talvex_[a-z0-9_]*@TALVEX_' -e '^TALVEX_[0-9.]*@TALVEX_' "$work/exported"; then
    echo "^ exported, but not a talvex_ function"
    status=1
fi

found=$(readelf -d "$library" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
if [ "$found" != "$soname" ]; then
    echo "the SONAME is '$found', not '$soname'"
    status=1
fi

if [ "$runtime" = own-runtime ] &&
    readelf -d "$library" | grep -E 'NEEDED.*\[(libstdc\+\+|libgcc_s)'; then
    echo "^ needed, but the C++ runtime was to be linked in"
    status=1
fi
exit $status

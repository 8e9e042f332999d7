#!/usr/bin/env bash
# check_layers_test.sh CHECK-LAYERS: runs the layer check on small trees of its own and compares
# what it prints: every kind of include that breaks the table is told, at its line, and nothing
# else is (own headers beside the file, interface headers, system headers, test code, comments);
# a clean tree passes; a tree without the table is refused as such.
set -uo pipefail

check=${1:?usage: check_layers_test.sh CHECK-LAYERS}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# put PATH LINE...: writes a file of the tree, one argument a line.
put() {
    local path=$scratch/tree/$1
    shift
    mkdir -p "$(dirname "$path")"
    printf '%s\n' "$@" >"$path"
}

put docs/architecture.md \
    '# Architecture' \
    '' \
    '## Layers and what each may use' \
    '' \
    '```text' \
    '| top/ |' \
    '    |' \
    '   mid/ --- low/' \
    '```' \
    '' \
    '| Folder | Interface | May use | Holds |' \
    '| --- | --- | --- | --- |' \
    '| `low/` | `low.h` | the standard library | words |' \
    '| `mid/` | `mid.h`, `more/extra.h` | `low/` | sentences |' \
    '| `top/` | `top.h` | `mid/` (not low/) | the program |' \
    '' \
    '## Next'
put low/low.h '#pragma once'
put low/inner.h '#pragma once'
put low/low.cpp '#include "low/low.h"' '#include "inner.h"' '#include <vector>'
put mid/mid.h '#pragma once' '#include "low/low.h"'
put mid/more/extra.h '#pragma once'
put mid/mid.cpp \
    '#include "mid/mid.h"' \
    '#include "low/inner.h"' \
    '  #  include "../low/inner.h"' \
    '#include <top/top.h>' \
    '// #include "top/top.h"' \
    '#include "tests/helper.h"' \
    '#include "mid/more/extra.h"' \
    '#include "unknown_elsewhere.h"'
put top/top.h '#pragma once'
put top/top.cpp '#include "low/low.h"' '#include "mid/more/extra.h"' '#include "new/new.h"'
put new/new.h '#pragma once'
put tests/helper.h '#pragma once'
put tests/t.cpp '#include "low/inner.h"' '#include "top/top.h"'

expected='new/: a folder of sources with no row in the table of docs/architecture.md ("Layers and what each may use"): give it one (Folder, Interface, May use)
mid/mid.cpp:2: includes low/inner.h, which mid/ may not use (internal to low/, whose interface is low.h)
mid/mid.cpp:3: includes low/inner.h, which mid/ may not use (internal to low/, whose interface is low.h)
mid/mid.cpp:4: includes top/top.h, which mid/ may not use (its May use: low/)
mid/mid.cpp:6: includes tests/helper.h, which mid/ may not use (test code)
top/top.cpp:1: includes low/low.h, which top/ may not use (its May use: mid/)
top/top.cpp:3: includes new/new.h, which top/ may not use (new/ has no row in the table of docs/architecture.md)'
out=$("$check" --root "$scratch/tree" 2>/dev/null)
rc=$?
[ "$rc" -eq 1 ] || fail "a tree that breaks the table: exit $rc, not 1"
[ "$out" = "$expected" ] || fail "a tree that breaks the table: printed
$out
instead of
$expected"

# The same tree with every break taken away passes, and prints nothing.
rm -r "$scratch/tree/new"
put mid/mid.cpp '#include "mid/mid.h"' '#include "low/low.h"' '#include "mid/more/extra.h"'
put top/top.cpp '#include "top/top.h"' '#include "mid/mid.h"' '#include <cstdio>'
out=$("$check" --root "$scratch/tree" 2>&1)
rc=$?
[ "$rc" -eq 0 ] && [ -z "$out" ] || fail "a clean tree: exit $rc, printed: $out"

# A table that names a folder it has no row for, or a header that is not there, is wrong itself.
sed -i 's/| `low\/` | `low.h` |/| `low\/` | `low.h`, `gone.h` |/; s/`mid\/` (not low\/)/`mid\/`, `lost\/`/' \
    "$scratch/tree/docs/architecture.md"
out=$("$check" --root "$scratch/tree" 2>/dev/null)
rc=$?
expected="docs/architecture.md: low/'s interface names gone.h, which is not in low/
docs/architecture.md: top/ may use lost/, which has no row in the table"
[ "$rc" -eq 1 ] && [ "$out" = "$expected" ] || fail "a wrong table: exit $rc, printed: $out"

# Without the table there is nothing to check against: refused, not passed.
sed -i 's/^## Layers and what each may use$/## Layers/' "$scratch/tree/docs/architecture.md"
out=$("$check" --root "$scratch/tree" 2>&1)
rc=$?
[ "$rc" -eq 2 ] && [[ "$out" == *'no heading "## Layers and what each may use"'* ]] ||
    fail "no table: exit $rc, printed: $out"

[ "$failures" -eq 0 ] && echo "check-layers: every case as expected"
exit $((failures > 0))

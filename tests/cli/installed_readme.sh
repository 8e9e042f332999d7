#!/usr/bin/env bash
# installed_readme.sh CMAKE BUILD WORK: installs the build's tool component under WORK, as the
# Debian package holds it, and checks the README installed in share/doc/talvex: every link it
# has leads to a file installed beside it (or is a web address), it shows no picture, and it
# keeps the part on the command-line tool whole, examples included.
set -euo pipefail
cmake=$1
build=$2
work=$3
rm -rf "$work"
"$cmake" --install "$build" --prefix "$work" --component tool >/dev/null
docs=$work/share/doc/talvex
readme=$docs/README.md
fail() {
    echo "installed_readme: $*" >&2
    exit 1
}
[ -f "$readme" ] || fail "no README.md in $docs"
if grep -n '!\[' "$readme"; then
    fail "the installed README shows pictures it does not ship"
fi
count=0
while IFS= read -r target; do
    count=$((count + 1))
    case $target in
    http://* | https://*) continue ;;
    esac
    [ -e "$docs/${target%%#*}" ] || fail "a link to $target, which is not installed beside it"
done < <(grep -o '\]([^)]*)' "$readme" | sed 's/^](//; s/)$//')
((count > 0)) || fail "no link at all: the documents beside it are not linked"
source_readme=$(dirname "$0")/../../README.md
tool_part() { sed -n '/^## The command-line tool$/,/^## /p' "$1" | sed '$d'; }
[ "$(tool_part "$readme")" = "$(tool_part "$source_readme")" ] ||
    fail "the part on the command-line tool differs from README.md's"
echo "installed_readme: ok ($count links)"

#!/bin/sh
# The manual page is clean for both formatters a system may show it with:
# no message at all from mandoc's lint (style notes included) and none from
# man-db's run of groff with its warnings on.
# Usage: lint_manpage.sh PAGE
set -u
page=$1
# man keeps nothing of a page named by path, but point it away from the
# user's home and cache all the same.
scratch=$(mktemp -d) || exit 1
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_CACHE_HOME="$scratch"
out=$(mandoc -Tlint -Wstyle "$page" 2>&1)
status=$?
if [ -n "$out" ] || [ "$status" -ne 0 ]; then
    printf 'mandoc -Tlint (status %s):\n%s\n' "$status" "$out"
    exit 1
fi
out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
status=$?
if [ -n "$out" ] || [ "$status" -ne 0 ]; then
    printf 'man --warnings (status %s):\n%s\n' "$status" "$out"
    exit 1
fi
echo "$page: no message from mandoc -Tlint or man --warnings"

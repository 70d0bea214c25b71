#!/bin/sh
# The program without a terminal under valgrind on a scripted use: browse,
# select, the help box, extraction into a fresh directory, quit; then an
# archive cut short inside a member's data. Clean means no memory error and
# no leak that valgrind counts as an error; the files must be the members.
# Usage: scripted_use.sh QUENDLE-HEADLESS
set -u
headless=$1
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind is not installed: skipped"
    exit 77
fi
dir=$(mktemp -d /tmp/quendle-valgrind-XXXXXX) || exit 1
trap 'rm -rf "$dir"' EXIT
cd "$dir" || exit 1
mkdir -p src/docs src/.hidden out cut
printf 'read me first\n' > src/readme.txt
seq 1 20000 > src/docs/numbers.txt           # 108894 bytes: many blocks and a tail
: > src/docs/empty.dat
printf 'x' > src/.hidden/one.byte
tar --format=gnu -C src -cf a.tar readme.txt docs/numbers.txt docs/empty.dat .hidden/one.byte || exit 1

vg() {
    valgrind -q --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite,possible "$@"
}
fail=0
# Down, Insert, Up, F1 and a key, End, PgUp, PgDn, Home; F4 on the current
# member; grey + and F4 on all of them; Esc.
(cd out && TZ=GMT0 vg "$headless" --screen \
    --keys "DOWN INS UP F1 ENTER END PGUP PGDN HOME F4 KPPLUS F4 ESC" ../a.tar > ../screen.txt)
status=$?
if [ "$status" -ne 0 ]; then echo "scripted use: status $status"; fail=1; fi
grep -q 'QUENDLE:../a.tar' screen.txt || { echo "scripted use: no main screen"; cat screen.txt; fail=1; }
cmp src/readme.txt out/README.TXT || fail=1
cmp src/docs/numbers.txt out/DOCS/NUMBERS.TXT || fail=1
cmp src/docs/empty.dat out/DOCS/EMPTY.DAT || fail=1
cmp src/.hidden/one.byte out/_HIDDEN/ONE.BYTE || fail=1

# Cut inside numbers.txt: "Broken archive." for it, then the end of the file.
head -c 5000 a.tar > cut.tar
(cd cut && vg "$headless" --keys "KPPLUS F4 ENTER ESC" ../cut.tar > /dev/null)
status=$?
if [ "$status" -ne 0 ]; then echo "cut archive: status $status"; fail=1; fi
# The file keeps the bytes that were in the archive, and no more.
got=$(wc -c < cut/DOCS/NUMBERS.TXT)
{ [ "$got" -gt 0 ] && [ "$got" -lt 108894 ] && cmp -s -n "$got" src/docs/numbers.txt cut/DOCS/NUMBERS.TXT; } ||
    { echo "cut archive: NUMBERS.TXT is not the part of it that was there ($got bytes)"; fail=1; }

[ "$fail" -eq 0 ] && echo "valgrind: clean"
exit "$fail"

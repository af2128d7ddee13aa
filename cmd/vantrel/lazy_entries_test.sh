#!/bin/sh
# The entry points of the optimised vantrel (lazy_libs.sh) are the functions its objects call in
# the libraries it loads on first use, not every function those libraries export:
#
#   lazy_entries_test.sh MAP PROGRAM LIBRARY...
#
# From the cross-reference table of the program's link map (-Wl,--cref): every function of a
# LIBRARY that the program defines (its entry point) is referenced by an object of the program
# other than the one that defines the entry points, and the program names no LIBRARY (every
# call into one goes through an entry point).
set -eu
map=$1
program=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for path in "$@"; do
  nm -D --defined-only "$path" | awk '$2 ~ /^[TWi]$/ { sub(/@.*/, "", $3); print $3 }'
done | sort -u >"$work/exported"

# Each symbol of the table: its name, the file that defines it, the number of other files that
# refer to it. A name too long for its column stands alone on its line, its file on the next.
awk '
  function flush() { if (sym != "") print sym, def, refs }
  /^Cross Reference Table/ { table = 1; next }
  !table || /^Symbol[ \t]+File/ || /^$/ { next }
  /^[^ \t]/ { flush(); sym = $1; def = $2; refs = 0; next }
  { if (def == "") def = $1; else refs++ }
  END { flush() }
' "$map" >"$work/table"
[ -s "$work/table" ] || { echo "FAIL no cross-reference table in $map"; exit 1; }

# The entry points: the libraries' functions that the object of lazy_libs.cpp defines.
awk '$2 ~ /\/lazy_libs\.cpp\.o$/ { print $1, $3 }' "$work/table" | sort >"$work/defined"
join "$work/exported" "$work/defined" >"$work/entries"
count=$(wc -l <"$work/entries")
fails=0
if [ "$count" -eq 0 ]; then
  echo "FAIL no entry points in $program"
  fails=1
fi
unused=$(awk '$2 == 0 { print $1 }' "$work/entries" | tr '\n' ' ')
if [ -n "$unused" ]; then
  echo "FAIL entry points that no object of the program calls: $unused"
  fails=1
fi
needed=$(objdump -p "$program" | awk '$1 == "NEEDED" { print $2 }')
for path in "$@"; do
  so=$(objdump -p "$path" | awk '$1 == "SONAME" { print $2 }')
  if printf '%s\n' "$needed" | grep -qxF "$so"; then
    echo "FAIL $program names $so"
    fails=1
  fi
done
[ "$fails" = 0 ] || exit 1
echo "ok   $count entry points, each called by the program's objects; no library named"

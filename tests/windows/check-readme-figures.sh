#!/usr/bin/env bash
# Fails when the README's figures of the Windows program are not those of the
# built file: its size ("one static file of about N.N MB", N.N the size in
# millions of bytes, within 0.1 of the file's) and the DLLs it imports ("all shipped with
# Windows: A, B, C."), so that the README cannot go stale.
# Usage: check-readme-figures.sh OBJDUMP PROGRAM.exe README.md
set -euo pipefail
objdump=$1 program=$2 readme=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/expect.sh
source "$here/../support/expect.sh"

text=$(tr '\n' ' ' <"$readme" | tr -s ' ')
stated_size=$(grep -oE 'one static file of about [0-9]+[.][0-9] MB' <<<"$text" | grep -oE '[0-9]+[.][0-9]' || true)
stated_dlls=$(grep -oE 'all shipped with Windows: [A-Za-z0-9_, ]+[.]' <<<"$text" |
  sed -E 's/^all shipped with Windows: //; s/[.]$//' || true)

bytes=$(stat -c %s "$program")
size=$(awk -v b="$bytes" 'BEGIN { printf "%.1f", b / 1000000 }')
dlls=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | sed 's/[.]dll$//I' |
  LC_ALL=C sort -f | paste -sd, | sed 's/,/, /g')

# The test build (its key and test seams) and a release build differ by a few
# kilobytes, so the stated size holds while it is within 0.1 MB of the file's.
if ! awk -v s="${stated_size:-0}" -v b="$bytes" 'BEGIN { d = s - b / 1000000; exit !(d <= 0.1 && d >= -0.1) }'; then
  expect "README: size of $program ($bytes bytes)" "about $stated_size MB" "about $size MB"
fi
expect "README: DLLs that $program imports" "$stated_dlls" "$dlls"
[ $failed -eq 0 ] && echo "README: about $size MB, imports $dlls"
exit $failed

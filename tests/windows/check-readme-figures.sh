#!/usr/bin/env bash
# Fails when the README's figures of the Windows program are not those of the
# built file: its size ("one static file of about N.N MB", N.N the size in
# millions of bytes, rounded) and the DLLs it imports ("all shipped with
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

expect "README: size of $program ($bytes bytes)" "about $stated_size MB" "about $size MB"
expect "README: DLLs that $program imports" "$stated_dlls" "$dlls"
[ $failed -eq 0 ] && echo "README: about $size MB, imports $dlls"
exit $failed

#!/usr/bin/env bash
# Reads a Windows program's resources back with windres and fails unless it
# has its application manifest (UTF-8 code page, long paths, Windows 10/11,
# asInvoker), an icon and version information naming VERSION.
# Usage: check-resources.sh WINDRES PROGRAM.exe VERSION
set -euo pipefail
windres=$1 program=$2 version=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/expect.sh
source "$here/../support/expect.sh"

rc=$("$windres" -i "$program" -O rc | grep -v '^  0x')
# has WHAT TEXT: a check that the resources hold TEXT.
has() {
  if ! grep -qF -- "$2" <<<"$rc"; then
    echo "FAILED: $1: no $2"
    failed=1
  fi
}
IFS=. read -r major minor patch <<<"$version"
has "manifest" '1 24 /* RT_MANIFEST */'
has "UTF-8 code page" '/2019/WindowsSettings"">UTF-8</activeCodePage>'
has "long paths" '/2016/WindowsSettings"">true</longPathAware>'
has "Windows 10 and 11" '<supportedOS Id=""{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}""/>'
has "no elevation" '<requestedExecutionLevel level=""asInvoker"" uiAccess=""false""/>'
has "assembly version" "version=\"\"$major.$minor.$patch.0\"\""
has "icon" '/* RT_GROUP_ICON */'
has "version numbers" " FILEVERSION $major, $minor, $patch, 0"
has "file version" "VALUE \"FileVersion\", \"$version\""
has "product version" "VALUE \"ProductVersion\", \"$version\""
has "product name" 'VALUE "ProductName", "Velarion Container & Process Studio"'
has "description" 'VALUE "FileDescription", "Velarion Container & Process Studio"'
has "file name" 'VALUE "OriginalFilename", "velarion-container.exe"'
[ $failed -eq 0 ] && echo "$program: manifest, icon and version $version"
exit $failed

#!/usr/bin/env bash
# Makes the Wine prefix the tests share, and keeps one wineserver (with
# Wine's own system processes) up for the whole run instead of one that
# shuts down and starts again whenever no test happens to hold it. It ends
# on its own a minute after its last client.
# Usage: wine-prefix.sh WINE   (WINEPREFIX is set by the caller)
set -euo pipefail
wine=$1
# Debian puts wineserver on PATH through an alternative that may be missing.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
"$wine" wineboot --init
"$wineserver" -w
# Its standard streams are not ctest's: ctest would wait for them to close.
"$wineserver" -p60 </dev/null >/dev/null 2>&1
# A first program brings up the system processes before the tests race for them.
"$wine" cmd /c exit 0 </dev/null >/dev/null 2>&1

#!/usr/bin/env bash
# The Windows port scan under Wine: names from the process snapshot against
# the same scan naming owners with tasklist, in one run (scan_bench.cpp).
# Builds the Windows program and its tests (for the stand-in tool) with
# scripts/build-windows into VELARION_WINDOWS_BUILD_DIR (build/windows-bench).
# Usage: bench/windows/run.sh [runs]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$here/../.." && pwd)
runs=${1:-30}
dir=${VELARION_WINDOWS_BUILD_DIR:-$repo_root/build/windows-bench}
VELARION_WINDOWS_BUILD_DIR=$dir "$repo_root/scripts/build-windows" -DVELARION_BUILD_TESTS=ON >&2
out=$dir/bench/windows
mkdir -p "$out/tools" "$out/tasklist"

x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Werror -static \
  -DNOMINMAX -DWIN32_LEAN_AND_MEAN -D_WIN32_WINNT=0x0A00 \
  -I"$repo_root/libs/host_inspect/include" -I"$repo_root/libs/host_inspect/src" \
  -isystem "$dir/cross-include" "$here/scan_bench.cpp" \
  "$dir/libs/host_inspect/libhost_inspect.a" "$dir/libproject_fmt.a" -lws2_32 -o "$out/scan_bench.exe"

fixtures=$repo_root/tests/fixtures/windows
cp "$dir/tests/vc_stand_in_tool.exe" "$out/tools/netstat.exe"
cp "$fixtures/netstat-dev.txt" "$out/tools/netstat.out"
cp "$dir/tests/vc_stand_in_tool.exe" "$out/tasklist/tasklist.exe"
cp "$fixtures/tasklist-dev.csv" "$out/tasklist/tasklist.out"

export WINEPREFIX=$dir/wine-prefix WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
winpath() { printf 'Z:%s' "${1//\//\\}"; }
wine wineboot -i >/dev/null 2>&1 || true
echo "Wine $(wine --version | sed 's/^wine-//'), $runs runs each, times in ms:"
wine "$out/scan_bench.exe" "$(winpath "$out/tools")" "$(winpath "$out/tasklist")" \
  "$(winpath "$dir/apps/velarion_container_studio")" "$runs" | tr -d '\r'

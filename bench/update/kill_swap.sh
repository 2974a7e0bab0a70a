#!/usr/bin/env bash
# Kills a Web HUD with `kill -9` inside the swap of a self-update, again and
# again, and counts what the folder holds afterwards. strace holds one system
# call of the swap back for a second (a different one each run) so that the
# kill falls inside the window it opens:
#   - Linux, a folder on the disk: link (the backup), fsync (the staging
#     file), rename (the new release over the executable);
#   - Linux, a FUSE file system without hard links (tests/update/fuse_nolink.py,
#     needs root, /dev/fuse and python3-fuse): sendfile (the copy that becomes
#     the backup), rename;
#   - Windows under Wine (a wineserver of its own under strace): the server's
#     rename of the executable to .old, and of the staging file over it.
# Each run then starts the program in that folder again (on Windows the
# backup, since the executable may be missing) and counts once more.
# Usage: bench/update/kill_swap.sh [runs per scene]     (12 by default)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

runs=${1:-12}
ensure_packages "${build_packages[@]}" "${bench_packages[@]}" openssl curl fuse3 python3-fuse
build="$repo_root/build/bench-update"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF \
  -DVELARION_BUILD_BENCH=ON -DVELARION_UPDATE_PUBLIC_KEY_HEX="$update_test_key"
program="$build/apps/velarion_container_studio/velarion-container"
key="$repo_root/tests/fixtures/update/test-release-key.pem"
work="$build/bench/update/kill"
rm -rf "$work"
mkdir -p "$work/srv" "$work/empty"

pids=()
mounts=()
cleanup() {
  local m pid
  for m in "${mounts[@]}"; do umount -l "$m" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

python3 "$repo_root/tests/update/release_server.py" "$work/srv" >"$work/port" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
base="http://127.0.0.1:$(head -1 "$work/port")"
# The release: a shell script that says which it is, with the marker of 1.0.1.
{ printf '#!/bin/sh\necho release 1.0.1\nexit 0\n'; printf '\0VELARION-VERSION:1.0.1\0\n'; } >"$work/srv/release"
chmod 755 "$work/srv/release"
notice=$("$repo_root/scripts/sign-release" "$key" "$work/srv/release" 1.0.1 "$base/files/release")
program_digest=$(sha256sum <"$program" | cut -c1-64)
release_digest=$(sha256sum <"$work/srv/release" | cut -c1-64)

# digest FILE: its SHA-256, or "-" when there is none.
digest() { if [ -f "$1" ]; then sha256sum <"$1" | cut -c1-64; else echo -; fi; }

# linux_run DIR SYSCALL: one kill; prints "present whole_backup clean".
linux_run() {
  local app=$1 call=$2 exe=$1/velarion-container
  PATH=$work/empty /usr/bin/strace -f -qq -o /dev/null -e inject="$call":delay_exit=1000000 \
    "$exe" ui -p 0 >"$work/out" 2>"$work/err" &
  local tracer=$!
  local port=""
  for _ in $(seq 300); do
    port=$(grep -ao 'http://127.0.0.1:[0-9]*' "$work/out" 2>/dev/null | head -1 | cut -d: -f3 || true)
    [ -n "$port" ] && break
    sleep 0.05
  done
  local hud
  hud=$(cat "/proc/$tracer/task/$tracer/children" 2>/dev/null | cut -d' ' -f1)
  curl -s -o /dev/null --data-binary "$notice" "http://127.0.0.1:$port/api/update"
  # Somewhere in the second after the updater's first file appears.
  for _ in $(seq 400); do
    compgen -G "$app/.update_*" >/dev/null && break
    sleep 0.01
  done
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$hud" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  local present=0 whole=0 clean=0 now backup
  now=$(digest "$exe")
  backup=$(digest "$exe.old")
  # The program or the release, whole, and it runs.
  if { [ "$now" = "$program_digest" ] || [ "$now" = "$release_digest" ]; } &&
    "$exe" --version >/dev/null 2>&1; then
    present=1
  fi
  if [ "$backup" = - ] || [ "$backup" = "$program_digest" ]; then whole=1; fi
  # The next start of the HUD removes what the killed one left.
  (PATH=$work/empty exec "$exe" ui -p 0 >"$work/next-out" 2>&1) &
  local next=$!
  for _ in $(seq 300); do
    grep -aq 'Web HUD Live' "$work/next-out" 2>/dev/null && break
    sleep 0.05
  done
  compgen -G "$app/.update_*" >/dev/null || clean=1
  kill "$next" 2>/dev/null || true
  wait "$next" 2>/dev/null || true
  echo "$present $whole $clean"
}

# linux_scene NAME FUSE SYSCALLS...
linux_scene() {
  local name=$1 fuse=$2
  shift 2
  local calls=("$@") kills=0 present=0 whole=0 clean=0 i
  for i in $(seq "$runs"); do
    local app=$work/$name-app backing=$work/$name-backing
    rm -rf "$app" "$backing"
    mkdir -p "$app"
    if [ "$fuse" = 1 ]; then
      mkdir -p "$backing"
      cp "$program" "$backing/velarion-container"
      /usr/bin/python3 "$repo_root/tests/update/fuse_nolink.py" "$backing" "$app" &
      pids+=($!)
      mounts+=("$app")
      for _ in $(seq 100); do grep -q " $app fuse" /proc/self/mounts && break; sleep 0.05; done
    else
      cp "$program" "$app/velarion-container"
    fi
    local call=${calls[$((i % ${#calls[@]}))]}
    read -r p w c < <(linux_run "$app" "$call")
    kills=$((kills + 1)) present=$((present + p)) whole=$((whole + w)) clean=$((clean + c))
    if [ "$fuse" = 1 ]; then umount -l "$app"; fi
  done
  printf '| %s | %s | %d | %d | %d | %d |\n' "$name" "${calls[*]}" "$kills" "$present" "$whole" "$clean"
}

echo "| scene | held back | kills | executable in place | backup whole or absent | next start clean |"
echo "|---|---|---|---|---|---|"
linux_scene "Linux, disk" 0 link fsync rename
if [ "$(id -u)" = 0 ] && [ -e /dev/fuse ] && /usr/bin/python3 -c 'import fuse' 2>/dev/null; then
  linux_scene "Linux, no hard links (FUSE)" 1 sendfile rename
else
  echo "| Linux, no hard links (FUSE) | needs root, /dev/fuse and python3-fuse | | | | |"
fi

# Windows under Wine: the build of scripts/test (build/windows-test), which
# trusts the tests' key.
wexe_built="$repo_root/build/windows-test/apps/velarion_container_studio/velarion-container.exe"
client="$repo_root/build/windows-test/tests/vc_http_client.exe"
shared_prefix="$repo_root/build/windows-test/wine-prefix"
if [ ! -f "$wexe_built" ] || [ ! -f "$client" ] || [ ! -d "$shared_prefix" ]; then
  echo "| Windows (Wine) | run scripts/test first: it builds build/windows-test | | | | |"
  exit 0
fi
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
wprogram_digest=$(digest "$wexe_built")
# The release: the tests' small release program of 1.0.2.
stub="$repo_root/build/windows-test/tests/update/update_release_1_0_2.exe"
cp "$stub" "$work/srv/release.exe"
wrelease_digest=$(digest "$stub")
wnotice=$("$repo_root/scripts/sign-release" "$key" "$work/srv/release.exe" 1.0.2 "$base/files/release.exe")
kills=0 missing=0 present=0
for i in $(seq "$runs"); do
  wapp=$work/wine-app prefix=$work/wine-prefix
  rm -rf "$wapp" "$prefix"
  mkdir -p "$wapp"
  wexe=$wapp/velarion-container.exe
  cp "$wexe_built" "$wexe"
  # Linked file by file, but the registry files copied: a wineserver writes a
  # file with more than one link in place, into the tests' prefix.
  cp -al "$shared_prefix" "$prefix"
  for reg in "$prefix"/*.reg; do
    cp --remove-destination "$shared_prefix/${reg##*/}" "$reg"
  done
  socket=/tmp/.wine-$(id -u)/server-$(printf '%x' "$(stat -c %d "$prefix")")-$(printf '%x' "$(stat -c %i "$prefix")")/socket
  # The first move (the executable's name in it) or the second.
  if [ $((i % 2)) = 0 ]; then filter=(-P "$wexe"); else filter=(-P "$wapp"/.update_new_); fi
  WINEPREFIX=$prefix strace -f -qq -o /dev/null "${filter[@]}" -e trace=rename \
    -e inject=rename:delay_exit=1500000 "$wineserver" -f -p3 </dev/null >/dev/null 2>&1 &
  tracer=$!
  for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done
  (cd "$wapp" && WINEPREFIX=$prefix exec wine "$wexe" ui -p 0) >"$work/wout" 2>&1 &
  hud=$!
  port=""
  for _ in $(seq 300); do
    port=$(grep -ao 'http://127.0.0.1:[0-9]*' "$work/wout" 2>/dev/null | head -1 | cut -d: -f3 || true)
    [ -n "$port" ] && break
    sleep 0.1
  done
  printf '%s' "$wnotice" | WINEPREFIX=$prefix wine "$client" "$port" /api/update - >/dev/null
  for _ in $(seq 600); do
    compgen -G "$wapp/.update_new_*.rec" >/dev/null && break
    sleep 0.02
  done
  sleep "0.$((RANDOM % 10))$((RANDOM % 10))"
  kill -9 "$hud" 2>/dev/null || true
  wait "$hud" 2>/dev/null || true
  kills=$((kills + 1))
  [ -f "$wexe" ] || missing=$((missing + 1))
  # The next start: whichever copy is there.
  if [ -f "$wexe" ]; then starter=$wexe; else starter=$wexe.old; fi
  WINEPREFIX=$prefix wine "$starter" --version >/dev/null 2>&1 || true
  now=$(digest "$wexe")
  { [ "$now" = "$wprogram_digest" ] || [ "$now" = "$wrelease_digest" ]; } && present=$((present + 1))
  WINEPREFIX=$prefix "$wineserver" -k 2>/dev/null || true
  kill "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  rm -rf "$prefix"
done
printf '| Windows (Wine) | rename (either move) | %d | %d after the next start (%d missing right after the kill) | | |\n' \
  "$kills" "$present" "$missing"

#!/usr/bin/env bash
# The Windows program's self-update under Wine, driven from the build machine:
#   wine-install.sh WINE PROGRAM.exe RELEASE.exe NEXT_RELEASE.exe STAND_IN_TOOL.exe HTTP_CLIENT.exe WORK_DIR
# A copy of the program in a scratch folder serves `ui -p 0`; a tampered
# release posted to /api/update leaves the folder as it was; a signed one,
# fetched over plain HTTP from the release server on 127.0.0.1, replaces the
# running program (MoveFileExW), which stays as .old and carries on serving.
# A second signed release in the same run replaces the first: the running
# image, which cannot be deleted, goes under a name of its own, and the next
# start of the program deletes it. The new file starts. A stand-in `cmd`
# takes the browser launch. The notices are posted by a Windows client
# (HTTP_CLIENT.exe): the HUD takes changes only from processes of its own user.
# A proxy named in the HUD's environment (on 127.0.0.2) is never used for the
# plain-HTTP releases from 127.0.0.1, and a file of the user's with a name like
# the updater's stays. Last, the HUD is killed between the swap's two moves
# (a wineserver of its own under strace holds the first move back): the next
# start of any copy of the program in that folder puts the whole verified
# release in place, or, when the staging file is not whole, the old program.
set -euo pipefail
wine=$1 program=$2 release=$3 next=$4 tool=$5 client=$6 work=$7
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
key=$root/tests/fixtures/update/test-release-key.pem
# Debian puts wineserver on PATH through an alternative that may be missing.
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

rm -rf "$work"
mkdir -p "$work/app" "$work/srv" "$work/tools"
app=$work/app
exe=$app/velarion-container.exe
cp "$program" "$exe"
cp "$release" "$work/srv/release.exe"
cp "$next" "$work/srv/next.exe"
{ cat "$release"; printf 'tampered'; } >"$work/srv/tampered.exe"
cp "$tool" "$work/tools/cmd.exe"
printf 'my notes' >"$app/.update_new_notes.tmp"
export WINEPATH="Z:${work//\//\\}\\tools"

server="" hud="" proxy="" tracer="" kill_prefix=""
stop() {
  if [ -n "$kill_prefix" ]; then
    WINEPREFIX=$kill_prefix "$wineserver" -k 2>/dev/null || true
  fi
  for pid in $hud $server $proxy $tracer; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap stop EXIT
python3 "$here/release_server.py" "$work/srv" >"$work/port" &
server=$!
: >"$work/proxy.log"
python3 "$here/proxy_server.py" "$work/proxy.log" >"$work/proxy-port" &
proxy=$!
for _ in $(seq 100); do
  [ -s "$work/proxy-port" ] && break
  sleep 0.1
done
proxy_url=http://127.0.0.2:$(head -1 "$work/proxy-port")
(cd "$app" && http_proxy=$proxy_url HTTP_PROXY=$proxy_url ALL_PROXY=$proxy_url \
  exec "$wine" "$exe" ui -p 0) >"$work/out" 2>"$work/err" &
hud=$!
for _ in $(seq 300); do
  [ -s "$work/port" ] && grep -q 'Web HUD Live' "$work/out" 2>/dev/null && break
  sleep 0.1
done
base=http://127.0.0.1:$(head -1 "$work/port")
hud_port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/out" | cut -d: -f3 || true)
[ -n "$hud_port" ] || { echo "FAILED: no announcement"; cat "$work/out" "$work/err"; exit 1; }

# shellcheck source=../support/expect.sh
source "$here/../support/expect.sh"
# The folder's entries with their digests, the updater's own files under a
# name without their random part.
listing() {
  (cd "$app" && for f in * .update_*; do
    if [ -e "$f" ] && [ "$f" != .update_new_notes.tmp ]; then printf '%s  %s\n' "$(sha256sum <"$f" | cut -c1-64)" "${f%%_*}"; fi
  done | sort)
}
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
# offer NOTICE: posts it to the HUD, which answers that it handed it on.
offer() {
  local reply
  reply=$(printf '%s' "$1" | "$wine" "$client" "$hud_port" /api/update -)
  expect "notice taken" "${reply#*$'\r\n\r\n'}" '{"status":"offered"}'
}
# wait_for FILE TEXT: until FILE holds a line starting with TEXT (60 s at most).
wait_for() {
  for _ in $(seq 600); do
    grep -q "^$2" "$1" && return 0
    sleep 0.1
  done
  echo "FAILED: no line '$2' in $1"
  failed=1
}
# The HUD's lines after its announcement.
updater_out() { sed '1,/Web HUD Live/d' "$work/out"; }

digest=$(sha256sum "$work/srv/release.exe" | cut -c1-64)
next_digest=$(sha256sum "$work/srv/next.exe" | cut -c1-64)
program_digest=$(sha256sum "$exe" | cut -c1-64)

# A tampered release: refused after the download, nothing changed. (Its
# notice names a version of its own: the signature covers the digest only.)
before=$(listing)
offer "$("$root/scripts/sign-release" "$key" "$work/srv/release.exe" 1.0.2 \
  "$base/files/tampered.exe" | sed 's/"1\.0\.2"/"1.0.1"/')"
wait_for "$work/err" '\[OTA UPDATER\] Background download failed'
tampered_digest=$(sha256sum "$work/srv/tampered.exe" | cut -c1-64)
expect "tampered: stderr" "$(cat "$work/err")" "[OTA UPDATER] Background download failed: \
Cryptographic integrity mismatch! Expected SHA-256: $digest, Computed: $tampered_digest"
expect "tampered: folder" "$(listing)" "$before"

# The signed release: in place of the running program, which stays as .old.
size=$(stat -c %s "$work/srv/release.exe")
offer "$("$root/scripts/sign-release" "$key" "$work/srv/release.exe" 1.0.2 "$base/files/release.exe")"
wait_for "$work/out" '\[OTA UPDATER\] Atomic binary swap successful'
expect "stdout" "$(updater_out)" "\
[OTA UPDATER] New version available: v1.0.1 (Current: v1.0.0) | Mandatory: false
[OTA UPDATER] Securely downloading update binary v1.0.1 from $base/files/tampered.exe
[OTA UPDATER] New version available: v1.0.2 (Current: v1.0.0) | Mandatory: false
[OTA UPDATER] Securely downloading update binary v1.0.2 from $base/files/release.exe
[OTA UPDATER] SHA-256 integrity verified successfully for v1.0.2 ($size bytes)
[OTA UPDATER] Atomic binary swap successful. Updated binary in place: $(windows_path "$exe")"
expect "install: stderr" "$(sed 1d "$work/err")" ""
expect "install: folder" "$(listing)" "$(printf '%s  %s\n' "$digest" velarion-container.exe \
  "$program_digest" velarion-container.exe.old | sort)"

# The next release in the same run: .old is now the running image.
next_size=$(stat -c %s "$work/srv/next.exe")
offer "$("$root/scripts/sign-release" "$key" "$work/srv/next.exe" 1.0.3 "$base/files/next.exe")"
for _ in $(seq 600); do
  [ "$(grep -c '^\[OTA UPDATER\] Atomic binary swap successful' "$work/out")" -ge 2 ] && break
  [ "$(grep -c '^\[OTA UPDATER\]' "$work/err")" -ge 2 ] && break
  sleep 0.1
done
expect "second install: stdout" "$(updater_out | tail -n 4)" "\
[OTA UPDATER] New version available: v1.0.3 (Current: v1.0.0) | Mandatory: false
[OTA UPDATER] Securely downloading update binary v1.0.3 from $base/files/next.exe
[OTA UPDATER] SHA-256 integrity verified successfully for v1.0.3 ($next_size bytes)
[OTA UPDATER] Atomic binary swap successful. Updated binary in place: $(windows_path "$exe")"
expect "second install: stderr" "$(sed 1d "$work/err")" ""
expect "second install: folder" "$(listing)" "$(printf '%s  %s\n' \
  "$next_digest" velarion-container.exe "$digest" velarion-container.exe.old \
  "$program_digest" .update | sort)"

# The running program carries on serving, then ends; the new file starts.
expect "still serving" "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -X OPTIONS \
  "http://127.0.0.1:$hud_port/api/update")" 200
kill "$hud" && wait "$hud" 2>/dev/null || true
hud=""
expect "the new release starts" "$("$wine" "$exe" | tr -d '\r')" "release 1.0.3"

# The next start of the program (a copy beside the releases) deletes the
# image that the first run left under a name of its own.
cp "$program" "$app/velarion-container-next.exe"
(cd "$app" && exec "$wine" "$app/velarion-container-next.exe" ui -p 0) >"$work/next-out" 2>&1 &
hud=$!
for _ in $(seq 300); do
  grep -q 'Web HUD Live' "$work/next-out" 2>/dev/null && break
  sleep 0.1
done
expect "next start: folder" "$(listing)" "$(printf '%s  %s\n' \
  "$next_digest" velarion-container.exe "$digest" velarion-container.exe.old \
  "$program_digest" velarion-container-next.exe | sort)"

expect "the user's notes stay" "$(cat "$app/.update_new_notes.tmp")" "my notes"
expect "no download through the proxy" "$(cat "$work/proxy.log")" ""
kill "$hud" && wait "$hud" 2>/dev/null || true
hud=""

# kill_between_moves MODE: a copy of the program in a folder of its own, run
# on a wineserver of its own under strace, which holds the server's rename of
# the executable to .old back; the HUD is killed while it waits. MODE "whole"
# leaves the staging file as written; "torn" cuts it short before the next
# start. Then the next start of the program, the backup run as
# `velarion-container.exe.old --version`, repairs the folder.
kill_between_moves() {
  local mode=$1 kwork=$work/kill-$1
  mkdir -p "$kwork/app"
  local kapp=$kwork/app kexe=$kwork/app/velarion-container.exe
  cp "$program" "$kexe"
  kill_prefix=$kwork/prefix
  # The shared prefix, linked file by file: a new folder has a server of its own.
  # The registry files are copied: a wineserver writes a file with more than
  # one link in place, which would change the shared prefix's registry.
  cp -al "$WINEPREFIX" "$kill_prefix"
  for reg in "$kill_prefix"/*.reg; do
    cp --remove-destination "$WINEPREFIX/${reg##*/}" "$reg"
  done
  local socket_dir
  socket_dir=/tmp/.wine-$(id -u)/server-$(printf '%x' "$(stat -c %d "$kill_prefix")")-$(printf '%x' "$(stat -c %i "$kill_prefix")")
  WINEPREFIX=$kill_prefix strace -f -qq -o /dev/null -P "$kexe" -e trace=rename \
    -e inject=rename:delay_exit=4000000 "$wineserver" -f -p5 </dev/null >/dev/null 2>&1 &
  tracer=$!
  for _ in $(seq 100); do
    [ -S "$socket_dir/socket" ] && break
    sleep 0.1
  done
  (cd "$kapp" && WINEPREFIX=$kill_prefix exec "$wine" "$kexe" ui -p 0) >"$kwork/out" 2>"$kwork/err" &
  hud=$!
  for _ in $(seq 300); do
    grep -q 'Web HUD Live' "$kwork/out" 2>/dev/null && break
    sleep 0.1
  done
  local port
  port=$(grep -o 'http://127.0.0.1:[0-9]*' "$kwork/out" | cut -d: -f3 || true)
  local notice reply
  # A wineserver of its own starts Wine's system processes after its first
  # program, and the table of connections by which the HUD tells who posts
  # may come later still: until then a change is refused ("cannot be read").
  # A body that is no notice (400 once the poster is known) waits for it.
  for _ in $(seq 100); do
    reply=$(printf '{}' | WINEPREFIX=$kill_prefix "$wine" "$client" "$port" /api/update - || true)
    [[ $reply == *"cannot be read"* ]] || break
    sleep 0.2
  done
  notice=$("$root/scripts/sign-release" "$key" "$work/srv/release.exe" 1.0.2 "$base/files/release.exe")
  reply=$(printf '%s' "$notice" | WINEPREFIX=$kill_prefix "$wine" "$client" "$port" /api/update -)
  expect "$mode: notice taken" "${reply#*$'\r\n\r\n'}" '{"status":"offered"}'
  for _ in $(seq 600); do
    [ -e "$kexe.old" ] && [ ! -e "$kexe" ] && break
    sleep 0.05
  done
  kill -9 "$hud"
  wait "$hud" 2>/dev/null || true
  hud=""
  expect "$mode: killed between the moves" \
    "$(cd "$kapp" && ls -A | sed 's/_[0-9a-f]\{16\}\./_X./' | sort | tr '\n' ' ')" \
    ".update_new_X.rec .update_new_X.tmp velarion-container.exe.old "
  if [ "$mode" = torn ]; then
    truncate -s 1000 "$kapp"/.update_new_*.tmp
  fi
  WINEPREFIX=$kill_prefix "$wine" "$kexe.old" --version >/dev/null
  local want="velarion-container.exe $digest
velarion-container.exe.old $program_digest"
  [ "$mode" = torn ] && want="velarion-container.exe $program_digest"
  expect "$mode: repaired at the next start" \
    "$(cd "$kapp" && for f in $(ls -A); do printf '%s %s\n' "$f" "$(sha256sum <"$f" | cut -c1-64)"; done)" \
    "$want"
  WINEPREFIX=$kill_prefix "$wineserver" -k 2>/dev/null || true
  kill "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  tracer=""
  rm -rf "$kill_prefix"
  kill_prefix=""
}
if strace -o /dev/null /bin/true 2>/dev/null; then
  kill_between_moves whole
  kill_between_moves torn
else
  echo "strace cannot trace here: the kill between the moves is left out"
fi

[ $failed -eq 0 ] && echo "Windows self-update under Wine: all checks passed"
exit $failed

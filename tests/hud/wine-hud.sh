#!/usr/bin/env bash
# The Windows Web HUD under Wine, driven from the build machine:
#   wine-hud.sh WINE PROGRAM.exe STAND_IN_TOOL.exe HTTP_CLIENT.exe WORK_DIR
# `ui` on a port the system picks answers curl on Linux (GET /api/snapshot, a
# silent connection closed after the 3 s its head has) and refuses curl's POST /api/kill,
# because Wine names no Windows process for curl's end of the connection, so
# its user cannot be told; the same POST from a Windows client
# (HTTP_CLIENT.exe, a process of the HUD's own user) is served. `ui
# --read-only` refuses the kill, a log follows as server-sent events through
# a stand-in `docker`, a second `ui` on that port fails at bind
# (SO_EXCLUSIVEADDRUSE) with status 0, and the browser launch runs `cmd /C
# start URL`. Stand-ins first on PATH play cmd, tasklist, netstat (a developer
# machine's captured output) and taskkill.
set -euo pipefail
wine=$1 program=$2 tool=$3 client=$4 work=$5
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
fixtures=$here/../fixtures/windows

rm -rf "$work"
mkdir -p "$work/tools"
for name in cmd tasklist netstat taskkill; do
  cp "$tool" "$work/tools/$name.exe"
done
cp "$fixtures/tasklist-dev.csv" "$work/tools/tasklist.out"
cp "$fixtures/netstat-dev.txt" "$work/tools/netstat.out"
# taskkill answers as Windows does for a PID that no process has, so the kill
# route never ends a process. The captured table's PIDs are above those Wine
# gives, so the snapshot names none of them ("Unknown").
printf 'ERROR: The process "21104" not found.\r\n' >"$work/tools/taskkill.err"
printf 128 >"$work/tools/taskkill.code"
export WINEPATH="Z:${work//\//\\}\\tools"

hud=""
trap '[ -n "$hud" ] && kill "$hud" 2>/dev/null; wait 2>/dev/null || true' EXIT
"$wine" "$program" ui -p 0 >"$work/out" 2>"$work/err" &
hud=$!
for _ in $(seq 300); do
  grep -q 'Web HUD Live' "$work/out" 2>/dev/null && break
  sleep 0.1
done
port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/out" | cut -d: -f3 || true)

# shellcheck source=../support/expect.sh
source "$here/../support/expect.sh"
[ -n "$port" ] || { echo "FAILED: no announcement"; cat "$work/out" "$work/err"; exit 1; }

headers=$'HTTP/1.1 200 OK\r
Content-Type: application/json\r
Content-Length: LENGTH\r
Access-Control-Allow-Origin: http://localhost:'$port$'\r
Access-Control-Allow-Methods: GET, POST, OPTIONS\r
Access-Control-Allow-Headers: Content-Type, Authorization\r
Connection: close\r
X-Frame-Options: DENY\r
Content-Security-Policy: frame-ancestors '"'none'"$'\r
\r'
# reply_of CURL-ARGS...: the whole reply, status line and headers included.
reply_of() { curl -s -i --max-time 20 "$@"; }
# head_of REPLY: its head, with the body's length put back as LENGTH.
head_of() { printf '%s' "${1%%$'\r\n\r\n'*}"$'\r\n\r' | sed -E 's/^(Content-Length: )[0-9]+/\1LENGTH/'; }
body_of() { printf '%s' "${1#*$'\r\n\r\n'}"; }

snapshot=$(reply_of "http://127.0.0.1:$port/api/snapshot")
expect "snapshot: head" "$(head_of "$snapshot")" "$headers"
svchost='{"protocol":"TCP","local_addr":"0.0.0.0:135","port":135,"state":"LISTENING","pid":21104,"process_name":"Unknown"}'
case $(body_of "$snapshot") in
  '{"active_ports_count":'*"$svchost"*'"docker_available":false}') ;;
  *) echo "FAILED: snapshot body"; body_of "$snapshot"; failed=1 ;;
esac

unknown='{"error":"Forbidden: the system names no process for the client'"'"'s end of this connection, so this client may not change anything"}'
refused=$(reply_of -d '{"port":135}' "http://127.0.0.1:$port/api/kill")
expect "kill from a client of no known user: status" "${refused%%$'\r'*}" "HTTP/1.1 403 Forbidden"
expect "kill from a client of no known user: body" "$(body_of "$refused")" "$unknown"
[ ! -e "$work/tools/taskkill.calls" ] || { echo "FAILED: taskkill ran"; failed=1; }
expect "mode" "$(body_of "$(reply_of "http://127.0.0.1:$port/api/mode")")" '{"read_only":false}'

# kill_reply BODY: the whole reply to a POST /api/kill from a Windows process.
kill_reply() { printf '%s' "$1" | "$wine" "$client" "$port" /api/kill -; }
free=$(kill_reply '{"port":70000}')
expect "kill of port 70000: head" "$(head_of "$free")" "$headers"
expect "kill of port 70000: body" "$(body_of "$free")" \
  '{"port":0,"pid":0,"process_name":"","success":false,"message":"Port 0 is not in use by any listening process."}'
refused=$(kill_reply '{"port":135}')
expect "kill of port 135: body" "$(body_of "$refused")" '{"error":"Failed to terminate PID 21104"}'
expect "kill of port 135: taskkill" "$(tr -d '\r' <"$work/tools/taskkill.calls")" "</F></PID><21104>"

# A log that follows, as server-sent events: the `docker` stand-in prints a
# line and ends, as the log of a container that stops does.
cp "$tool" "$work/tools/docker.exe"
printf 'first line\r\n' >"$work/tools/docker.out"
stream=$(curl -s -i -N --max-time 20 "http://127.0.0.1:$port/api/logs/web")
expect "log stream: status" "${stream%%$'\r'*}" "HTTP/1.1 200 OK"
case ${stream%%$'\r\n\r\n'*} in
  *$'\r\nContent-Type: text/event-stream; charset=utf-8\r\nCache-Control: no-store\r\n'*) ;;
  *) echo "FAILED: log stream's head"; printf '%s\n' "$stream"; failed=1 ;;
esac
expect "log stream: events" "$(body_of "$stream")" 'event: open
data: {"container":"web"}

data: "first line"

event: end
data: {"reason":"The log ended: the container stopped"}'
expect "log stream: the client's calls" "$(tr -d '\r' <"$work/tools/docker.calls")" \
  "<logs><--tail><0><--><web>
<logs><-f><--tail><200><--><web>"
rm "$work/tools/docker.exe" "$work/tools/docker.out"

"$wine" "$program" ui -p 0 --read-only >"$work/read-only.out" 2>"$work/read-only.err" &
read_only=$!
for _ in $(seq 300); do
  grep -q 'Web HUD Live' "$work/read-only.out" 2>/dev/null && break
  sleep 0.1
done
read_only_port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/read-only.out" | cut -d: -f3 || true)
expect "read-only: kill" \
  "$(body_of "$(reply_of -d '{"port":135}' "http://127.0.0.1:$read_only_port/api/kill")")" \
  '{"error":"Forbidden: this Web HUD is read-only (started with --read-only)"}'
expect "read-only: mode" \
  "$(body_of "$(reply_of "http://127.0.0.1:$read_only_port/api/mode")")" '{"read_only":true}'
kill "$read_only" 2>/dev/null || true

# A connection that sends nothing is closed when the 3 s of its head are up.
start=$(date +%s)
silent=$(timeout 30 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port && cat <&3"; echo "exit $?")
waited=$(($(date +%s) - start))
expect "silent connection: closed without a reply" "$silent" "exit 0"
[ "$waited" -ge 2 ] && [ "$waited" -le 13 ] ||
  { echo "FAILED: silent connection closed after ${waited} s"; failed=1; }

second_status=0
"$wine" "$program" ui -p "$port" >"$work/second.out" 2>"$work/second.err" || second_status=$?
expect "second server: status" "$second_status" 0
case $(tr -d '\r' <"$work/second.err") in
  "UI server error: Failed to bind on 127.0.0.1:$port: "*) ;;
  *) echo "FAILED: second server's error"; cat "$work/second.err"; failed=1 ;;
esac

expect "browser launch" "$(tr -d '\r' <"$work/tools/cmd.calls")" "</C><start><http://localhost:$port>"
expect "the first server's standard error" "$(cat "$work/err")" ""

[ $failed -eq 0 ] && echo "Windows Web HUD under Wine: all checks passed"
exit $failed

#!/usr/bin/env bash
# The Web HUD under load, idle connections and malformed requests at once,
# with the real container engine: for SECONDS (60) wrk sends GET /,
# /api/ports and /api/snapshot in turn on 64 connections (paths.lua; other
# paths with SOAK_PATHS="/ /api/ports") while
# soak.py holds 200 connections that send nothing, sends a stream of
# malformed requests and times a normal request every quarter of a second.
# Before it, a warm-up of 10 s with the same load; after each, the load's
# last requests are waited for. Prints requests served, errors, latency, the
# HUD's memory after the warm-up and at the end, its descriptors and child
# processes at the end, how the idle connections ended and how each kind of
# malformed request was answered, then the checks that must hold.
#
#   bench/soak/run.sh [SECONDS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${1:-60}
warm_up=10

ensure_packages "${build_packages[@]}" "${bench_packages[@]}"
build="$repo_root/build/release"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF
program="$build/apps/velarion_container_studio/velarion-container"
out="$build/bench/soak"
rm -rf "$out"
mkdir -p "$out/stand-ins"
here="$repo_root/bench/soak"

engine="$build/container-engine"
bash "$repo_root/tests/containers/engine-env.sh" "$engine" >&2
printf '#!/bin/sh\nexit 0\n' >"$out/stand-ins/xdg-open"
chmod 755 "$out/stand-ins/xdg-open"
export PATH="$out/stand-ins:$engine:$PATH"

prefix="vc-soak-$$"
names=("$prefix-web" "$prefix-idle")
hud_pid=""
sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ -n "$hud_pid" ] && kill "$hud_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  docker rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT
docker run -d --name "${names[0]}" --stop-timeout 1 -p 127.0.0.1::8080 localhost/vc-test:1 \
  /bin/httpd -f -p 8080 >/dev/null
docker run -d --name "${names[1]}" localhost/vc-test:1 /bin/sh -c \
  'trap "exit 0" TERM; while :; do sleep 1; done' >/dev/null

start_hud "$program" "$out"
port=$hud_port

status_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$hud_pid/status"; }
descriptors() { ls "/proc/$hud_pid/fd" | wc -l; }
# (ps exits 1 when it lists nothing.)
children() { { ps --no-headers --ppid "$hud_pid" || true; } | wc -l; }
# Until the requests still running have ended and their connections are
# closed (at most 30 s).
settle() {
  local _
  for _ in $(seq 300); do
    [ "$(children)" -eq 0 ] && [ "$(descriptors)" -le "$start_descriptors" ] && break
    sleep 0.1
  done
  sleep 1
}

# load NAME SECONDS: wrk and soak.py side by side.
load() {
  local name=$1 duration=$2
  python3 "$here/soak.py" "$port" "$duration" >"$out/$name-soak.json" &
  local soak=$!
  wrk -t 4 -c 64 -d "${duration}s" --timeout 30s --latency -s "$here/paths.lua" \
    "http://127.0.0.1:$port" >"$out/$name-wrk.txt"
  wait "$soak"
  settle
}

wait_for_time_wait
start_descriptors=$(descriptors)
load warm-up "$warm_up"
warm_rss=$(status_kb VmRSS)
warm_descriptors=$(descriptors)

# The resident memory every second while the soak runs.
(
  while kill -0 "$hud_pid" 2>/dev/null; do
    status_kb VmRSS >>"$out/rss.samples"
    sleep 1
  done
) &
sampler_pid=$!
load soak "$seconds"
kill "$sampler_pid" 2>/dev/null || true
end_rss=$(status_kb VmRSS)
end_descriptors=$(descriptors)
end_children=$(children)
peak_rss=$(status_kb VmHWM)
threads=$(status_kb Threads)
kill -0 "$hud_pid" || { echo "the HUD ended:" >&2; cat "$out/hud.err" >&2; exit 1; }

wrk_file="$out/soak-wrk.txt"
requests=$(awk '/requests in/ {print $1}' "$wrk_file")
rps=$(awk '/^Requests\/sec:/ {print $2}' "$wrk_file")
socket_errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$wrk_file")
non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$wrk_file")
latency() { awk -v p="$1" '$1 == p {print $2}' "$wrk_file"; }

echo "== $(nproc) logical processors; HUD on :$port (PID $hud_pid); $seconds s after a $warm_up s warm-up"
echo
echo "| wrk, 64 connections | |"
echo "|---|---|"
echo "| requests served | $requests ($rps/s) |"
echo "| socket errors | ${socket_errors:-0} |"
echo "| non-2xx answers | ${non2xx:-0} |"
echo "| latency p50 / p75 / p90 / p99 | $(latency 50%) / $(latency 75%) / $(latency 90%) / $(latency 99%) |"
echo
echo "| the HUD | |"
echo "|---|---|"
echo "| resident memory after the warm-up | $warm_rss kB |"
echo "| resident memory at the end | $end_rss kB ($(python3 -c "print(f'{($end_rss - $warm_rss) / $warm_rss * 100:+.1f} %')")) |"
echo "| resident memory during the soak, lowest / highest sample | $(sort -n "$out/rss.samples" | head -1) / $(sort -n "$out/rss.samples" | tail -1) kB |"
echo "| peak resident memory (VmHWM) | $peak_rss kB |"
echo "| open descriptors: at start / after warm-up / at the end | $start_descriptors / $warm_descriptors / $end_descriptors |"
echo "| child processes at the end | $end_children |"
echo "| threads at the end | $threads |"
echo
python3 "$here/soak.py" --report "$out/soak-soak.json"
echo
# The checks the soak must pass.
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}
check "no non-2xx answer to a well-formed request" '[ "${non2xx:-0}" -eq 0 ]'
check "no socket error" '[ "${socket_errors:-0}" -eq 0 ]'
check "memory at the end within 10 % of its value after the warm-up" \
  "python3 -c 'import sys; sys.exit(abs($end_rss - $warm_rss) > 0.1 * $warm_rss)'"
check "no descriptor left beyond those after the warm-up" "[ $end_descriptors -le $warm_descriptors ]"
check "no child process left" "[ $end_children -eq 0 ]"
check "every malformed request answered or closed, idle connections closed by the time limit, a normal request served within 1 s" \
  "python3 '$here/soak.py' --check '$out/soak-soak.json'"
exit $failed

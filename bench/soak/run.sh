#!/usr/bin/env bash
# The Web HUD under load, idle connections and malformed requests at once,
# with the real container engine: for SECONDS (60) wrk sends GET /,
# /api/ports and /api/snapshot in turn on 64 connections (paths.lua; other
# paths with SOAK_PATHS="/ /api/ports") while
# soak.py holds 200 connections that send nothing, sends a stream of
# malformed requests and times a normal request every quarter of a second.
# Before it, a warm-up of 10 s with the same load; after each, the load's
# last requests are waited for. Prints requests served, errors, latency, the
# HUD's memory at rest (once the threads that served the load have ended)
# after the warm-up and at the end, and under load after the first minute
# and at the end, its threads, descriptors and child processes, how the idle
# connections ended and how each kind of malformed request was answered,
# then the checks that must hold.
#
# With SOAK_CONTAINER_CLIENT=hang the container client is a stand-in that
# never answers (a wedged daemon): wrk then sends GET / and /api/ports only,
# while a client of its own asks for /api/snapshot and /api/containers
# every second, each of which waits for the client's time limit.
#
#   bench/soak/run.sh [SECONDS]
#   SOAK_CONTAINER_CLIENT=hang bench/soak/run.sh [SECONDS]
#   SOAK_CPUS=8-14 (the cores the whole soak is pinned to; these by default)
set -euo pipefail
soak_cpus=${SOAK_CPUS:-8-14}
[ -n "${SOAK_PINNED:-}" ] || exec env SOAK_PINNED=1 taskset -c "$soak_cpus" "$0" "$@"
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${1:-60}
warm_up=10
# With a hanging client the requests waiting for it pile up for its 30 s
# limit: the warm-up lasts past it, so that memory is read at that level.
[ "${SOAK_CONTAINER_CLIENT:-}" != hang ] || warm_up=40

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
hang=0
if [ "${SOAK_CONTAINER_CLIENT:-}" = hang ]; then
  hang=1
  printf '#!/bin/sh\nexec sleep 1000\n' >"$out/stand-ins/docker"
  chmod 755 "$out/stand-ins/docker"
  export SOAK_PATHS="${SOAK_PATHS:-/ /api/ports}"
fi
export PATH="$out/stand-ins:$engine:$PATH"

prefix="vc-soak-$$"
names=("$prefix-web" "$prefix-idle")
hud_pid=""
sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ -n "$hud_pid" ] && kill "$hud_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  # (With a hanging client no container was started, and `docker` hangs.)
  [ $hang -eq 1 ] || docker rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT
if [ $hang -eq 0 ]; then
  docker run -d --name "${names[0]}" --stop-timeout 1 -p 127.0.0.1::8080 localhost/vc-test:1 \
    /bin/httpd -f -p 8080 >/dev/null
  docker run -d --name "${names[1]}" localhost/vc-test:1 /bin/sh -c \
    'trap "exit 0" TERM; while :; do sleep 1; done' >/dev/null
  start_hud "$program" "$out"
else
  # The announcement waits for the banner's snapshot, which waits for the
  # client's time limit: the HUD runs on a port chosen here, and is there
  # once it answers.
  hud_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  "$program" ui -p "$hud_port" >"$out/hud.out" 2>"$out/hud.err" &
  hud_pid=$!
  for _ in $(seq 100); do
    curl -sf "http://127.0.0.1:$hud_port/api/mode" -o /dev/null && break
    sleep 0.05
  done
fi
port=$hud_port

status_kb() { awk -v key="$1:" '$1 == key {print $2}' "/proc/$hud_pid/status"; }
descriptors() { ls "/proc/$hud_pid/fd" | wc -l; }
# (ps exits 1 when it lists nothing.)
children() { { ps --no-headers --ppid "$hud_pid" || true; } | wc -l; }
# Until the requests still running have ended and their connections are
# closed (at most 30 s, or 40 s past a hanging client's 30 s limit).
settle() {
  local _
  for _ in $(seq $((hang ? 400 : 300))); do
    [ "$(children)" -eq 0 ] && [ "$(descriptors)" -le "$start_descriptors" ] && break
    sleep 0.1
  done
  sleep 1
}

# container_requests NAME SECONDS: with a hanging client, GET /api/snapshot
# and /api/containers every second, each noted with its status and time.
container_requests() {
  local name=$1 end=$((SECONDS + $2)) path
  while [ $SECONDS -lt $end ]; do
    for path in /api/snapshot /api/containers; do
      curl -s -o /dev/null --max-time 45 -w "$path %{http_code} %{time_total}\n" \
        "http://127.0.0.1:$port$path" >>"$out/$name-containers.txt" &
    done
    sleep 1
  done
  wait
}

# load NAME SECONDS: wrk and soak.py side by side (and the container requests).
load() {
  local name=$1 duration=$2 containers=""
  python3 "$here/soak.py" "$port" "$duration" >"$out/$name-soak.json" &
  local soak=$!
  if [ $hang -eq 1 ]; then
    container_requests "$name" "$duration" &
    containers=$!
  fi
  wrk -t 4 -c 64 -d "${duration}s" --timeout 30s --latency -s "$here/paths.lua" \
    "http://127.0.0.1:$port" >"$out/$name-wrk.txt"
  wait "$soak"
  [ -z "$containers" ] || wait "$containers"
  settle
}

# The threads once the load has settled and the probe threads beyond those
# kept have had their idle life (10 s) to end.
idle_threads() {
  sleep 12
  status_kb Threads
}

wait_for_time_wait
start_descriptors=$(descriptors)
load warm-up "$warm_up"
warm_descriptors=$(descriptors)
# Memory is compared at rest, before and after the soak: under load it
# holds the stacks of the threads that wait (with a hanging client, some 180).
warm_threads=$(idle_threads)
warm_rss=$(status_kb VmRSS)

# The resident memory and the threads every second while the soak runs.
(
  while kill -0 "$hud_pid" 2>/dev/null; do
    status_kb VmRSS >>"$out/rss.samples"
    status_kb Threads >>"$out/threads.samples"
    sleep 1
  done
) &
sampler_pid=$!
load soak "$seconds"
kill "$sampler_pid" 2>/dev/null || true
end_descriptors=$(descriptors)
end_children=$(children)
peak_rss=$(status_kb VmHWM)
threads=$(idle_threads)
end_rss=$(status_kb VmRSS)
# Under load: after its first minute and at its end.
sample() { sed -n "${1}p" "$out/rss.samples"; }
loaded_60=$(sample $((seconds < 60 ? seconds : 60)))
loaded_end=$(sample "$seconds")
kill -0 "$hud_pid" || { echo "the HUD ended:" >&2; cat "$out/hud.err" >&2; exit 1; }

wrk_file="$out/soak-wrk.txt"
requests=$(awk '/requests in/ {print $1}' "$wrk_file")
rps=$(awk '/^Requests\/sec:/ {print $2}' "$wrk_file")
socket_errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$wrk_file")
non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$wrk_file")
latency() { awk -v p="$1" '$1 == p {print $2}' "$wrk_file"; }

echo "== $(nproc) logical processors, the soak pinned to cores $soak_cpus; HUD on :$port (PID $hud_pid); $seconds s after a $warm_up s warm-up"
[ $hang -eq 0 ] || echo "== the container client hangs; wrk sends $SOAK_PATHS"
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
echo "| resident memory at rest after the warm-up | $warm_rss kB |"
echo "| resident memory at rest at the end | $end_rss kB ($(python3 -c "print(f'{($end_rss - $warm_rss) / $warm_rss * 100:+.1f} %')")) |"
echo "| resident memory under load after $((seconds < 60 ? seconds : 60)) s / at its end | $loaded_60 / $loaded_end kB ($(python3 -c "print(f'{($loaded_end - $loaded_60) / $loaded_60 * 100:+.1f} %')")) |"
echo "| resident memory during the soak, lowest / highest sample | $(sort -n "$out/rss.samples" | head -1) / $(sort -n "$out/rss.samples" | tail -1) kB |"
echo "| peak resident memory (VmHWM) | $peak_rss kB |"
echo "| open descriptors: at start / after warm-up / at the end | $start_descriptors / $warm_descriptors / $end_descriptors |"
echo "| child processes at the end | $end_children |"
echo "| threads: idle after the warm-up / highest sample / idle at the end | $warm_threads / $(sort -n "$out/threads.samples" | tail -1) / $threads |"
echo
python3 "$here/soak.py" --report "$out/soak-soak.json"
echo
if [ $hang -eq 1 ]; then
  echo "| container requests beside the load | answers | slowest |"
  echo "|---|---|---|"
  for path in /api/snapshot /api/containers; do
    awk -v p="$path" '$1 == p {n[$2]++; if ($3 > max) max = $3}
      END {s = ""; for (c in n) s = s c ": " n[c] " "; printf "| %s | %s| %.1f s |\n", p, s, max}' \
      "$out/soak-containers.txt"
  done
  echo
fi
# The checks the soak must pass.
failed=0
check() {
  if eval "$2"; then echo "ok: $1"; else echo "FAILED: $1"; failed=1; fi
}
check "no non-2xx answer to a well-formed request" '[ "${non2xx:-0}" -eq 0 ]'
check "no socket error" '[ "${socket_errors:-0}" -eq 0 ]'
check "memory at rest at the end within 10 % of its value after the warm-up" \
  "python3 -c 'import sys; sys.exit(abs($end_rss - $warm_rss) > 0.1 * $warm_rss)'"
check "memory under load at its end within 10 % of its value after the first minute" \
  "python3 -c 'import sys; sys.exit(abs($loaded_end - $loaded_60) > 0.1 * $loaded_60)'"
check "no descriptor left beyond those after the warm-up" "[ $end_descriptors -le $warm_descriptors ]"
check "no child process left" "[ $end_children -eq 0 ]"
check "threads back to their idle count" "[ $threads -le $warm_threads ]"
if [ $hang -eq 1 ]; then
  check "every container request answered within the client's 30 s limit and a second" \
    "awk '\$2 == \"000\" || \$3 > 31 {bad = 1} END {exit bad}' '$out/soak-containers.txt'"
fi
check "every malformed request answered or closed, idle connections closed by the time limit, a normal request served within 1 s" \
  "python3 '$here/soak.py' --check '$out/soak-soak.json'"
exit $failed

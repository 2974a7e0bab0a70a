#!/usr/bin/env bash
# What the metrics cost beside the scan they show: `metrics` against `ports`
# (and `ports --json`) with hyperfine, with the container client missing and
# with the podman engine running three containers; then wrk against the
# HUD's GET /metrics beside GET /api/ports and GET /api/snapshot (the same
# three probes as the metrics), and against `metrics --listen`, with 1 and 16
# connections; and the CPU time `wait` spends polling. Scene s1 of bench/ports (10 listeners in 5
# processes) runs throughout.
#
#   bench/metrics/run.sh [SECONDS]      (wrk's seconds per run, 10 by default)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${1:-10}

build_bench metrics
rm -rf "$out/stand-ins" "$out/empty-path"
mkdir -p "$out/stand-ins" "$out/empty-path"
engine="$repo_root/build/release/container-engine"
bash "$repo_root/tests/containers/engine-env.sh" "$engine" >&2
printf '#!/bin/sh\nexit 0\n' >"$out/stand-ins/xdg-open"
chmod 755 "$out/stand-ins/xdg-open"

prefix="vc-metrics-bench-$$"
names=("$prefix-web" "$prefix-idle1" "$prefix-idle2")
hud_pid=""
listen_pid=""
cleanup() {
  [ -n "$hud_pid" ] && kill "$hud_pid" 2>/dev/null || true
  [ -n "$listen_pid" ] && kill "$listen_pid" 2>/dev/null || true
  wait "$hud_pid" "$listen_pid" 2>/dev/null || true
  stop_scene
  "$engine/docker" rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT
idle='trap "exit 0" TERM; while :; do sleep 1; done'
"$engine/docker" run -d --name "${names[0]}" --stop-timeout 1 -p 127.0.0.1::8080 \
  localhost/vc-test:1 /bin/httpd -f -p 8080 >/dev/null
"$engine/docker" run -d --name "${names[1]}" localhost/vc-test:1 /bin/sh -c "$idle" >/dev/null
"$engine/docker" run -d --name "${names[2]}" localhost/vc-test:1 /bin/sh -c "$idle" >/dev/null
start_scene s1

echo "## one run each (hyperfine, 40 runs, milliseconds)"
# Without a container client the metrics are the scan and two failed starts
# of `docker` (and `containers` fails, hence -i); with the engine they wait
# for its two answers, which overlap the scan as in a snapshot.
for setting in "no container client:$out/empty-path:/usr/bin:/bin" \
  "podman engine:$engine:/usr/bin:/bin"; do
  echo "### ${setting%%:*}"
  PATH="${setting#*:}" hyperfine -N -i --warmup 5 --runs 40 --style basic \
    --export-markdown "$out/hyperfine.md" \
    "$program ports" "$program ports --json" "$program metrics" \
    "$program containers" >/dev/null
  cat "$out/hyperfine.md"
done

echo
echo "## wait: CPU time of 5 s of polling a held port, beside 50 runs of find"
python3 -c 'import socket, time
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen()
print(s.getsockname()[1], flush=True); time.sleep(30)' >"$out/held.txt" &
held_pid=$!
for _ in $(seq 50); do [ -s "$out/held.txt" ] && break; sleep 0.1; done
held=$(cat "$out/held.txt")
/usr/bin/time -f "wait $held --free -t 5: %e s elapsed, %U s user, %S s system" \
  "$program" wait "$held" --free -t 5 2>&1 | grep -v '^Error' || true
/usr/bin/time -f "50 runs of find $held: %e s elapsed, %U s user, %S s system" \
  bash -c "for i in \$(seq 50); do '$program' find $held >/dev/null; done" 2>&1
kill "$held_pid" 2>/dev/null || true
wait "$held_pid" 2>/dev/null || true

echo
echo "## wrk, ${seconds} s per run"
export PATH="$out/stand-ins:$engine:$PATH"
start_hud "$program" "$out"
"$program" metrics --listen 127.0.0.1:0 >"$out/listen.out" 2>"$out/listen.err" &
listen_pid=$!
for _ in $(seq 100); do
  grep -q '^Serving metrics' "$out/listen.out" && break
  sleep 0.05
done
listen_port=$(grep -o 'http://127.0.0.1:[0-9]*' "$out/listen.out" | cut -d: -f3)
echo "| target | connections | requests/s | p50 | p99 | errors | non-2xx |"
echo "|---|---|---|---|---|---|---|"
for target in "HUD /api/ports:$hud_port/api/ports" "HUD /api/snapshot:$hud_port/api/snapshot" \
  "HUD /metrics:$hud_port/metrics" \
  "metrics --listen /metrics:$listen_port/metrics"; do
  for connections in 1 16; do
    wrk -t "$connections" -c "$connections" -d "${seconds}s" --latency \
      -H 'Connection: close' "http://127.0.0.1:${target#*:}" >"$out/wrk.txt" 2>&1 || true
    rate=$(awk '/Requests\/sec/ {print $2}' "$out/wrk.txt")
    p50=$(awk '$1 == "50%" {print $2}' "$out/wrk.txt")
    p99=$(awk '$1 == "99%" {print $2}' "$out/wrk.txt")
    errors=$(awk '/Socket errors/ {print $4 $5 $6 $7 $8 $9}' "$out/wrk.txt")
    non2xx=$(awk '/Non-2xx/ {print $5}' "$out/wrk.txt")
    echo "| ${target%%:*} | $connections | $rate | $p50 | $p99 | ${errors:-0} | ${non2xx:-0} |"
  done
done
echo
echo "HUD peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$hud_pid/status"); threads: $(awk '/Threads/ {print $2}' "/proc/$hud_pid/status")"
echo "metrics --listen peak memory: $(awk '/VmHWM/ {print $2, $3}' "/proc/$listen_pid/status")"

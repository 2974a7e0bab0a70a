#!/usr/bin/env bash
# The Web HUD under load beside nginx serving the same page bytes on another
# loopback port (keep-alive off, one worker per core it may use): wrk against
# GET / with 16, 64, 256 and 1,024 connections, in interleaved rounds (each
# round runs every server and connection count once, the order of the two
# servers swapped every round), both servers pinned to the same cores and wrk
# to others. Prints the medians over the rounds of requests per second, p50
# and p99 latency and CPU time per 1,000 requests (user + system of the
# server's processes), the ratio HUD / nginx, socket errors and non-2xx
# answers (a run with any is marked), the HUD's threads under load and at
# most, and its peak memory; then GET /api/ports on 1,024 connections at
# once (its threads and memory meanwhile), GET /api/snapshot with 1, 16 and
# 64 connections and the probes alone at that concurrency.
#
#   bench/hud/run.sh [SECONDS] [ROUNDS]      (4 s, 13 rounds by default)
#   HUD_BENCH_SERVER_CPUS=8-9 HUD_BENCH_CLIENT_CPUS=10-14   the cores (these by default: wrk
#   needs more cores than the servers, or it is wrk's rate that is measured)
#   HUD_BENCH_CONNECTIONS="16 64 256 1024"   HUD_BENCH_SNAPSHOT=0 (skip the snapshot part)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${1:-4}
rounds=${2:-13}
server_cpus=${HUD_BENCH_SERVER_CPUS:-8-9}
client_cpus=${HUD_BENCH_CLIENT_CPUS:-10-14}
connection_counts=${HUD_BENCH_CONNECTIONS:-16 64 256 1024}

ensure_packages "${build_packages[@]}" "${bench_packages[@]}"
build="$repo_root/build/bench"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF \
  -DVELARION_BUILD_BENCH=ON
program="$build/apps/velarion_container_studio/velarion-container"
out="$build/bench/hud"
rm -rf "$out"
mkdir -p "$out/stand-ins" "$out/nginx/www" "$out/nginx/tmp"

# The number of cores in a taskset list such as 8-11,13.
core_count() {
  python3 -c '
import sys
n = 0
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    n += int(b or a) - int(a) + 1
print(n)' "$1"
}
server_cores=$(core_count "$server_cpus")
client_cores=$(core_count "$client_cpus")

engine="$build/container-engine"
bash "$repo_root/tests/containers/engine-env.sh" "$engine" >&2
# No browser is opened: the launch finds a stand-in that does nothing.
printf '#!/bin/sh\nexit 0\n' >"$out/stand-ins/xdg-open"
chmod 755 "$out/stand-ins/xdg-open"
export PATH="$out/stand-ins:$engine:$PATH"

prefix="vc-hud-bench-$$"
names=("$prefix-web" "$prefix-idle1" "$prefix-idle2")
hud_pid=""
nginx_pid=""
sampler_pid=""
cleanup() {
  [ -n "$sampler_pid" ] && kill "$sampler_pid" 2>/dev/null || true
  [ -n "$hud_pid" ] && kill "$hud_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill -QUIT "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  docker rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true
}
trap cleanup EXIT
idle='trap "exit 0" TERM; while :; do sleep 1; done'
docker run -d --name "${names[0]}" --stop-timeout 1 -p 127.0.0.1::8080 localhost/vc-test:1 \
  /bin/httpd -f -p 8080 >/dev/null
docker run -d --name "${names[1]}" localhost/vc-test:1 /bin/sh -c "$idle" >/dev/null
docker run -d --name "${names[2]}" localhost/vc-test:1 /bin/sh -c "$idle" >/dev/null

# The HUD on a port the system picks, on the servers' cores; its port from
# the announcement line.
printf '#!/bin/sh\nexec taskset -c %s %s "$@"\n' "$server_cpus" "$program" >"$out/pinned-velarion"
chmod 755 "$out/pinned-velarion"
start_hud "$out/pinned-velarion" "$out"

# nginx with the page's bytes as the HUD serves them, a worker per core.
curl -s "http://127.0.0.1:$hud_port/" -o "$out/nginx/www/index.html"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$out/nginx/nginx.conf" <<CONF
worker_processes $server_cores;
daemon off;
pid $out/nginx/nginx.pid;
error_log $out/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_timeout 0;
  client_body_temp_path $out/nginx/tmp/body;
  proxy_temp_path $out/nginx/tmp/proxy;
  fastcgi_temp_path $out/nginx/tmp/fastcgi;
  uwsgi_temp_path $out/nginx/tmp/uwsgi;
  scgi_temp_path $out/nginx/tmp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $out/nginx/www;
    default_type "text/html; charset=utf-8";
  }
}
CONF
taskset -c "$server_cpus" nginx -p "$out/nginx" -c "$out/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/" -o /dev/null && break
  sleep 0.05
done
# Both serve the same bytes, checked before any time counts.
cmp -s "$out/nginx/www/index.html" <(curl -s "http://127.0.0.1:$nginx_port/") ||
  { echo "nginx does not serve the page" >&2; exit 1; }
cmp -s "$out/nginx/www/index.html" <(curl -s "http://127.0.0.1:$hud_port/") ||
  { echo "the HUD does not serve the page twice alike" >&2; exit 1; }

# The most threads the HUD had, sampled every 50 ms.
(
  peak=0
  while kill -0 "$hud_pid" 2>/dev/null; do
    n=$(awk '/^Threads:/ {print $2}' "/proc/$hud_pid/status" 2>/dev/null || echo 0)
    [ "${n:-0}" -gt "$peak" ] && peak=$n && echo "$peak" >"$out/threads.peak"
    sleep 0.05
  done
) &
sampler_pid=$!

# cpu_ticks PID...: user + system clock ticks of the processes so far.
cpu_ticks() {
  local pid total=0 fields
  for pid in "$@"; do
    fields=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null) || continue
    total=$((total + $(awk '{print $12 + $13}' <<<"$fields")))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)
server_pids() {
  if [ "$1" = HUD ]; then
    echo "$hud_pid"
  else
    echo "$nginx_pid" $(pgrep -P "$nginx_pid")
  fi
}

# run SERVER CONNECTIONS ROUND: one wrk run of GET / on SERVER (HUD or
# nginx); appends "server connections round rps p50_ms p99_ms cpu_ms_per_1000
# errors non2xx threads" to $out/runs.txt.
run() {
  local server=$1 connections=$2 round=$3
  local port=$([ "$server" = HUD ] && echo "$hud_port" || echo "$nginx_port")
  local threads=$((connections < client_cores ? connections : client_cores))
  local file="$out/wrk-$server-$connections-$round.txt"
  local pids before after
  pids=$(server_pids "$server")
  before=$(cpu_ticks $pids)
  local hud_threads=0
  (sleep "$((seconds / 2)).5"; awk '/^Threads:/ {print $2}' "/proc/$hud_pid/status") \
    >"$out/threads.now" &
  taskset -c "$client_cpus" wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout 2s \
    --latency "http://127.0.0.1:$port/" >"$file"
  wait $! 2>/dev/null || true
  [ "$server" = HUD ] && hud_threads=$(cat "$out/threads.now")
  after=$(cpu_ticks $pids)
  python3 - "$file" "$server" "$connections" "$round" "$((after - before))" "$ticks_per_second" \
    "$hud_threads" >>"$out/runs.txt" <<'PY'
import re, sys
path, server, connections, round_, ticks, hz, threads = sys.argv[1:]
text = open(path).read()
def ms(value):
    number, unit = re.match(r"([\d.]+)(\w+)", value).groups()
    return float(number) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[unit]
requests = int(re.search(r"(\d+) requests in", text).group(1))
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = ms(re.search(r"^\s+50%\s+(\S+)", text, re.M).group(1))
p99 = ms(re.search(r"^\s+99%\s+(\S+)", text, re.M).group(1))
errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", text))
non2xx = int((re.search(r"Non-2xx or 3xx responses: (\d+)", text) or [0, 0])[1])
cpu_per_1000 = int(ticks) * 1000.0 / int(hz) / max(requests, 1) * 1000.0
print(server, connections, round_, f"{rps:.0f}", f"{p50:.3f}", f"{p99:.3f}",
      f"{cpu_per_1000:.1f}", errors, non2xx, threads)
PY
}

echo "== $(nproc) logical processors; servers pinned to cores $server_cpus ($server_cores)," \
  "wrk to $client_cpus ($client_cores threads at most); nginx $server_cores workers;" \
  "$rounds rounds of ${seconds} s per run, interleaved"
echo "== HUD on :$hud_port (PID $hud_pid), nginx on :$nginx_port"
: >"$out/runs.txt"
# TIME_WAIT is waited out once: the runs of a round leave their connections
# in it for a minute, for both servers alike, since the rounds interleave.
wait_for_time_wait
for round in $(seq "$rounds"); do
  for c in $connection_counts; do
    if [ $((round % 2)) -eq 1 ]; then order="HUD nginx"; else order="nginx HUD"; fi
    for server in $order; do
      run "$server" "$c" "$round"
    done
  done
  echo "round $round of $rounds done" >&2
done

echo
python3 - "$out/runs.txt" "$server_cores" <<'PY'
import statistics, sys
runs = [line.split() for line in open(sys.argv[1])]
cores = int(sys.argv[2])
def med(values):
    return statistics.median(values)
print("| connections | HUD requests/s | nginx requests/s | HUD / nginx (median of the rounds' ratios, lowest–highest) | HUD p50 / p99 ms | nginx p50 / p99 ms | HUD / nginx CPU ms per 1,000 | HUD threads under load | runs with errors or non-2xx |")
print("|---|---|---|---|---|---|---|---|---|")
for c in sorted({int(r[1]) for r in runs}):
    hud = [r for r in runs if r[0] == "HUD" and int(r[1]) == c]
    ngx = [r for r in runs if r[0] == "nginx" and int(r[1]) == c]
    by_round = {r[2]: r for r in ngx}
    ratios = [float(h[3]) / float(by_round[h[2]][3]) for h in hud if h[2] in by_round]
    bad = sum(1 for r in hud + ngx if int(r[7]) or int(r[8]))
    f = lambda rows, i: med([float(r[i]) for r in rows])
    print(f"| {c} | {f(hud, 3):.0f} | {f(ngx, 3):.0f} | {med(ratios):.2f} ({min(ratios):.2f}–{max(ratios):.2f}) | "
          f"{f(hud, 4):.2f} / {f(hud, 5):.2f} | {f(ngx, 4):.2f} / {f(ngx, 5):.2f} | "
          f"{f(hud, 6):.1f} / {f(ngx, 6):.1f} | {int(max(float(r[9]) for r in hud))} | {bad} |")
print()
print(f"HUD threads under load at most {int(max(float(r[9]) for r in runs if r[0] == 'HUD'))}, "
      f"against {cores} cores plus the accepting loop = {cores + 1}")
PY
echo "HUD peak threads (sampled every 50 ms, the whole run): $(cat "$out/threads.peak")"
echo "HUD peak resident memory: $(awk '/^VmHWM:/ {print $2, $3}' "/proc/$hud_pid/status")"

# 1,024 connections on GET /api/ports at once: every request waits for a
# shared scan, and none holds a thread meanwhile.
wait_for_time_wait
file="$out/wrk-ports-1024.txt"
(
  peak=0
  end=$((SECONDS + seconds + 2))
  while [ $SECONDS -lt $end ]; do
    n=$(awk '/^Threads:/ {print $2}' "/proc/$hud_pid/status")
    [ "$n" -gt "$peak" ] && peak=$n
    echo "$peak $(awk '/^VmRSS:/ {print $2}' "/proc/$hud_pid/status")"
    sleep 0.05
  done
) >"$out/ports-1024.samples" &
ports_sampler=$!
rss_before=$(awk '/^VmRSS:/ {print $2}' "/proc/$hud_pid/status")
taskset -c "$client_cpus" wrk -t "$client_cores" -c 1024 -d "${seconds}s" --timeout 30s --latency \
  "http://127.0.0.1:$hud_port/api/ports" >"$file"
wait "$ports_sampler"
echo
echo "== GET /api/ports, 1,024 connections for ${seconds} s:" \
  "$(awk '/^Requests\/sec:/ {print $2}' "$file") requests/s," \
  "p99 $(awk '$1 == "99%" {print $2}' "$file"), non-2xx" \
  "$(awk '/Non-2xx/ {print $5}' "$file" | grep . || echo 0), socket errors" \
  "$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$file" | grep . || echo 0);" \
  "HUD threads at most $(tail -1 "$out/ports-1024.samples" | cut -d' ' -f1)," \
  "resident memory $rss_before kB before, at most $(cut -d' ' -f2 "$out/ports-1024.samples" | sort -n | tail -1) kB"

[ "${HUD_BENCH_SNAPSHOT:-1}" = 1 ] || exit 0

# probes_alone CONCURRENCY: snapshots per second of `snapshot_bench` (one
# process start and one collect_snapshot each), CONCURRENCY at a time, for
# the same time as a wrk run.
probes_alone() {
  local concurrency=$1
  local start=${EPOCHREALTIME/./}
  local end=$((start + seconds * 1000000))
  local total
  total=$(for _ in $(seq "$concurrency"); do
    (
      n=0
      while [ "${EPOCHREALTIME/./}" -lt "$end" ]; do
        taskset -c "$server_cpus" "$build/bench/snapshot_bench" >/dev/null
        n=$((n + 1))
      done
      echo "$n"
    ) &
  done | awk '{ s += $1 } END { print s }')
  python3 -c "print(f'{$total / ((${EPOCHREALTIME/./} - $start) / 1e6):.2f}')"
}

echo
echo "== GET /api/snapshot against the probes alone (snapshot_bench processes, as many at once)"
echo
echo "| at once | HUD requests/s | p50 / p99 | snapshots/s alone | HUD / alone |"
echo "|---|---|---|---|---|"
for c in 1 16 64; do
  wait_for_time_wait
  file="$out/wrk-snapshot-$c.txt"
  taskset -c "$client_cpus" wrk -t "$((c < client_cores ? c : client_cores))" -c "$c" \
    -d "${seconds}s" --timeout 30s --latency "http://127.0.0.1:$hud_port/api/snapshot" >"$file"
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$file")
  p50=$(awk '$1 == "50%" {print $2}' "$file")
  p99=$(awk '$1 == "99%" {print $2}' "$file")
  alone=$(probes_alone "$c")
  echo "| $c | $rps | $p50 / $p99 | $alone | $(python3 -c "print(f'{$rps / $alone:.2f}')") |"
done
echo
echo "HUD peak threads: $(cat "$out/threads.peak"); peak resident memory:" \
  "$(awk '/^VmHWM:/ {print $2, $3}' "/proc/$hud_pid/status")"

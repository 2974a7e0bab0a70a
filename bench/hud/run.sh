#!/usr/bin/env bash
# The Web HUD under load: wrk against GET / with 1, 16, 64 and 256
# connections and GET /api/snapshot with 1, 16 and 64, 10 s each, beside
# nginx serving the same page bytes on another loopback port (keep-alive
# off, one worker per core). Prints
# requests per second, latency percentiles, socket errors and non-2xx
# answers, the HUD's peak memory and threads, and its child processes left
# after each run; then one collect_snapshot timed alone for comparison.
#
#   bench/hud/run.sh [SECONDS]      (10 by default)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${1:-10}

ensure_packages "${build_packages[@]}" "${bench_packages[@]}"
build="$repo_root/build/bench"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF \
  -DVELARION_BUILD_BENCH=ON
program="$build/apps/velarion_container_studio/velarion-container"
out="$build/bench/hud"
rm -rf "$out"
mkdir -p "$out/stand-ins" "$out/nginx/www" "$out/nginx/tmp"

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

# The HUD on a port the system picks; its port from the announcement line.
start_hud "$program" "$out"

# nginx with the page's bytes as the HUD serves them.
curl -s "http://127.0.0.1:$hud_port/" -o "$out/nginx/www/index.html"
nginx_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat >"$out/nginx/nginx.conf" <<CONF
worker_processes $(nproc);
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
nginx -p "$out/nginx" -c "$out/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -sf "http://127.0.0.1:$nginx_port/" -o /dev/null && break
  sleep 0.05
done
cmp -s "$out/nginx/www/index.html" <(curl -s "http://127.0.0.1:$nginx_port/") ||
  { echo "nginx does not serve the page" >&2; exit 1; }

# The most threads the HUD had while the runs went on, sampled every 50 ms.
(
  peak=0
  while kill -0 "$hud_pid" 2>/dev/null; do
    n=$(awk '/^Threads:/ {print $2}' "/proc/$hud_pid/status" 2>/dev/null || echo 0)
    [ "${n:-0}" -gt "$peak" ] && peak=$n && echo "$peak" >"$out/threads.peak"
    sleep 0.05
  done
) &
sampler_pid=$!

children() { ps --no-headers --ppid "$hud_pid" | wc -l; }

# Waits (up to 30 s) for the requests still running when wrk stopped, then
# prints how many child processes of the HUD are left.
children_after_run() {
  local _
  for _ in $(seq 300); do
    [ "$(children)" -eq 0 ] && break
    sleep 0.1
  done
  children
}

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
        "$build/bench/snapshot_bench" >/dev/null
        n=$((n + 1))
      done
      echo "$n"
    ) &
  done | awk '{ s += $1 } END { print s }')
  python3 -c "print(f'{$total / ((${EPOCHREALTIME/./} - $start) / 1e6):.2f}')"
}

# run NAME URL CONNECTIONS TIMEOUT: one wrk run; prints a table row.
run() {
  local name=$1 url=$2 connections=$3 timeout=$4
  local threads=$((connections < 4 ? connections : 4))
  local file="$out/wrk-${name//[^a-zA-Z0-9]/_}-$connections.txt"
  [ "${HUD_BENCH_NO_WAIT:-}" ] || wait_for_time_wait
  wrk -t "$threads" -c "$connections" -d "${seconds}s" --timeout "$timeout" --latency "$url" >"$file"
  local rps errors non2xx p50 p90 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$file")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print $4 + $6 + $8 + $10}' "$file")
  non2xx=$(awk '/Non-2xx or 3xx responses:/ {print $5}' "$file")
  p50=$(awk '$1 == "50%" {print $2}' "$file")
  p90=$(awk '$1 == "90%" {print $2}' "$file")
  p99=$(awk '$1 == "99%" {print $2}' "$file")
  sleep 0.5
  printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$connections" "$rps" "$p50" "$p90" \
    "$p99" "${errors:-0}" "${non2xx:-0}"
  [ "$name" = nginx ] || printf '%s\n' "$(children_after_run)" >>"$out/children.txt"
  printf '%s %s %s\n' "$name" "$connections" "$rps" >>"$out/rps.txt"
}

echo "== $(nproc) logical processors; HUD on :$hud_port (PID $hud_pid), nginx on :$nginx_port"
echo
echo "| server | connections | requests/s | p50 | p90 | p99 | socket errors | non-2xx |"
echo "|---|---|---|---|---|---|---|---|"
for c in 1 16 64 256; do
  run "HUD GET /" "http://127.0.0.1:$hud_port/" "$c" 2s
  run nginx "http://127.0.0.1:$nginx_port/" "$c" 2s
done
for c in 1 16 64; do
  run "HUD GET /api/snapshot" "http://127.0.0.1:$hud_port/api/snapshot" "$c" 30s
done

echo
for c in 1 16 64 256; do
  hud=$(awk -v c="$c" '$1 == "HUD" && $2 == "GET" && $3 == "/" && $4 == c {print $5}' "$out/rps.txt")
  ngx=$(awk -v c="$c" '$1 == "nginx" && $2 == c {print $3}' "$out/rps.txt")
  echo "GET / with $c connections: HUD / nginx = $(python3 -c "print(f'{$hud / $ngx:.2f}')")"
done
echo "HUD peak resident memory: $(awk '/^VmHWM:/ {print $2, $3}' "/proc/$hud_pid/status")"
echo "HUD peak threads: $(cat "$out/threads.peak")"
echo "HUD child processes left after each run: $(paste -sd' ' "$out/children.txt")"
echo
echo "== the probes alone: collect_snapshot in snapshot_bench processes, as many at once"
echo
echo "| at once | snapshots/s | HUD /api/snapshot requests/s | HUD / alone |"
echo "|---|---|---|---|"
for c in 1 16 64; do
  alone=$(probes_alone "$c")
  hud=$(awk -v c="$c" '$3 == "/api/snapshot" && $4 == c {print $5}' "$out/rps.txt")
  echo "| $c | $alone | $hud | $(python3 -c "print(f'{$hud / $alone:.2f}')") |"
done
echo
"$build/bench/snapshot_bench" 20 | tail -1

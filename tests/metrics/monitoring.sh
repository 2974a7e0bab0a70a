#!/usr/bin/env bash
# The metrics as monitoring systems read them:
#   monitoring.sh PROGRAM WORK_DIR
# promtool accepts the text of `metrics`, of `metrics --listen` and of the
# HUD's /metrics; `metrics --listen` answers HEAD and query strings, 405 for
# other methods, with no cross-origin headers, and takes :PORT and
# localhost:PORT; a Prometheus server scraping both every second shows a
# listener of this test as one series of value 1 per target, and none once
# the listener has ended, with both targets up; the node exporter's textfile
# collector reads the file that `metrics --output` rewrites in a loop, from
# four writers at once, with no error. Everything listens on 127.0.0.1 (or
# every address, for :PORT), on ports the system picks, and everything
# started here is ended here.
set -euo pipefail
program=$1 work=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=../support/expect.sh
source "$here/../support/expect.sh"

rm -rf "$work"
mkdir -p "$work/bin" "$work/textfile"
# The HUD opens a browser on start; here a stand-in that does nothing.
printf '#!/bin/sh\nexit 0\n' >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
export PATH="$work/bin:$PATH"
unset NO_COLOR CLICOLOR CLICOLOR_FORCE

started=()
stop_all() {
  for pid in "${started[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
}
trap stop_all EXIT

# start NAME COMMAND...: runs COMMAND in the background, its output in WORK_DIR/NAME.out.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  started+=($!)
  eval "${name}_pid=$!"
}

# A port on 127.0.0.1 that was free a moment ago, for the tools that cannot take port 0.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# await WHAT SECONDS COMMAND...: runs COMMAND every 0.2 s until it succeeds.
await() {
  local what=$1 seconds=$2
  shift 2
  local tries=$((seconds * 5))
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then
      return 0
    fi
    sleep 0.2
  done
  echo "FAILED: $what (after ${seconds} s)"
  failed=1
  return 1
}

fail_now() {
  echo "FAILED: $1"
  for f in "$work"/*.out "$work"/*.err; do
    [ -s "$f" ] && { echo "--- $f"; tail -20 "$f"; }
  done
  exit 1
}

# The listener of this test: a Python server that holds its port until it is
# ended, on 127.0.0.1 and on [::1] (one process, two sockets of one port).
start listener python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
port = s.getsockname()[1]
s6 = socket.socket(socket.AF_INET6)
s6.bind(("::1", port))
s6.listen()
print(port, flush=True)
time.sleep(600)'
await "the listener announces its port" 10 test -s "$work/listener.out" || fail_now "no listener"
listener_port=$(cat "$work/listener.out")

start exporter "$program" metrics --listen 127.0.0.1:0
await "metrics --listen announces its address" 20 grep -q '^Serving metrics on' "$work/exporter.out" ||
  fail_now "no metrics server"
exporter_port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/exporter.out" | cut -d: -f3)
expect "metrics --listen: its line" "$(cat "$work/exporter.out")" \
  "Serving metrics on http://127.0.0.1:$exporter_port/metrics"

start hud "$program" ui -p 0
await "the HUD announces its address" 30 grep -q 'Web HUD Live' "$work/hud.out" || fail_now "no HUD"
hud_port=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/hud.out" | cut -d: -f3)

# ---- promtool on every form of the text -----------------------------------

# Other tests open and close listeners meanwhile: ss counts just before and
# just after the run, and the run's count is checked against both.
ss_before=$(ss -Hltn | wc -l)
"$program" metrics >"$work/once.prom"
ss_after=$(ss -Hltn | wc -l)
curl -sf "http://127.0.0.1:$exporter_port/metrics" >"$work/listen.prom"
curl -sf "http://127.0.0.1:$hud_port/metrics" >"$work/hud.prom"
for form in once listen hud; do
  if ! promtool check metrics <"$work/$form.prom" >"$work/promtool-$form.txt" 2>&1; then
    echo "FAILED: promtool on the $form text"
    cat "$work/promtool-$form.txt"
    failed=1
  fi
  for address in "127.0.0.1:$listener_port" "[::1]:$listener_port"; do
    if ! grep -qF "velarion_listening_socket_info{port=\"$listener_port\",address=\"$address\"," "$work/$form.prom"; then
      echo "FAILED: the $form text has no series for the test's listener on $address"
      failed=1
    fi
  done
done
# Every listening socket is counted, as ss lists them (the test's process
# holds two of one port).
once_count=$(grep '^velarion_listening_sockets ' "$work/once.prom" | cut -d' ' -f2)
ss_least=$((ss_before < ss_after ? ss_before : ss_after))
ss_most=$((ss_before > ss_after ? ss_before : ss_after))
if [ $((once_count - ss_most)) -gt 2 ] || [ $((ss_least - once_count)) -gt 2 ]; then
  echo "FAILED: metrics counts $once_count listening sockets, ss lists $ss_before before, $ss_after after"
  failed=1
fi
# One run's text has the gauge of its durations and no histogram.
grep -q '^velarion_probe_last_duration_seconds{probe="ports"} ' "$work/once.prom" ||
  { echo "FAILED: no duration gauge in the one-run text"; failed=1; }
if grep -q '^velarion_probe_duration_seconds' "$work/once.prom"; then
  echo "FAILED: the one-run text has a histogram"
  failed=1
fi

# ---- plain HTTP on the metrics server -----------------------------------------

url="http://127.0.0.1:$exporter_port/metrics"
code() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
expect "metrics --listen: HEAD" "$(code -I "$url")" 200
expect "metrics --listen: HEAD has no body" "$(curl -s -I "$url" | sed -n '/^\r$/,$p' | tail -n +2)" ""
expect "metrics --listen: a query string" "$(code "$url?x=1&y")" 200
for method in POST PUT DELETE OPTIONS; do
  expect "metrics --listen: $method /metrics" "$(code -X "$method" "$url")" 405
done
expect "metrics --listen: Allow of a 405" \
  "$(curl -s -D - -o /dev/null -X POST "$url" | tr -d '\r' | grep -i '^allow:')" "Allow: GET, HEAD"
expect "metrics --listen: no cross-origin headers" \
  "$(curl -s -D - -o /dev/null "$url" | grep -ci '^access-control-' || true)" 0
expect "the HUD keeps its cross-origin headers" \
  "$(curl -s -D - -o /dev/null "http://127.0.0.1:$hud_port/metrics" | grep -ci '^access-control-' || true)" 3

# :PORT (every address, both families) and localhost:PORT.
for form in all local; do
  port=$(free_port)
  if [ $form = all ]; then listen=":$port"; else listen="localhost:$port"; fi
  start "listen_$form" "$program" metrics --listen "$listen"
  await "metrics --listen $listen serves" 20 curl -sf "http://127.0.0.1:$port/metrics" ||
    fail_now "metrics --listen $listen did not serve"
  if [ $form = all ]; then
    expect "metrics --listen :PORT: its line" "$(cat "$work/listen_all.out")" \
      "Serving metrics on http://[::]:$port/metrics"
    expect "metrics --listen :PORT serves IPv6 too" "$(code "http://[::1]:$port/metrics")" 200
  else
    expect "metrics --listen localhost:PORT: its line" "$(cat "$work/listen_local.out")" \
      "Serving metrics on http://127.0.0.1:$port/metrics"
  fi
done
expect "content type of /metrics" \
  "$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$exporter_port/metrics")" \
  "text/plain; version=0.0.4; charset=utf-8"
# The metrics server has no page and no actions.
expect "metrics --listen: GET /" "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$exporter_port/")" 404
expect "metrics --listen: POST /api/kill" \
  "$(curl -s -o /dev/null -w '%{http_code}' -d "{\"port\":$listener_port}" "http://127.0.0.1:$exporter_port/api/kill")" 404
expect "metrics --listen: POST /metrics" \
  "$(curl -s -o /dev/null -w '%{http_code}' -d "{\"port\":$listener_port}" "http://127.0.0.1:$exporter_port/metrics")" 405
kill -0 "$listener_pid" 2>/dev/null || fail_now "the listener was ended by a request to the metrics server"

# ---- Prometheus scraping both, every second ----------------------------------

prometheus_port=$(free_port)
cat >"$work/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  scrape_timeout: 1s
scrape_configs:
  - job_name: velarion-listen
    static_configs:
      - targets: ['127.0.0.1:$exporter_port']
  - job_name: velarion-hud
    static_configs:
      - targets: ['127.0.0.1:$hud_port']
EOF
start prometheus prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address="127.0.0.1:$prometheus_port"
await "Prometheus is ready" 60 curl -sf "http://127.0.0.1:$prometheus_port/-/ready" ||
  fail_now "Prometheus did not start"

# query PROMQL: the values of the instant query's series, one "job value" per line, sorted.
query() {
  curl -sf -G --data-urlencode "query=$1" "http://127.0.0.1:$prometheus_port/api/v1/query" |
    python3 -c '
import json, sys
reply = json.load(sys.stdin)
assert reply["status"] == "success", reply
for series in sorted(reply["data"]["result"], key=lambda s: s["metric"]["job"]):
    print(series["metric"]["job"], series["value"][1])'
}
series="velarion_listening_socket_info{port=\"$listener_port\",address=\"127.0.0.1:$listener_port\"}"
both_one=$'velarion-hud 1\nvelarion-listen 1'
shows() { [ "$(query "$1")" = "$2" ]; }
await "Prometheus shows the listener from both targets" 60 shows "$series" "$both_one" || {
  echo "last answer:"
  query "$series" || true
  query up || true
}

kill "$listener_pid"
await "Prometheus shows no series for the ended listener" 60 shows "$series" "" || {
  echo "last answer:"
  query "$series" || true
}
# The targets stay up all along.
expect "both targets up" "$(query up)" $'velarion-hud 1\nvelarion-listen 1'

# ---- the node exporter's textfile collector ------------------------------------

"$program" metrics --output "$work/textfile/velarion.prom"
expect "metrics --output: nothing on standard output" "$(
  "$program" metrics --output "$work/textfile/velarion.prom"
)" ""
expect "metrics --output: the folder holds the file alone" "$(ls -A "$work/textfile")" "velarion.prom"
node_port=$(free_port)
start node prometheus-node-exporter --web.listen-address="127.0.0.1:$node_port" \
  --collector.disable-defaults --collector.textfile \
  --collector.textfile.directory="$work/textfile"
await "the node exporter answers" 30 curl -sf "http://127.0.0.1:$node_port/metrics" ||
  fail_now "the node exporter did not start"
# Four writers rewrite the file in a loop while the node exporter is read
# over and over: every read finds a whole file.
writers=()
for w in 1 2 3 4; do
  (for _ in $(seq 15); do "$program" metrics --output "$work/textfile/velarion.prom" || exit 1; done) &
  writers+=($!)
done
writing() {
  local pid
  for pid in "${writers[@]}"; do
    kill -0 "$pid" 2>/dev/null && return 0
  done
  return 1
}
reads=0 read_errors=0
while writing; do
  curl -sf "http://127.0.0.1:$node_port/metrics" >"$work/node.prom"
  reads=$((reads + 1))
  grep -q '^node_textfile_scrape_error 0$' "$work/node.prom" || read_errors=$((read_errors + 1))
done
for pid in "${writers[@]}"; do
  wait "$pid" || { echo "FAILED: a metrics --output writer failed"; failed=1; }
done
echo "node exporter: $reads reads while four writers wrote, $read_errors with an error"
expect "node exporter: no textfile error while the file is rewritten" "$read_errors" 0
expect "metrics --output: no temporary file left" "$(ls -A "$work/textfile")" "velarion.prom"
curl -sf "http://127.0.0.1:$node_port/metrics" >"$work/node.prom"
expect "node exporter: no textfile error" "$(grep '^node_textfile_scrape_error' "$work/node.prom")" \
  "node_textfile_scrape_error 0"
if ! grep -q '^velarion_build_info{version="[^"]*"} 1$' "$work/node.prom" ||
  ! grep -q '^velarion_listening_sockets [0-9]' "$work/node.prom" ||
  ! grep -q '^velarion_probe_last_duration_seconds{probe="ports"} ' "$work/node.prom"; then
  echo "FAILED: the node exporter does not pass on the file's series"
  grep velarion "$work/node.prom" | head -20
  failed=1
fi

exit $failed

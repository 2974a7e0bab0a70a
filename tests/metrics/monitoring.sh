#!/usr/bin/env bash
# The metrics as monitoring systems read them:
#   monitoring.sh PROGRAM WORK_DIR
# promtool accepts the text of `metrics`, of `metrics --listen` and of the
# HUD's /metrics; a Prometheus server scraping both every second shows a
# listener of this test as one series of value 1 per target, and none once
# the listener has ended; the node exporter's textfile collector reads the
# file that `metrics --output` wrote. Everything listens on 127.0.0.1, on
# ports the system picks, and everything started here is ended here.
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

# The listener of this test: a Python server that holds its port until it is ended.
start listener python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
print(s.getsockname()[1], flush=True)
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

"$program" metrics >"$work/once.prom"
curl -sf "http://127.0.0.1:$exporter_port/metrics" >"$work/listen.prom"
curl -sf "http://127.0.0.1:$hud_port/metrics" >"$work/hud.prom"
for form in once listen hud; do
  if ! promtool check metrics <"$work/$form.prom" >"$work/promtool-$form.txt" 2>&1; then
    echo "FAILED: promtool on the $form text"
    cat "$work/promtool-$form.txt"
    failed=1
  fi
  if ! grep -q "^velarion_listening_socket{port=\"$listener_port\",address=\"127.0.0.1:$listener_port\",process=\"[^\"]*\"} 1\$" "$work/$form.prom"; then
    echo "FAILED: the $form text has no series for the test's listener on $listener_port"
    failed=1
  fi
done
expect "content type of /metrics" \
  "$(curl -s -o /dev/null -w '%{content_type}' "http://127.0.0.1:$exporter_port/metrics")" \
  "text/plain; version=0.0.4; charset=utf-8"
# The metrics server has no page and no actions.
expect "metrics --listen: GET /" "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$exporter_port/")" 404
expect "metrics --listen: POST /api/kill" \
  "$(curl -s -o /dev/null -w '%{http_code}' -d "{\"port\":$listener_port}" "http://127.0.0.1:$exporter_port/api/kill")" 404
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
series="velarion_listening_socket{port=\"$listener_port\"}"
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
curl -sf "http://127.0.0.1:$node_port/metrics" >"$work/node.prom"
expect "node exporter: no textfile error" "$(grep '^node_textfile_scrape_error' "$work/node.prom")" \
  "node_textfile_scrape_error 0"
if ! grep -q '^velarion_build_info{version="[^"]*"} 1$' "$work/node.prom" ||
  ! grep -q '^velarion_listening_sockets [0-9]' "$work/node.prom" ||
  ! grep -q '^velarion_probe_duration_seconds_count{probe="ports"} 1$' "$work/node.prom"; then
  echo "FAILED: the node exporter does not pass on the file's series"
  grep velarion "$work/node.prom" | head -20
  failed=1
fi

exit $failed

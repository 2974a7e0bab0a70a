#!/usr/bin/env bash
# Starts podman's Docker-compatible API service on a Unix socket, with the
# runtime settings of the `docker` shim that engine-env.sh wrote, and waits
# until it answers GET /_ping.
#
#   engine-service.sh ENGINE_DIR SOCKET
#
# Prints the service's PID on standard output; the caller ends it.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 ENGINE_DIR SOCKET" >&2; exit 2; }
dir=$1
socket=$2
rm -f "$socket"
podman --cgroup-manager=cgroupfs --runtime "$dir/runc-norlimit" system service --time=0 \
  "unix://$socket" </dev/null >/dev/null 2>&1 &
pid=$!
for _ in $(seq 1 200); do
  if curl -sf --unix-socket "$socket" http://d/_ping >/dev/null 2>&1; then
    echo "$pid"
    exit 0
  fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill "$pid" 2>/dev/null || true
echo "engine-service: the API service did not answer on $socket" >&2
exit 1

#!/usr/bin/env bash
# Records the API replies that the parser tests and the Windows pipe test
# read, from podman's API service, exactly as they came (heads and chunk
# framing kept), each after a header of '#' lines that says where it came
# from. Run it under the suite's lock, after engine-env.sh:
#
#   flock -o /tmp/vc-suite.lock tests/containers/capture-replies.sh build/test/container-engine
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
dir=$(cd "$1" && pwd)
out=$here/../fixtures/containers/engine
socket=$dir/capture.sock
docker() { "$dir/docker" "$@"; }
image=localhost/vc-test:1
pid=$(bash "$here/engine-service.sh" "$dir" "$socket")
names=(vc-rec-talker vc-rec-tty vc-rec-busy)
cleanup() { docker rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true; kill "$pid" 2>/dev/null || true; }
trap cleanup EXIT
cleanup_containers() { docker rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true; }
cleanup_containers
docker run -d --name vc-rec-talker -p 127.0.0.1:18931:8080 "$image" /bin/sh -c \
  'echo out 1; echo err 1 >&2; echo out 2; echo err 2 >&2; trap "exit 0" TERM; while :; do sleep 0.1; done' >/dev/null
docker run -d -t --name vc-rec-tty "$image" /bin/sh -c \
  'echo tty 1; echo tty 2; trap "exit 0" TERM; while :; do sleep 0.1; done' >/dev/null
docker run -d --name vc-rec-busy "$image" /bin/sh -c 'while :; do :; done' >/dev/null
sleep 1.5
version=$(podman --version)
record() {  # record FILE PATH [METHOD]
  local file=$out/$1 path=$2 method=${3:-GET}
  {
    echo "# Recorded from $version's Docker-compatible API service"
    echo "# (podman system service), $method $path, by tests/containers/capture-replies.sh."
    echo "#"
    curl -s -i --raw -X "$method" --unix-socket "$socket" "http://d$path"
  } >"$file"
}
record ping.http /_ping
record containers.http /v1.41/containers/json
record logs_talker.http "/v1.41/containers/vc-rec-talker/logs?stdout=1&stderr=1&tail=50"
record logs_tty.http "/v1.41/containers/vc-rec-tty/logs?stdout=1&stderr=1&tail=50"
record inspect_talker.http /v1.41/containers/vc-rec-talker/json
record inspect_unknown.http /v1.41/containers/vc-rec-nosuch/json
record stats_busy.http "/v1.41/containers/vc-rec-busy/stats?stream=false"
record stats_idle.http "/v1.41/containers/vc-rec-talker/stats?stream=false"
echo "recorded into $out"

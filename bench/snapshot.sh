#!/usr/bin/env bash
# Times collect_snapshot (the dashboard's refresh: port scan, container listing,
# client version) against running the same tools by hand, with podman behind
# the `docker` shim and three containers of its own running.
#
#   bench/snapshot.sh [hyperfine options...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
ensure_packages "${build_packages[@]}" "${bench_packages[@]}"
build="$repo_root/build/bench"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF \
  -DVELARION_BUILD_BENCH=ON
engine="$build/container-engine"
bash "$repo_root/tests/containers/engine-env.sh" "$engine" >&2
export PATH="$engine:$PATH"

prefix="vc-bench-$$"
names=("$prefix-web" "$prefix-idle1" "$prefix-idle2")
trap 'docker rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true' EXIT
idle='trap "exit 0" TERM; while :; do sleep 1; done'
docker run -d --name "${names[0]}" --stop-timeout 1 -p 127.0.0.1::8080 localhost/vc-test:1 \
  /bin/httpd -f -p 8080 >/dev/null
docker run -d --name "${names[1]}" localhost/vc-test:1 /bin/sh -c "$idle" >/dev/null
docker run -d --name "${names[2]}" localhost/vc-test:1 /bin/sh -c "$idle" >/dev/null

bench="$build/bench/snapshot_bench"
template=$'{{.ID}}\t{{.Image}}\t{{.Names}}\t{{.Status}}\t{{.Ports}}'
by_hand="ss -ltnpH >/dev/null; docker ps --format '$template' >/dev/null; docker version >/dev/null"

echo "== steps inside collect_snapshot (mean of 20 runs)"
"$bench" 20
echo
echo "== threads"
"$bench" --threads 64
echo
echo "== hyperfine"
hyperfine --warmup 3 --min-runs 20 -N "$@" \
  -n collect_snapshot "$bench" \
  -n "ss + docker ps + docker version (sh)" "sh -c \"$by_hand\"" \
  -n "ss -ltnpH" "ss -ltnpH" \
  -n "docker ps" "docker ps --format '$template'" \
  -n "docker version" "docker version"

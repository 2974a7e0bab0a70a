#!/usr/bin/env bash
# Interleaved, output-checked figures for `find`, `ports` and `kill` against
# ss, lsof, fuser and kill-port, with CPU time beside wall time, in two PID
# scenes, and `kill` of a pre-fork server and of nginx (see holders.py).
# With BASELINE_COMMIT set, that commit's program is built too and measured
# in the same rounds ("before: …").
# Usage: bench/owner/holders.sh [rounds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
ensure_packages "${build_packages[@]}" "${bench_packages[@]}"
ensure_node

rounds=${1:-20}
release="$repo_root/build/release"
cmake -S "$repo_root" -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DVELARION_BUILD_TESTS=OFF >&2
cmake --build "$release" -j6 --target velarion-container >&2
program="$release/apps/velarion_container_studio/velarion-container"

baseline=()
if [ -n "${BASELINE_COMMIT:-}" ]; then
  build_baseline "$BASELINE_COMMIT"
  baseline=(--baseline "$baseline_program")
fi

node_dir="$repo_root/build/bench-node"
kill_port_cli="$node_dir/node_modules/kill-port/cli.js"
if [ ! -f "$kill_port_cli" ]; then
  npm install --prefix "$node_dir" --no-audit --no-fund kill-port@2 >&2
fi

python3 "$repo_root/bench/owner/holders.py" --program "$program" "${baseline[@]}" \
  --kill-port "$kill_port_cli" --rounds "$rounds"

#!/usr/bin/env bash
# `kill` and `find` under races, counted (see races.py): 100 forced PID
# reuses in a private PID namespace, and a server that comes and goes, as
# root. With BASELINE_COMMIT set, that commit's program is counted too.
# Usage: bench/owner/races.sh [reuse runs] [kills] [finds]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
ensure_packages "${build_packages[@]}" "${bench_packages[@]}"

release="$repo_root/build/release"
configure_and_build "$release" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF
programs=(--program "$release/apps/velarion_container_studio/velarion-container")
if [ -n "${BASELINE_COMMIT:-}" ]; then
  build_baseline "$BASELINE_COMMIT"
  programs+=(--program "$baseline_program")
fi
python3 "$repo_root/bench/owner/races.py" "${programs[@]}" --reuse-runs "${1:-100}" \
  --kills "${2:-50}" --finds "${3:-200}"

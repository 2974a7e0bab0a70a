#!/usr/bin/env bash
# The Web HUD's page under 1,000 slowloris connections: starts the release
# build's `ui -p 0` and runs slowloris.py against it for SECONDS (30), which
# prints how many connections it held and how long each page load took, and
# fails unless every page load was served within 2 s.
#
#   bench/soak/slowloris.sh [SECONDS] [CONNECTIONS]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${1:-30}
connections=${2:-1000}
ensure_packages "${build_packages[@]}"
build="$repo_root/build/release"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF
program="$build/apps/velarion_container_studio/velarion-container"
out="$build/bench/slowloris"
rm -rf "$out"
mkdir -p "$out"
"$program" ui -p 0 >"$out/hud.out" 2>"$out/hud.err" &
hud_pid=$!
trap 'kill "$hud_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
port=""
for _ in $(seq 200); do
  port=$(grep -o '127\.0\.0\.1:[0-9]*' "$out/hud.out" 2>/dev/null | head -1 | cut -d: -f2 || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "the HUD did not start:" >&2; cat "$out/hud.err" >&2; exit 1; }
echo "== $(nproc) logical processors; HUD on :$port (PID $hud_pid)"
python3 "$repo_root/bench/soak/slowloris.py" "$port" "$seconds" "$connections"

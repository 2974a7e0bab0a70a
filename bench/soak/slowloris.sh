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
build_bench slowloris
hud_pid=""
trap '[ -z "$hud_pid" ] || kill "$hud_pid" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
start_hud "$program" "$out"
echo "== $(nproc) logical processors; HUD on :$hud_port (PID $hud_pid)"
python3 "$repo_root/bench/soak/slowloris.py" "$hud_port" "$seconds" "$connections"

#!/usr/bin/env bash
# Benchmarks `velarion-container ports` against ss, netstat and lsof in four
# scenes (see scene.cpp), and prints a table of medians, ratios to ss and the
# program's peak memory. Usage: bench/ports/run.sh [runs per command]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
ensure_packages "${build_packages[@]}" "${bench_packages[@]}"

runs=${1:-40}
release="$repo_root/build/release"
configure_and_build "$release" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF
program="$release/apps/velarion_container_studio/velarion-container"
out="$release/bench/ports"
mkdir -p "$out"
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$out/ports-scene" "$repo_root/bench/ports/scene.cpp"

scene_pid=""
stop_scene() {
  if [ -n "$scene_pid" ]; then
    kill -TERM "$scene_pid" 2>/dev/null || true
    wait "$scene_pid" 2>/dev/null || true
    scene_pid=""
  fi
}
trap stop_scene EXIT
trap 'stop_scene; exit 130' INT TERM

for scene in s1 s2 s3 s5; do
  wait_for_time_wait
  coproc SCENE { exec "$out/ports-scene" "$scene"; }
  scene_pid=$SCENE_PID
  read -r ready <&"${SCENE[0]}"
  [ "$ready" = ready ] || { echo "scene $scene did not come up" >&2; exit 1; }
  echo "== $scene: $(ls /proc | grep -c '^[0-9]') processes," \
    "$(ss -Htan | wc -l) TCP sockets" >&2

  hyperfine -N --output=null --warmup 5 --runs "$runs" --style basic \
    --export-json "$out/$scene.json" \
    -n velarion-container "$program ports" \
    -n 'ss -Hltnp' 'ss -Hltnp' \
    -n 'netstat -ltnp' 'netstat -ltnp' \
    -n 'lsof -nP -iTCP -sTCP:LISTEN' 'lsof -nP -iTCP -sTCP:LISTEN' >&2

  # The program's fixed cost: process start and exit, no scan. (With no
  # subcommand it would start the Web HUD's worker threads.)
  hyperfine -N --output=null --warmup 5 --runs "$runs" --style basic \
    --export-json "$out/$scene-startup.json" \
    -n 'velarion-container --version (start-up only)' "$program --version" >&2

  peak=0
  for _ in 1 2 3 4 5; do
    kb=$( { /usr/bin/time -f %M "$program" ports >/dev/null; } 2>&1 )
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$peak" >"$out/$scene.rss"
  stop_scene
done

python3 - "$out" <<'PY'
import json, sys, os
out = sys.argv[1]
scenes = ["s1", "s2", "s3", "s5"]
def results(name):
    return json.load(open(os.path.join(out, name + ".json")))["results"]
data = {s: {r["command"]: r for r in results(s) + results(s + "-startup")} for s in scenes}
tools = list(data["s1"].keys())
print("median ms (ratio to ss -Hltnp)")
print("| command | " + " | ".join(scenes) + " |")
print("|---|" + "---|" * len(scenes))
for tool in tools:
    cells = []
    for s in scenes:
        median = data[s][tool]["median"] * 1000
        ss = data[s]["ss -Hltnp"]["median"] * 1000
        cells.append(f"{median:.1f} ({median / ss:.2f})")
    print(f"| `{tool}` | " + " | ".join(cells) + " |")
rss = [int(open(os.path.join(out, s + ".rss")).read()) for s in scenes]
print("| velarion-container peak RSS (MB) | " + " | ".join(f"{k / 1024:.1f}" for k in rss) + " |")
print(f"machine: {os.cpu_count()} logical processors")
PY

#!/usr/bin/env bash
# Benchmarks `velarion-container ports` against ss, netstat and lsof in four
# scenes (see scene.cpp), and prints a table of medians, ratios to ss and the
# program's peak memory. Usage: bench/ports/run.sh [runs per command]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

runs=${1:-40}
build_bench ports
trap stop_scene EXIT
trap 'stop_scene; exit 130' INT TERM

for scene in s1 s2 s3 s5; do
  start_scene "$scene"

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
    kb=$(rss_kb "$program" ports)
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

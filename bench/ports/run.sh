#!/usr/bin/env bash
# Benchmarks `velarion-container ports` against `ss -Hltnp` in five scenes:
# one listener in a PID namespace of a few processes, and s1, s2, s3, s5 of
# scene.cpp. Interleaved rounds, each run's output checked against ss, wall
# and CPU time (interleaved.py), everything pinned to the benchmark's cores
# (PORTS_BENCH_CPUS, 8-14 by default), which the output names. With
# PORTS_BENCH_HYPERFINE=1 it then also times ss, netstat and lsof with
# hyperfine as before (medians, ratios to ss, peak memory and threads).
# Usage: bench/ports/run.sh [rounds (20)] [hyperfine rounds (1)]
set -euo pipefail
cpus=${PORTS_BENCH_CPUS:-8-14}
[ -n "${PORTS_BENCH_PINNED:-}" ] || exec env PORTS_BENCH_PINNED=1 taskset -c "$cpus" "$0" "$@"
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

interleaved_rounds=${1:-20}
runs=40
rounds=${2:-1}
build_bench ports
trap stop_scene EXIT
trap 'stop_scene; exit 130' INT TERM

echo "== $(nproc) logical processors: the benchmark pinned to cores $cpus;" \
  "$interleaved_rounds interleaved rounds per scene"
python3 "$repo_root/bench/ports/interleaved.py" --program "$program" --scene-bin "$scene_bin" \
  --rounds "$interleaved_rounds"
[ "${PORTS_BENCH_HYPERFINE:-0}" = 1 ] || exit 0

for round in $(seq "$rounds"); do
  for scene in s1 s2 s3 s5; do
    start_scene "$scene"
    name="r$round-$scene"

    hyperfine -N --output=null --warmup 5 --runs "$runs" --style basic \
      --export-json "$out/$name.json" \
      -n velarion-container "$program ports" \
      -n 'ss -Hltnp' 'ss -Hltnp' \
      -n 'netstat -ltnp' 'netstat -ltnp' \
      -n 'lsof -nP -iTCP -sTCP:LISTEN' 'lsof -nP -iTCP -sTCP:LISTEN' >&2

    # The program's fixed cost: process start and exit, no scan. (With no
    # subcommand it would start the Web HUD's worker threads.)
    hyperfine -N --output=null --warmup 5 --runs "$runs" --style basic \
      --export-json "$out/$name-startup.json" \
      -n 'velarion-container --version (start-up only)' "$program --version" >&2

    highest_of_5 rss_kb "$program" ports >"$out/$name.rss"
    # Threads: the main one and every one it starts (the pool's never end
    # before the program does), highest of 5 runs.
    highest_of_5 threads_started "$program" ports >"$out/$name.threads"
    stop_scene
  done
done

python3 - "$out" "$rounds" <<'PY'
import json, sys, os
out, rounds = sys.argv[1], int(sys.argv[2])
scenes = ["s1", "s2", "s3", "s5"]
def results(name):
    return json.load(open(os.path.join(out, name + ".json")))["results"]
def round_data(r):
    return {s: {x["command"]: x for x in results(f"r{r}-{s}") + results(f"r{r}-{s}-startup")}
            for s in scenes}
def ratio(data, s, tool="velarion-container"):
    return data[s][tool]["median"] / data[s]["ss -Hltnp"]["median"]
data = round_data(1)
tools = list(data["s1"].keys())
print("median ms (ratio to ss -Hltnp), round 1")
print("| command | " + " | ".join(scenes) + " |")
print("|---|" + "---|" * len(scenes))
for tool in tools:
    cells = []
    for s in scenes:
        median = data[s][tool]["median"] * 1000
        cells.append(f"{median:.1f} ({ratio(data, s, tool):.2f})")
    print(f"| `{tool}` | " + " | ".join(cells) + " |")
def per_scene(suffix, r=1):
    return [int(open(os.path.join(out, f"r{r}-{s}.{suffix}")).read()) for s in scenes]
print("| velarion-container peak RSS (MB) | " +
      " | ".join(f"{k / 1024:.1f}" for k in per_scene("rss")) + " |")
print("| velarion-container threads | " + " | ".join(str(n) for n in per_scene("threads")) + " |")
if rounds > 1:
    all_rounds = [round_data(r) for r in range(1, rounds + 1)]
    cells = []
    for s in scenes:
        values = [ratio(d, s) for d in all_rounds]
        cells.append(f"{min(values):.2f}–{max(values):.2f}")
    print(f"| `velarion-container` / `ss -Hltnp`, min–max of {rounds} rounds | " +
          " | ".join(cells) + " |")
    rss = [max(per_scene("rss", r)[i] for r in range(1, rounds + 1)) for i in range(len(scenes))]
    print("| velarion-container peak RSS (MB), highest of all rounds | " +
          " | ".join(f"{k / 1024:.1f}" for k in rss) + " |")
print(f"machine: {os.cpu_count()} logical processors")
PY

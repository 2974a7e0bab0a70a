#!/usr/bin/env bash
# Benchmarks `velarion-container find PORT` against ss, lsof and fuser, and
# `velarion-container kill PORT` against `fuser -k` and kill-port (npm), in the
# scenes of the ports benchmark (../ports/scene.cpp). The port is held by a
# victim (victim.cpp) that is started last, so it has the newest PID; each
# timed kill ends a fresh victim started by hyperfine's --prepare. Prints
# medians, ratios and the peak memory of `kill`.
# Usage: bench/owner/run.sh [runs per command]; OWNER_BENCH_PORT picks the port.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
ensure_node

runs=${1:-40}
port=${OWNER_BENCH_PORT:-28417}
build_bench owner
g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$out/owner-victim" "$repo_root/bench/owner/victim.cpp"

# kill-port from npm, installed once into the build tree and run by node
# directly (no download while measuring).
node_dir="$repo_root/build/bench-node"
kill_port_cli="$node_dir/node_modules/kill-port/cli.js"
if [ ! -f "$kill_port_cli" ]; then
  npm install --prefix "$node_dir" --no-audit --no-fund kill-port@2 >&2
fi

if [ -n "$(ss -Hltn "sport = :$port")" ]; then
  echo "port $port is taken; pick another with OWNER_BENCH_PORT" >&2
  exit 1
fi

# Every victim's PID lands in this file. Victims also end by themselves when
# this script does (they watch its PID).
victim_bin="$out/owner-victim"
victim_pids="$out/victims.pids"
: >"$victim_pids"
start_victim=("$victim_bin" "$port" "$$" "$victim_pids")

# Kills the victims still alive, by PID, checking first that the PID is still a victim.
stop_victims() {
  local pid image
  image=$(readlink -f "$victim_bin")
  while read -r pid; do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$image" ]; then
      kill -KILL "$pid" 2>/dev/null || true
    fi
  done <"$victim_pids"
}
cleanup() {
  stop_victims
  stop_scene
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

# True once PID has exited (gone, or a zombie not yet reaped) and the port is free.
victim_dead() {
  local pid=$1 state
  for _ in $(seq 200); do
    state=$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f1 || true)
    if [ -z "$state" ] || [ "$state" = Z ]; then
      [ -z "$(ss -Hltn "sport = :$port")" ] && return 0
    fi
    sleep 0.01
  done
  return 1
}

# Sanity pass, outside the timing: each kill tool really ends a victim.
check_kill() {
  local name=$1 pid
  shift
  "${start_victim[@]}"
  pid=$(tail -n 1 "$victim_pids")
  "$@" >/dev/null 2>&1 || true
  if ! victim_dead "$pid"; then
    echo "$name left the victim (PID $pid) alive" >&2
    exit 1
  fi
}

# Sanity pass: each find tool names the victim's PID.
check_find() {
  local name=$1 pid said
  shift
  pid=$(tail -n 1 "$victim_pids")
  said=$("$@" 2>&1 || true)
  if ! grep -qw "$pid" <<<"$said"; then
    echo "$name did not name the victim (PID $pid)" >&2
    exit 1
  fi
}

# PIDs wrap at pid_max, and a victim that got a PID below the scene's is found
# before the scene is walked. When fewer than 8000 PIDs are left before the
# wrap (about two scenes' worth), the kernel's PID counter is moved back to its
# start (as a wrap would) before the scene comes up; that takes root. Victims
# that still got a PID below the scene's are counted and reported.
avoid_pid_wrap() {
  local max last
  max=$(cat /proc/sys/kernel/pid_max)
  last=$(cat /proc/sys/kernel/ns_last_pid)
  if [ $((max - last)) -lt 8000 ]; then
    { echo 300 >/proc/sys/kernel/ns_last_pid; } 2>/dev/null ||
      echo "PIDs may wrap during this scene (cannot move the PID counter)" >&2
  fi
}

kill_port=(node "$kill_port_cli")
for scene in s1 s2 s3 s5; do
  avoid_pid_wrap
  start_scene "$scene"
  top_scene_pid=$(ps -o pid= --ppid "$scene_pid" | sort -n | tail -n 1)
  first_victim_line=$(($(wc -l <"$victim_pids") + 1))

  # find: one victim for all runs.
  "${start_victim[@]}"
  check_find velarion-container "$program" find "$port"
  check_find ss ss -Hltnp "sport = :$port"
  check_find lsof lsof -nP "-iTCP:$port" -sTCP:LISTEN
  check_find fuser fuser -n tcp "$port"
  hyperfine -N --output=null --warmup 5 --runs "$runs" --style basic \
    --export-json "$out/$scene-find.json" \
    -n 'velarion-container find' "$program find $port" \
    -n 'ss -Hltnp sport' "ss -Hltnp 'sport = :$port'" \
    -n 'lsof -iTCP:PORT -sTCP:LISTEN' "lsof -nP -iTCP:$port -sTCP:LISTEN" \
    -n 'fuser -n tcp' "fuser -n tcp $port" >&2
  find_victim=$(tail -n 1 "$victim_pids")
  kill -KILL "$find_victim"
  victim_dead "$find_victim" || { echo "the find victim did not die" >&2; exit 1; }

  # kill: a fresh victim before every run, warm-up runs included.
  check_kill velarion-container "$program" kill "$port"
  check_kill 'fuser -k' fuser -k -n tcp "$port"
  check_kill kill-port "${kill_port[@]}" "$port"
  hyperfine -N --output=null --warmup 3 --runs "$runs" --style basic \
    --prepare "${start_victim[*]}" \
    --export-json "$out/$scene-kill.json" \
    -n 'velarion-container kill' "$program kill $port" \
    -n 'fuser -k -n tcp' "fuser -k -n tcp $port" \
    -n 'kill-port' "${kill_port[*]} $port" >&2
  last=$(tail -n 1 "$victim_pids")
  victim_dead "$last" || { echo "the last timed kill left a victim" >&2; exit 1; }

  peak=0
  for _ in 1 2 3 4 5; do
    "${start_victim[@]}"
    kb=$(rss_kb "$program" kill "$port")
    [ "$kb" -gt "$peak" ] && peak=$kb
    victim_dead "$(tail -n 1 "$victim_pids")" || { echo "kill left a victim" >&2; exit 1; }
  done
  echo "$peak" >"$out/$scene.rss"
  low=0 all=0
  while read -r pid; do
    all=$((all + 1))
    [ "$pid" -lt "$top_scene_pid" ] && low=$((low + 1))
  done < <(tail -n "+$first_victim_line" "$victim_pids")
  echo "$low $all" >"$out/$scene.low"
  stop_scene
done

python3 - "$out" <<'PY'
import json, sys, os
out = sys.argv[1]
scenes = ["s1", "s2", "s3", "s5"]
def medians(scene, kind):
    results = json.load(open(os.path.join(out, f"{scene}-{kind}.json")))["results"]
    return {r["command"]: r["median"] * 1000 for r in results}
for kind, reference in (("find", "ss -Hltnp sport"), ("kill", "fuser -k -n tcp")):
    data = {s: medians(s, kind) for s in scenes}
    print(f"{kind}: median ms (ratio to {reference})")
    print("| command | " + " | ".join(scenes) + " |")
    print("|---|" + "---|" * len(scenes))
    for tool in data["s1"]:
        cells = [f"{data[s][tool]:.1f} ({data[s][tool] / data[s][reference]:.2f})" for s in scenes]
        print(f"| `{tool}` | " + " | ".join(cells) + " |")
    if kind == "kill":
        rss = [int(open(os.path.join(out, s + ".rss")).read()) for s in scenes]
        print("| velarion-container kill peak RSS (MB) | " +
              " | ".join(f"{k / 1024:.1f}" for k in rss) + " |")
        for s in scenes:
            low, everyone = open(os.path.join(out, s + ".low")).read().split()
            if low != "0":
                print(f"warning: in {s}, {low} of {everyone} victims got a PID below the scene's "
                      "(PIDs wrapped): they were found early")
    print()
print(f"machine: {os.cpu_count()} logical processors")
PY

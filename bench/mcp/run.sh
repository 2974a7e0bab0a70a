#!/usr/bin/env bash
# Benchmarks `velarion-container mcp`, at protocol versions 2024-11-05,
# 2025-06-18, 2025-11-25 and 2026-07-28 (whose requests name their version
# instead of a handshake), against the reference MCP servers from npm (server-filesystem,
# server-everything), all through the same driver (driver.cpp) over a pipe:
# sequential tools/list round trips per second and each server's peak
# memory; then list_ports calls against the probe alone (timed in the
# driver, between the calls) and against the CLI's `ports`. `cat`, which
# echoes each request line back (the driver takes it for the reply), is the
# pipe's own floor: no server can answer faster through the same driver.
#
#   bench/mcp/run.sh [tools/list requests] [list_ports calls]   (default 10000 1000)
#
# Every measurement is taken three times; the tables show the median run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"

requests=${1:-10000}
calls=${2:-1000}
ensure_packages "${build_packages[@]}" "${bench_packages[@]}"
ensure_node
build="$repo_root/build/bench"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF \
  -DVELARION_BUILD_BENCH=ON
program="$build/apps/velarion_container_studio/velarion-container"
driver="$build/bench/mcp/mcp_driver"
out="$build/bench/mcp"

# The reference servers, at the versions the lock file pins, installed once
# into the build tree and run by node directly (nothing is fetched while
# measuring).
peers="$build/mcp-peers"
if [ ! -d "$peers/node_modules/@modelcontextprotocol" ] ||
  ! cmp -s "$repo_root/bench/mcp/package-lock.json" "$peers/package-lock.json"; then
  mkdir -p "$peers"
  cp "$repo_root/bench/mcp/package.json" "$repo_root/bench/mcp/package-lock.json" "$peers/"
  (cd "$peers" && npm ci --no-audit --no-fund) >&2
fi
modules="$peers/node_modules/@modelcontextprotocol"
allowed=$(mktemp -d)
trap 'rm -rf "$allowed"' EXIT

results="$out/results.jsonl"
: >"$results"
# run NAME [--blocking | --probe] [--protocol V] REQUESTS TOOL -- COMMAND...: $repeats runs
# of the driver.
repeats=3
run() {
  local name=$1 option=() i
  shift
  while [[ $1 == --?* ]]; do
    case $1 in
      --protocol) option+=("$1" "$2"); shift 2 ;;
      *) option+=("$1"); shift ;;
    esac
  done
  for i in $(seq "$repeats"); do
    "$driver" "${option[@]}" "$name" "$@" | tee -a "$results" >&2
  done
}

echo "== tools/list, $requests sequential round trips per run, $repeats runs each" >&2
run velarion-container --blocking "$requests" - -- "$program" mcp
run "velarion-container 2025-06-18" --blocking --protocol 2025-06-18 "$requests" - -- "$program" mcp
run "velarion-container 2025-11-25" --blocking --protocol 2025-11-25 "$requests" - -- "$program" mcp
run "velarion-container 2026-07-28" --blocking --protocol 2026-07-28 "$requests" - -- "$program" mcp
run server-filesystem --blocking "$requests" - -- \
  node "$modules/server-filesystem/dist/index.js" "$allowed"
run server-everything --blocking "$requests" - -- \
  node "$modules/server-everything/dist/index.js" stdio
run cat --blocking "$requests" - -- cat
run "velarion-container, polling driver" "$requests" - -- "$program" mcp
run "velarion-container 2025-06-18, polling driver" --protocol 2025-06-18 "$requests" - -- \
  "$program" mcp
run "velarion-container 2025-11-25, polling driver" --protocol 2025-11-25 "$requests" - -- \
  "$program" mcp
run "velarion-container 2026-07-28, polling driver" --protocol 2026-07-28 "$requests" - -- \
  "$program" mcp
run "cat, polling driver" "$requests" - -- cat

echo "== list_ports, $calls calls; the probe alone; the CLI's ports" >&2
run list_ports --probe "$calls" list_ports -- "$program" mcp
run "list_ports 2025-06-18" --probe --protocol 2025-06-18 "$calls" list_ports -- "$program" mcp
run "list_ports 2026-07-28" --probe --protocol 2026-07-28 "$calls" list_ports -- "$program" mcp
hyperfine -N --output=null --warmup 10 --runs 200 --style basic \
  --export-json "$out/ports.json" -n ports "$program ports" >&2

python3 - "$results" "$out/ports.json" <<'PY'
import json, os, statistics, sys
runs = {}
for row in map(json.loads, open(sys.argv[1])):
    runs.setdefault(row["name"], []).append(row)
# Of each server's runs, the one with the median rate.
rows = {name: sorted(rs, key=lambda r: r["per_second"])[len(rs) // 2] for name, rs in runs.items()}
ports = json.load(open(sys.argv[2]))["results"][0]
ours = rows["velarion-container"]
print(f"tools/list round trips through a pipe, same driver and run (median of {len(runs['cat'])} runs)")
print("| server | round trips/s (all runs) | mean ms | reply bytes | peak RSS MB "
      "| ours (2024-11-05): times the rate, memory / | rate / cat's | server CPU µs/request |")
print("|---|---|---|---|---|---|---|---|")
for name in ["velarion-container", "velarion-container 2025-06-18",
             "velarion-container 2025-11-25", "velarion-container 2026-07-28", "server-filesystem",
             "server-everything", "cat", "velarion-container, polling driver",
             "velarion-container 2025-06-18, polling driver",
             "velarion-container 2025-11-25, polling driver",
             "velarion-container 2026-07-28, polling driver", "cat, polling driver"]:
    r = rows[name]
    floor = rows["cat, polling driver" if "polling" in name else "cat"]
    every = ", ".join(f"{x['per_second']:,.0f}" for x in runs[name])
    print(f"| {name} | {r['per_second']:,.0f} ({every}) | {r['mean_ms']:.4f} | {r['reply_bytes']} "
          f"| {r['peak_rss_kb'] / 1024:.1f} | {ours['per_second'] / r['per_second']:.1f}, "
          f"{r['peak_rss_kb'] / ours['peak_rss_kb']:.1f} | {r['per_second'] / floor['per_second']:.2f} "
          f"| {r['server_cpu_us']:.1f} |")
print()
print(f"list_ports: per run {rows['list_ports']['requests']} calls in blocks of 10, "
      "alternating with 10 in-process probe runs")
print("| version, run | call mean | call median | probe mean | probe median | call - probe, median |")
print("|---|---|---|---|---|---|")
for name in ["list_ports", "list_ports 2025-06-18", "list_ports 2026-07-28"]:
    version = name.split(" ")[1] if " " in name else "2024-11-05"
    for i, r in enumerate(runs[name], 1):
        print(f"| {version}, {i} | {r['mean_ms']:.3f} | {r['median_ms']:.3f} "
              f"| {r['probe_mean_ms']:.3f} | {r['probe_median_ms']:.3f} "
              f"| {r['median_ms'] - r['probe_median_ms']:.3f} |")
print(f"CLI `ports` (process start, scan, report), hyperfine: mean {ports['mean'] * 1000:.3f} ms, "
      f"median {ports['median'] * 1000:.3f} ms")
print(f"machine: {os.cpu_count()} logical processors, load average {os.getloadavg()[0]:.1f}")
PY

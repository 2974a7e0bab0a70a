#!/usr/bin/env bash
# Benchmarks `velarion-container mcp` against the reference MCP servers from
# npm (server-filesystem, server-everything), all through the same driver
# (driver.cpp) over a pipe: sequential tools/list round trips per second and
# each server's peak memory; then list_ports calls against the probe alone
# (in-process) and against the CLI's `ports`. `cat`, which echoes each request
# line back (the driver takes it for the reply), is the pipe's own round trip.
#
#   bench/mcp/run.sh [tools/list requests] [list_ports calls]   (default 10000 1000)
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
probe="$build/bench/mcp/mcp_probe"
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
run() { "$driver" "$@" | tee -a "$results" >&2; }

echo "== tools/list, $requests sequential round trips each" >&2
run velarion-container "$requests" - -- "$program" mcp
run server-filesystem "$requests" - -- node "$modules/server-filesystem/dist/index.js" "$allowed"
run server-everything "$requests" - -- node "$modules/server-everything/dist/index.js" stdio
run --blocking "velarion-container (driver asleep in read)" "$requests" - -- "$program" mcp
run --blocking "cat (driver asleep in read)" "$requests" - -- cat
run cat "$requests" - -- cat

echo "== list_ports, $calls calls; the probe alone; the CLI's ports" >&2
run list_ports "$calls" list_ports -- "$program" mcp
"$probe" "$calls" | sed 's/^{/{"name":"probe",/' | tee -a "$results" >&2
hyperfine -N --output=null --warmup 10 --runs 200 --style basic \
  --export-json "$out/ports.json" -n ports "$program ports" >&2

python3 - "$results" "$out/ports.json" <<'PY'
import json, os, sys
rows = {r["name"]: r for r in map(json.loads, open(sys.argv[1]))}
ports = json.load(open(sys.argv[2]))["results"][0]
ours = rows["velarion-container"]
print("tools/list round trips through a pipe (same driver, same run)")
print("| server | round trips/s | mean ms | reply bytes | peak RSS MB | ours: speed x, memory / |")
print("|---|---|---|---|---|---|")
for name in ["velarion-container", "server-filesystem", "server-everything", "cat",
             "velarion-container (driver asleep in read)", "cat (driver asleep in read)"]:
    r = rows[name]
    speed = ours["per_second"] / r["per_second"]
    memory = r["peak_rss_kb"] / ours["peak_rss_kb"]
    print(f"| {name} | {r['per_second']:,.0f} | {r['mean_ms']:.4f} | {r['reply_bytes']} "
          f"| {r['peak_rss_kb'] / 1024:.1f} | {speed:.1f} x, {memory:.1f} |")
call, probe = rows["list_ports"], rows["probe"]
print()
print("list_ports")
print("| what | mean ms |")
print("|---|---|")
print(f"| list_ports tool call through the pipe | {call['mean_ms']:.4f} |")
print(f"| scan_listening_ports alone, in-process | {probe['mean_ms']:.4f} |")
print(f"| tool call minus probe | {call['mean_ms'] - probe['mean_ms']:.4f} |")
print(f"| CLI `ports` (process start, scan, report), hyperfine median | {ports['median'] * 1000:.4f} |")
print(f"machine: {os.cpu_count()} logical processors")
PY

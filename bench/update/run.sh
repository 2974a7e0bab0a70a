#!/usr/bin/env bash
# Benchmarks the updater's verification of a 150 MB release (the digest after
# the download, the digest again before the swap, the signature) against
# `sha256sum` of the same file, and the peak memory of whole installations of
# that release from a local server, with and without Content-Length.
# Usage: bench/update/run.sh [runs]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

runs=${1:-20}
ensure_packages "${build_packages[@]}" "${bench_packages[@]}" openssl
# Its own build: it trusts the tests' key, which signs the release below.
build="$repo_root/build/bench-update"
configure_and_build "$build" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF \
  -DVELARION_BUILD_BENCH=ON -DVELARION_UPDATE_PUBLIC_KEY_HEX="$update_test_key"
bench_bin="$build/bench/update/update_bench"
driver="$build/bench/update/update_bench_driver"
key="$repo_root/tests/fixtures/update/test-release-key.pem"
out="$build/bench/update/results"
work="$build/bench/update/work"
rm -rf "$out" "$work"
mkdir -p "$out" "$work/srv" "$work/app"

server=""
cleanup() {
  [ -n "$server" ] && kill "$server" 2>/dev/null && wait "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

size=157286400
# Random bytes ending in the version marker of 1.0.1, which a release must carry.
marker=$(printf '\0VELARION-VERSION:1.0.1\0' | wc -c)
{ head -c $((size - marker)) /dev/urandom; printf '\0VELARION-VERSION:1.0.1\0'; } >"$work/srv/release"
python3 "$repo_root/tests/update/release_server.py" "$work/srv" >"$work/port" &
server=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
base="http://127.0.0.1:$(head -1 "$work/port")"
"$repo_root/scripts/sign-release" "$key" "$work/srv/release" 1.0.1 "$base/files/release" \
  >"$work/notice-files.json"
"$repo_root/scripts/sign-release" "$key" "$work/srv/release" 1.0.1 "$base/chunked/release" \
  >"$work/notice-chunked.json"

# sha256sum with the file in the page cache, then the updater's own checks in
# one process, on the file held in memory as a download is.
hyperfine -N --output=null --warmup 3 --runs "$runs" --style basic \
  --export-json "$out/sha256sum.json" -n sha256sum "sha256sum $work/srv/release" >&2
"$bench_bin" "$work/srv/release" "$work/notice-files.json" "$runs" >"$out/verify.txt"

# Whole installations: download, both digests, signature, staging write and
# swap, in a copy of the driver that replaces itself.
for route in files chunked; do
  peak=0
  for _ in 1 2 3; do
    rm -rf "$work/app" && mkdir "$work/app" && cp "$driver" "$work/app/velarion-container"
    kb=$({ /usr/bin/time -f %M "$work/app/velarion-container" <"$work/notice-$route.json" \
      >"$work/install.out"; } 2>&1 | tail -1)
    grep -q "Atomic binary swap successful" "$work/install.out" ||
      { echo "installation over /$route failed" >&2; cat "$work/install.out" >&2; exit 1; }
    [ "$kb" -gt "$peak" ] && peak=$kb
  done
  echo "$peak" >"$out/install-$route.rss"
  hyperfine --output=null --warmup 1 --runs 5 --style basic --export-json "$out/install-$route.json" \
    --prepare "rm -rf $work/app && mkdir $work/app && cp $driver $work/app/velarion-container" \
    -n "install ($route)" "$work/app/velarion-container < $work/notice-$route.json" >&2
done

python3 - "$out" "$size" <<'PY'
import json, os, statistics, sys
out, size = sys.argv[1], int(sys.argv[2])
mb = size / 1048576
sha = json.load(open(os.path.join(out, "sha256sum.json")))["results"][0]["median"] * 1000
runs = [list(map(float, line.split())) for line in open(os.path.join(out, "verify.txt"))]
digest = statistics.median(r[0] for r in runs)
swap_digest = statistics.median(r[1] for r in runs)
signature = statistics.median(r[2] for r in runs)
total = statistics.median(sum(r) for r in runs)
print(f"release: {mb:.0f} MiB of random bytes; medians in ms, ratio to sha256sum in brackets")
print("| step | ms | ratio |")
print("|---|---|---|")
print(f"| `sha256sum FILE` (whole process, file cached) | {sha:.1f} | 1.00 |")
print(f"| digest after the download | {digest:.1f} | {digest / sha:.2f} |")
print(f"| digest before the swap | {swap_digest:.1f} | {swap_digest / sha:.2f} |")
print(f"| signature check | {signature:.3f} | |")
print(f"| whole verification (both digests and the signature) | {total:.1f} | {total / sha:.2f} |")
for route in ("files", "chunked"):
    kb = int(open(os.path.join(out, f"install-{route}.rss")).read())
    t = json.load(open(os.path.join(out, f"install-{route}.json")))["results"][0]["median"]
    over = kb * 1024 - size
    print(f"| whole installation over /{route}/: {t * 1000:.0f} ms, peak RSS {kb / 1024:.1f} MiB "
          f"(release + {over / 1048576:.1f} MiB) | | |")
print(f"machine: {os.cpu_count()} logical processors")
PY

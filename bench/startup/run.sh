#!/usr/bin/env bash
# What the program's start costs: `velarion-container --version` (start and
# exit, no work) and `ports` in scene s1 (10 listeners in 5 processes), with
# hyperfine, beside C programs that show what linking libraries costs a start.
# Revisions named after the runs are built from `git archive` into
# build/release-REV and measured in the same run, for a before and after.
# Usage: bench/startup/run.sh [runs per round] [rounds] [REV...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"

runs=${1:-100}
rounds=${2:-6}
shift 2 || shift $# || true
build_bench startup
trap stop_scene EXIT
trap 'stop_scene; exit 130' INT TERM

# The C programs: an empty main, and one each linked with libgcrypt
# (dynamically and statically) and with libcurl and libgcrypt; the calls
# under a condition that never holds keep the libraries linked.
cat >"$out/main.c" <<'EOF'
#include <curl/curl.h>
#include <gcrypt.h>
int main(int argc, char** argv) {
  (void)argv;
#ifdef WITH_GCRYPT
  if (argc > 99) gcry_check_version(0);
#endif
#ifdef WITH_CURL
  if (argc > 99) curl_easy_init();
#endif
  return argc > 99;
}
EOF
cc -O2 "$out/main.c" -o "$out/c-main"
cc -O2 -DWITH_GCRYPT "$out/main.c" -o "$out/c-main-gcrypt" -lgcrypt
cc -O2 -DWITH_GCRYPT "$out/main.c" -o "$out/c-main-gcrypt-static" \
  -Wl,-Bstatic -lgcrypt -lgpg-error -Wl,-Bdynamic
cc -O2 -DWITH_GCRYPT -DWITH_CURL "$out/main.c" -o "$out/c-main-curl-gcrypt" -lcurl -lgcrypt

# The program as it is now, then each revision asked for.
names=(velarion-container)
programs=("$program")
for rev in "$@"; do
  dir="$repo_root/build/release-$rev"
  if [ ! -x "$dir/apps/velarion_container_studio/velarion-container" ]; then
    rm -rf "$dir/src"
    mkdir -p "$dir/src"
    git -C "$repo_root" archive "$rev" | tar -x -C "$dir/src"
    cmake -S "$dir/src" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVELARION_BUILD_TESTS=OFF >&2
    cmake --build "$dir" >&2
  fi
  names+=("velarion-container@$rev")
  programs+=("$dir/apps/velarion_container_studio/velarion-container")
done

# Each round times every command with hyperfine, in the opposite order to the
# round before, so that the machine's drift during a round (other builds
# share it) weighs on all commands alike; the table gives the median of the
# rounds' medians.
commands=()
for i in "${!programs[@]}"; do
  commands+=("${names[$i]} --version" "${programs[$i]} --version")
done
for c in c-main c-main-gcrypt c-main-gcrypt-static c-main-curl-gcrypt; do
  commands+=("$c" "$out/$c")
done
for i in "${!programs[@]}"; do
  commands+=("${names[$i]} ports" "${programs[$i]} ports")
done
start_scene s1
rm -f "$out"/round-*.json
for round in $(seq "$rounds"); do
  args=()
  for ((k = 0; k < ${#commands[@]}; k += 2)); do
    if ((round % 2 == 1)); then
      args+=(-n "${commands[$k]}" "${commands[$k + 1]}")
    else
      args=(-n "${commands[$k]}" "${commands[$k + 1]}" "${args[@]}")
    fi
  done
  hyperfine -N --output=null --warmup 10 --runs "$runs" --style basic \
    --export-json "$out/round-$round.json" "${args[@]}" >&2
done
stop_scene

# Differences of a tenth of a millisecond drown in the drift between
# hyperfine's blocks; starts of the programs taken in turn, one each, see them.
python3 - "$runs" "$rounds" "${programs[@]}" >"$out/interleaved.txt" <<'PY'
import os, statistics, sys, time
count = int(sys.argv[1]) * int(sys.argv[2])
programs = sys.argv[3:]
null = os.open(os.devnull, os.O_WRONLY)
times = [[] for _ in programs]
for i in range(count + 20):
    for j, program in enumerate(programs):
        start = time.perf_counter_ns()
        pid = os.posix_spawn(program, [program, "--version"], os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, null, 1)])
        os.waitpid(pid, 0)
        if i >= 20:
            times[j].append((time.perf_counter_ns() - start) / 1e6)
for program, t in zip(programs, times):
    print(f"{statistics.median(t):.3f} ms median of {len(t)} starts taken in turn: {program} --version")
PY

for i in "${!programs[@]}"; do
  echo "${names[$i]}: $(ldd "${programs[$i]}" | wc -l) entries in ldd," \
    "$(stat -c %s "${programs[$i]}") bytes," \
    "$({ /usr/bin/time -f %R "${programs[$i]}" --version >/dev/null; } 2>&1) minor page faults" \
    "in --version" >"$out/${names[$i]//\//_}.libs"
done
for c in c-main c-main-gcrypt c-main-gcrypt-static c-main-curl-gcrypt; do
  echo "$c: $(ldd "$out/$c" | wc -l) entries in ldd" >"$out/$c.libs"
done

python3 - "$out" "${commands[@]}" <<'PY'
import glob, json, os, statistics, sys
out, names = sys.argv[1], sys.argv[2::2]
rounds = [{r["command"]: r for r in json.load(open(path))["results"]}
          for path in sorted(glob.glob(os.path.join(out, "round-*.json")))]
print(f"median of {len(rounds)} rounds' medians, lowest and highest round, ms")
print("| command | median | rounds |")
print("|---|---|---|")
for name in names:
    medians = [r[name]["median"] * 1000 for r in rounds]
    print(f"| `{name}` | {statistics.median(medians):.2f} | {min(medians):.2f}–{max(medians):.2f} |")
print()
for path in sorted(glob.glob(os.path.join(out, "*.libs"))):
    print("- " + open(path).read().strip())
print()
print(open(os.path.join(out, "interleaved.txt")).read().strip())
PY

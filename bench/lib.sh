# Shared by the Linux benchmarks: the release program, the scenes of
# ports/scene.cpp and peak memory. Sourced, not run.
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

# build_bench NAME: installs what is missing, builds the release program into
# build/release and the scene generator into $out (build/release/bench/NAME);
# sets $program, $out and $scene_bin.
build_bench() {
  ensure_packages "${build_packages[@]}" "${bench_packages[@]}"
  local release="$repo_root/build/release"
  configure_and_build "$release" -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF
  program="$release/apps/velarion_container_studio/velarion-container"
  out="$release/bench/$1"
  mkdir -p "$out"
  scene_bin="$out/ports-scene"
  g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$scene_bin" "$repo_root/bench/ports/scene.cpp"
}

# build_baseline COMMIT: builds that commit's release program from its
# sources into build/bench-baseline and sets $baseline_program to it, so a
# benchmark can count the program before a change beside the one after it.
build_baseline() {
  local source_dir="$repo_root/build/bench-baseline-src"
  rm -rf "$source_dir" && mkdir -p "$source_dir"
  git -C "$repo_root" archive "$1" | tar -x -C "$source_dir"
  cmake -S "$source_dir" -B "$repo_root/build/bench-baseline" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DVELARION_BUILD_TESTS=OFF >&2
  cmake --build "$repo_root/build/bench-baseline" -j6 --target velarion-container >&2
  baseline_program="$repo_root/build/bench-baseline/apps/velarion_container_studio/velarion-container"
}

# Waits (up to 90 s) until fewer than 100 TCP connections are in TIME_WAIT: a
# scene with thousands of connections leaves them for a minute, and tools that
# read the connection table (ss, fuser, lsof) pay for them.
wait_for_time_wait() {
  local _
  for _ in $(seq 90); do
    [ "$(ss -Htn state time-wait | wc -l)" -lt 100 ] && return 0
    sleep 1
  done
}

# start_scene NAME: brings scene NAME up (after TIME_WAIT has drained) and
# waits until it is ready; sets $scene_pid. stop_scene ends it and all its
# processes; call it from an EXIT trap too.
scene_pid=""
start_scene() {
  wait_for_time_wait
  coproc SCENE { exec "$scene_bin" "$1"; }
  scene_pid=$SCENE_PID
  local ready
  read -r ready <&"${SCENE[0]}"
  [ "$ready" = ready ] || { echo "scene $1 did not come up" >&2; exit 1; }
  echo "== $1: $(ls /proc | grep -c '^[0-9]') processes, $(ss -Htan | wc -l) TCP sockets" >&2
}
stop_scene() {
  if [ -n "$scene_pid" ]; then
    kill -TERM "$scene_pid" 2>/dev/null || true
    wait "$scene_pid" 2>/dev/null || true
    scene_pid=""
  fi
}

# start_hud PROGRAM DIR: `PROGRAM ui -p 0` in the background, its output in
# DIR/hud.out and DIR/hud.err; sets hud_pid, and hud_port from its
# announcement (the script ends when none comes within 15 s).
start_hud() {
  "$1" ui -p 0 >"$2/hud.out" 2>"$2/hud.err" &
  hud_pid=$!
  local _
  for _ in $(seq 300); do
    grep -q 'Web HUD Live' "$2/hud.out" && break
    sleep 0.05
  done
  hud_port=$(grep -o 'http://127.0.0.1:[0-9]*' "$2/hud.out" | cut -d: -f3)
  [ -n "$hud_port" ] || { echo "the HUD did not start:" >&2; cat "$2/hud.err" >&2; exit 1; }
}

# rss_kb COMMAND...: the peak resident memory of one run of COMMAND, in KiB.
rss_kb() {
  { /usr/bin/time -f %M "$@" >/dev/null; } 2>&1
}

# highest_of_5 COMMAND...: the highest number COMMAND prints in 5 runs.
highest_of_5() {
  local peak=0 n _
  for _ in 1 2 3 4 5; do
    n=$("$@")
    [ "$n" -gt "$peak" ] && peak=$n
  done
  echo "$peak"
}

# threads_started COMMAND...: the threads of one run of COMMAND: its main
# thread and every thread it starts (clone calls that share the address
# space, under strace; a vfork for a child process is no thread).
threads_started() {
  local log
  log=$(mktemp)
  strace -f -qq -e trace=clone,clone3 -o "$log" "$@" >/dev/null 2>&1
  echo $((1 + $(grep 'CLONE_VM' "$log" | grep -vc 'CLONE_VFORK')))
  rm -f "$log"
}

#!/usr/bin/env bash
# The engine's API socket against the `docker` client: podman's own API
# service (tests/containers/engine-service.sh) beside the client through the
# shim, three containers running (one busy). In one run, side by side:
# `containers` and `metrics` (hyperfine), GET /api/snapshot of a HUD on each
# path (wrk, one connection), the CPU the HUD and its children spend while a
# page polls it as the page does (the snapshot, and on the socket the
# containers' figures, every 3 s), and how soon `logs -f` prints a line the
# container wrote (median of 20), beside curl on the same API request, the
# client's own `logs -f` and the HUD's log stream (GET /api/logs/NAME). The
# lines are written at random moments (a pause of 0 to 300 ms between
# them, the same pauses for every follower), so that each follower meets
# the engine's own poll of its log file at every phase.
#
#   bench/engine/run.sh [SECONDS]      (seconds of each wrk run, 10 by default; 30 s of polling)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
seconds=${1:-10}

build_bench engine
engine="$repo_root/build/release/container-engine"
bash "$repo_root/tests/containers/engine-env.sh" "$engine" >&2
socket="$out/api.sock"
service_pid=$(bash "$repo_root/tests/containers/engine-service.sh" "$engine" "$socket")
mkdir -p "$out/stand-ins" "$out/said"
printf '#!/bin/sh\nexit 0\n' >"$out/stand-ins/xdg-open"
chmod 755 "$out/stand-ins/xdg-open"

prefix="vc-engine-bench-$$"
names=("$prefix-web" "$prefix-idle" "$prefix-busy" "$prefix-ticker")
huds=()
cleanup() {
  for pid in "${huds[@]}"; do kill "$pid" 2>/dev/null || true; done
  "$engine/docker" rm -f -t 0 "${names[@]}" >/dev/null 2>&1 || true
  kill "$service_pid" 2>/dev/null || true
}
trap cleanup EXIT
idle='trap "exit 0" TERM; while :; do sleep 1; done'
"$engine/docker" run -d --name "${names[0]}" --stop-timeout 1 -p 127.0.0.1::8080 \
  localhost/vc-test:1 /bin/httpd -f -p 8080 >/dev/null
"$engine/docker" run -d --name "${names[1]}" localhost/vc-test:1 /bin/sh -c "$idle" >/dev/null
"$engine/docker" run -d --name "${names[2]}" --stop-timeout 1 localhost/vc-test:1 \
  /bin/sh -c 'while :; do :; done' >/dev/null
"$engine/docker" run -d --name "${names[3]}" -v "$out/said:/w" localhost/vc-test:1 /bin/sh -c \
  'trap "exit 0" TERM; last=; while :; do if [ -e /w/say ]; then now=$(cat /w/say);
   if [ "$now" != "$last" ]; then echo "$now"; last=$now; fi; fi; sleep 0.01; done' >/dev/null

client_env=(env -u DOCKER_HOST "PATH=$engine:/usr/bin:/bin")
socket_env=(env "DOCKER_HOST=unix://$socket" "PATH=/usr/bin:/bin")

echo "## one run each (hyperfine, 30 runs, milliseconds): the client, then the socket"
echo "(beside them the engine alone, through curl: its start and the same requests)"
curl_api=(curl -s -o /dev/null --unix-socket "$socket")
hyperfine -N --warmup 3 --runs 30 --style basic --export-markdown "$out/hyperfine.md" \
  "${client_env[*]} $program containers" "${socket_env[*]} $program containers" \
  "${client_env[*]} $program metrics" "${socket_env[*]} $program metrics" \
  "${socket_env[*]} $program containers -w" \
  "${curl_api[*]} http://d/v1.41/containers/json" \
  "${curl_api[*]} http://d/v1.41/containers/${names[0]}/stats?stream=false" >/dev/null
cat "$out/hyperfine.md"

# start_path_hud NAME DOCKER_HOST PATH: a HUD on a free port (start_hud),
# with DOCKER_HOST set (unset when empty) and PATH; sets $hud_pid and $port.
start_path_hud() {
  mkdir -p "$out/$1"
  local host=(-u DOCKER_HOST)
  [ -n "$2" ] && host=("DOCKER_HOST=$2")
  printf '#!/bin/sh\nexec env %s "PATH=%s" %s "$@"\n' "${host[*]}" "$out/stand-ins:$3" \
    "$program" >"$out/$1/velarion"
  chmod 755 "$out/$1/velarion"
  start_hud "$out/$1/velarion" "$out/$1"
  huds+=("$hud_pid")
  port=$hud_port
}

# cpu_ticks PID: user + system time of PID and of its children that ended, in ticks.
cpu_ticks() { awk '{ print $14 + $15 + $16 + $17 }' "/proc/$1/stat"; }

echo
echo "## GET /api/snapshot (wrk, 1 connection, ${seconds} s) and the HUD's CPU while a page polls it"
for path in client socket; do
  if [ "$path" = client ]; then
    start_path_hud client "" "$engine:/usr/bin:/bin"
  else
    start_path_hud socket "unix://$socket" /usr/bin:/bin
  fi
  echo "### $path"
  wrk -t1 -c1 -d"${seconds}s" --latency "http://127.0.0.1:$port/api/snapshot" |
    grep -E 'Latency|50%|99%|Requests/sec'
  # As the page does: a snapshot every 3 s, and on the socket the figures too.
  before=$(cpu_ticks "$hud_pid")
  polls=10
  for _ in $(seq "$polls"); do
    curl -s -o /dev/null "http://127.0.0.1:$port/api/snapshot"
    [ "$path" = socket ] && curl -s -o /dev/null "http://127.0.0.1:$port/api/containers/usage"
    sleep 3
  done
  after=$(cpu_ticks "$hud_pid")
  hz=$(getconf CLK_TCK)
  awk -v t=$((after - before)) -v hz="$hz" -v s=$((polls * 3)) \
    'BEGIN { printf "CPU over %d s of polling: %.2f s (%.2f %% of one CPU)\n", s, t / hz, 100 * t / hz / s }'
done

echo
echo "## logs -f: a line the container writes, on standard output (20 lines each)"
echo "(beside it the engine alone: curl on the same follow request, the client's logs -f, and"
echo " the HUD's log stream on the socket path, GET /api/logs/NAME, through curl)"
python3 - "$program" "${names[3]}" "$out/said" "$socket" "$engine/docker" "$port" <<'PY'
import os, random, statistics, subprocess, sys, time
program, name, said, socket, client, hud_port = sys.argv[1:]
env = dict(os.environ, DOCKER_HOST="unix://" + socket, PATH="/usr/bin:/bin", NO_COLOR="1")
# follower: (command, lines before the first, lines per written line)
followers = {
    "velarion-container logs -f": ([program, "logs", name, "-f", "-t", "0"], 2, 1),
    "curl --unix-socket (the API alone)": (["curl", "-sN", "--unix-socket", socket,
        f"http://d/v1.41/containers/{name}/logs?stdout=1&stderr=1&follow=1&tail=0"], 0, 1),
    "docker logs -f (the client)": ([client, "logs", "-f", "--tail", "0", name], 0, 1),
    "the HUD's GET /api/logs (server-sent events)": (["curl", "-sN",
        f"http://127.0.0.1:{hud_port}/api/logs/{name}?tail=0"], 3, 2),
}
pauses = random.Random(29).choices(range(0, 300), k=20)
count = 0
for label, (command, title_lines, lines_per_line) in followers.items():
    follower = subprocess.Popen(command, stdout=subprocess.PIPE, env=env)
    for _ in range(title_lines):
        follower.stdout.readline()
    time.sleep(0.5)
    times = []
    for pause in pauses:
        count += 1
        text = f"line {count} {time.time()}"
        with open(os.path.join(said, "say.tmp"), "w") as f:
            f.write(text + "\n")
        start = time.monotonic()
        os.rename(os.path.join(said, "say.tmp"), os.path.join(said, "say"))
        line = follower.stdout.readline().decode(errors="replace")
        times.append((time.monotonic() - start) * 1000)
        for _ in range(lines_per_line - 1):
            follower.stdout.readline()
        assert text in line, (line, text)
        time.sleep(pause / 1000)
    follower.send_signal(2)
    status = follower.wait()
    print(f"{label}: median {statistics.median(times):.1f} ms, min {min(times):.1f} ms, "
          f"max {max(times):.1f} ms; status after Ctrl-C: {status}")
PY

#!/usr/bin/env bash
# How soon `wait` sees a container's server that starts late: a podman
# container publishes a port (its forwarder, conmon, holds the socket from
# the start) and its server listens only after DELAY seconds. Each trial runs
# `wait PORT` (and `wait PORT --http /`) from before the container starts and
# takes the time from the server's first accept (printed by the server, in
# the container) to the return of `wait`; it also counts how many trials
# returned before the server listened at all. The same for a plain listener
# on the host, from its listen to the return.
#
#   bench/wait/run.sh [TRIALS] [DELAY]     (10 trials, 2 s by default)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
trials=${1:-10}
delay=${2:-2}

build_bench wait
engine="$repo_root/build/release/container-engine"
bash "$repo_root/tests/containers/engine-env.sh" "$engine" >&2
g++ -std=c++20 -O2 -static -Wall -Wextra -Werror -o "$out/late_server" \
  "$repo_root/bench/wait/late_server.cpp" -pthread
name="vc-wait-bench-$$"
cleanup() { "$engine/docker" rm -f -t 0 "$name" >/dev/null 2>&1 || true; }
trap cleanup EXIT

python3 - "$program" "$engine/docker" "$out/late_server" "$name" "$trials" "$delay" <<'PY'
import socket, statistics, subprocess, sys, time
program, docker, server, name, trials, delay = sys.argv[1:]
trials, delay = int(trials), float(delay)

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
    return port

def container_trial(extra):
    port = free_port()
    subprocess.run([docker, "rm", "-f", "-t", "0", name], capture_output=True)
    subprocess.run([docker, "run", "-d", "--name", name, "-p", f"{port}:8080",
                    "-v", f"{server}:/late_server:ro", "localhost/vc-test:1",
                    "/late_server", str(delay), "8080"], check=True, capture_output=True)
    started = time.time_ns()
    run = subprocess.run([program, "wait", str(port), "-t", "30"] + extra, capture_output=True,
                         text=True)
    returned = time.time_ns()
    logs = subprocess.run([docker, "logs", name], capture_output=True, text=True).stdout
    accepts = [int(line.split()[1]) for line in logs.splitlines() if line.startswith("accept ")]
    subprocess.run([docker, "rm", "-f", "-t", "0", name], capture_output=True)
    if run.returncode != 0 or not accepts:
        return None, (returned - started) / 1e6
    return (returned - accepts[0]) / 1e6, (returned - started) / 1e6

def host_trial():
    port = free_port()
    waiting = subprocess.Popen([program, "wait", str(port), "-t", "30"], stdout=subprocess.PIPE)
    time.sleep(delay)
    s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", port)); s.listen()
    listened = time.time_ns()
    waiting.wait()
    returned = time.time_ns()
    s.close()
    return (returned - listened) / 1e6

def summary(values):
    values = sorted(values)
    return (f"median {statistics.median(values):.0f} ms, min {values[0]:.0f}, "
            f"max {values[-1]:.0f}")

for label, extra in (("wait PORT", []), ("wait PORT --http /", ["--http", "/"])):
    after_accept, early = [], 0
    for _ in range(trials):
        since_accept, since_start = container_trial(extra)
        if since_accept is None:
            early += 1
        else:
            after_accept.append(since_accept)
    print(f"container, server {delay:g} s late, {label}: from the server's first accept to the "
          f"return: {summary(after_accept)} ({len(after_accept)} trials; {early} returned "
          f"without an accept)")
print(f"host listener, wait PORT: from listen to the return: "
      f"{summary([host_trial() for _ in range(trials)])}")
PY

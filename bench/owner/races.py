#!/usr/bin/env python3
"""`kill` and `find` under races, counted (Linux, as root).

    races.py --program PATH [--program PATH ...] [--reuse-runs 100] [--kills 50] [--finds 200]

For each program:
  forced PID reuse  tests/fixtures/linux/pid_reuse.py in a PID namespace of its own:
                    the holder ends while the program reads /proc and `sleep` gets its
                    PID; counts the runs where the reuse happened and the innocent
                    processes signalled (a newcomer ended, or named as killed)
  churn             a bash loop starts a server on one port again and again, each
                    living up to 50 ms; counts "cannot see" / "hidden from this user"
                    sentences and success lines that name 'Unknown', over `kill` and
                    `find` runs, and how the kills ended
"""
import argparse
import collections
import json
import os
import signal
import socket
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "..", "..", "tests", "fixtures", "linux")


def forced_reuse(program, runs):
    done = subprocess.run(
        ["unshare", "--pid", "--fork", "--mount-proc", "--", sys.executable,
         os.path.join(FIXTURES, "pid_reuse.py"), program, str(runs)],
        capture_output=True, text=True, check=True)
    rounds = [json.loads(line) for line in done.stdout.splitlines()]
    reused = sum(1 for r in rounds if r["reused"])
    innocent = sum(1 for r in rounds
                   if (r["reused"] and not r["newcomer_alive"]) or "'sleep'" in r["out"])
    return len(rounds), reused, innocent


def unused_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def churn(program, kills, finds):
    port = unused_port()
    server = (f"{sys.executable} {os.path.join(FIXTURES, 'holder_server.py')} at 127.0.0.1 "
              f"{port} 0.05 >/dev/null")
    loop = subprocess.Popen(["bash", "-c", f"while :; do {server}; done"],
                            start_new_session=True)
    counts = collections.Counter()
    outcomes = collections.Counter()
    try:
        for command, times in (("kill", kills), ("find", finds)):
            for _ in range(times):
                run = subprocess.run([program, command, str(port)], capture_output=True,
                                     text=True)
                said = run.stdout + run.stderr
                if "cannot see" in said or "hidden from this user" in said:
                    counts[f"{command}: cannot see"] += 1
                if "Successfully killed" in said and "'Unknown'" in said:
                    counts["unknown"] += 1
                if command == "kill":
                    for key, text in (("killed", "Successfully killed"),
                                      ("taken again", "then taken again"),
                                      ("not in use", "is not in use"),
                                      ("held by no process", "is held by no process")):
                        if text in said:
                            outcomes[key] += 1
                            break
                    else:
                        outcomes["other: " + said.strip()[:60]] += 1
    finally:
        os.killpg(loop.pid, signal.SIGKILL)
        loop.wait()
    return counts, outcomes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True)
    parser.add_argument("--reuse-runs", type=int, default=100)
    parser.add_argument("--kills", type=int, default=50)
    parser.add_argument("--finds", type=int, default=200)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("races.py needs root (a PID namespace, every process readable)")
    for program in args.program:
        print(f"## {program}")
        rounds, reused, innocent = forced_reuse(program, args.reuse_runs)
        print(f"forced PID reuse: {rounds} runs, reuse forced in {reused}, "
              f"innocent processes signalled: {innocent}")
        counts, outcomes = churn(program, args.kills, args.finds)
        print(f"churn: {args.kills} kills, {args.finds} finds; "
              f"'cannot see' sentences: {counts['kill: cannot see'] + counts['find: cannot see']} "
              f"(kill {counts['kill: cannot see']}, find {counts['find: cannot see']}); "
              f"success lines naming 'Unknown': {counts['unknown']}")
        print("kills ended: " + ", ".join(f"{key} {n}" for key, n in outcomes.most_common()))
        print()


if __name__ == "__main__":
    main()

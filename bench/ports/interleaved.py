#!/usr/bin/env python3
"""Interleaved, checked comparison of `ports` with `ss -Hltnp`, scene by scene.

    interleaved.py --program PATH --scene-bin PATH [--rounds N] [--scenes one s1 s2 s3 s5]

Scenes: `one` is one listener in a PID namespace of its own holding a few
processes (the measurement runs inside it); s1, s2, s3 and s5 are those of
scene.cpp beside the machine's own processes. Round by round both commands
run once, the order swapped every round, so that load from elsewhere falls
on both alike. A run counts only when its output names the (port, PID)
pairs that `ss -Hltnp` listed both just before and just after it. Wall time
and CPU time (user + system, from wait4) are medians over the counted runs.
"""
import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "owner"))
from holders import checked_run, timed  # noqa: E402


def measure(program, rounds):
    """{name: [(wall, cpu)]} and {name: failed runs} over `rounds` interleaved rounds."""
    group = {"velarion-container ports": [program, "ports"], "ss -Hltnp": ["ss", "-Hltnp"]}
    names = list(group)
    ok = {name: [] for name in names}
    failed = {name: 0 for name in names}
    for name in names:  # warm-up, not counted
        timed(group[name])
    for round_number in range(rounds):
        order = names if round_number % 2 == 0 else names[::-1]
        for name in order:
            counted = checked_run(name, group[name])
            if counted:
                ok[name].append(counted)
            else:
                failed[name] += 1
    return ok, failed


def threads_of(program):
    """The threads `ports` ran (the main one and each it started), from strace."""
    trace = subprocess.run(["strace", "-f", "-e", "trace=clone,clone3", "-o", "/dev/stdout",
                            program, "ports"], capture_output=True, text=True).stdout
    return 1 + sum(1 for line in trace.splitlines()
                   if ("clone(" in line or "clone3(" in line) and "= -" not in line
                   and "resumed" not in line)


def summary(ok, failed, program):
    ms = lambda runs, i: statistics.median(run[i] for run in runs) * 1000
    ours, ss = ok["velarion-container ports"], ok["ss -Hltnp"]
    return {
        "ports_wall": ms(ours, 0), "ports_cpu": ms(ours, 1),
        "ss_wall": ms(ss, 0), "ss_cpu": ms(ss, 1),
        "ratio_wall": ms(ours, 0) / ms(ss, 0), "ratio_cpu": ms(ours, 1) / ms(ss, 1),
        "round_ratios": [a[0] / b[0] for a, b in zip(ours, ss)],
        "counted": (len(ours), len(ss)), "failed": (failed["velarion-container ports"],
                                                     failed["ss -Hltnp"]),
        "threads": threads_of(program),
    }


def run_scene(args, scene):
    if scene == "one":
        # Inside a PID namespace of its own: the listener, this script and its commands.
        inner = ("python3 -c 'import socket, time; s = socket.socket(); "
                 "s.bind((\"127.0.0.1\", 0)); s.listen(); time.sleep(100000)' & "
                 f"sleep 0.3; exec python3 {sys.argv[0]} --inner --program {args.program} "
                 f"--rounds {args.rounds}")
        text = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "sh", "-c", inner],
                              capture_output=True, text=True, check=True).stdout
        return eval(text)  # the dict printed by --inner
    # The scene holds until its standard input ends: a pipe of its own.
    scene_process = subprocess.Popen([args.scene_bin, scene], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
    try:
        if scene_process.stdout.readline().strip() != "ready":
            raise RuntimeError(f"scene {scene} did not come up")
        ok, failed = measure(args.program, args.rounds)
        return summary(ok, failed, args.program)
    finally:
        scene_process.stdin.close()
        scene_process.terminate()
        scene_process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--scene-bin")
    parser.add_argument("--rounds", type=int, default=20)
    parser.add_argument("--scenes", nargs="*", default=["one", "s1", "s2", "s3", "s5"])
    parser.add_argument("--inner", action="store_true")
    args = parser.parse_args()
    if args.inner:
        ok, failed = measure(args.program, args.rounds)
        print(repr(summary(ok, failed, args.program)))
        return
    results = {}
    for scene in args.scenes:
        if scene != "one":
            subprocess.run(["bash", "-c", f"source {HERE}/../lib.sh; wait_for_time_wait"],
                           check=False)
        results[scene] = run_scene(args, scene)
        print(f"scene {scene} done", file=sys.stderr)
    scenes = list(results)
    print("| | " + " | ".join(scenes) + " |")
    print("|---|" + "---|" * len(scenes))
    row = lambda title, cell: print(f"| {title} | " +
                                    " | ".join(cell(results[s]) for s in scenes) + " |")
    row("`velarion-container ports`, wall / CPU ms", lambda r: f"{r['ports_wall']:.1f} / {r['ports_cpu']:.1f}")
    row("`ss -Hltnp`, wall / CPU ms", lambda r: f"{r['ss_wall']:.1f} / {r['ss_cpu']:.1f}")
    row("ports / ss, wall (CPU)", lambda r: f"**{r['ratio_wall']:.2f}** ({r['ratio_cpu']:.2f})")
    row("ports / ss of single rounds, lowest–highest",
        lambda r: f"{min(r['round_ratios']):.2f}–{max(r['round_ratios']):.2f}")
    row("runs counted (failed): ports, ss",
        lambda r: f"{r['counted'][0]} ({r['failed'][0]}), {r['counted'][1]} ({r['failed'][1]})")
    row("threads of `ports` (main + started)", lambda r: str(r["threads"]))


if __name__ == "__main__":
    main()

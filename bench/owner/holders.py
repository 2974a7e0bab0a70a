#!/usr/bin/env python3
"""Interleaved, checked comparison of `find`, `ports` and `kill` with their peers.

    holders.py --program PATH [--baseline PATH] [--kill-port CLI.js] [--rounds N]

Scenes, each beside 500 idle processes holding 20 files each:
  low   the listener was started before the idle processes (lower PIDs: a
        lookup that stops early has little to read)
  high  the listener was started after them (higher PIDs: every process is read)
Round by round, every command of a group runs once, in a rotating order, so
that load from elsewhere falls on all of them alike. A run counts only when
its output names the same ports and PIDs as `ss -Hltnp` taken just before and
after it. Wall time and CPU time (user + system of the command and what it
waited for) are medians over the counted runs.

Kill groups start a fresh server before each run (outside the timing) and
time from the start of the command until a plain bind of the port succeeds
(until free), and until the command has returned as well (until exit: the
program watches a freed port for a moment before it says so), then check
that every holder has ended; a run that leaves the port held or a holder
alive is reported as a failure of that tool.
"""
import argparse
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
HOLDER_SERVER = os.path.join(HERE, "..", "..", "tests", "fixtures", "linux", "holder_server.py")
started = []  # every process this script started, ended at exit


def spawn(argv, **kwargs):
    process = subprocess.Popen(argv, **kwargs)
    started.append(process)
    return process


def end_all():
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait()


def idle_processes(count=500, files=20):
    """A parent with `count` children, each holding `files` descriptors."""
    code = (
        "import os, signal, sys, time\n"
        f"for _ in range({count}):\n"
        "    if os.fork() == 0:\n"
        f"        fds = [os.open('/dev/null', os.O_RDONLY) for _ in range({files})]\n"
        "        signal.pause()\n"
        "        os._exit(0)\n"
        "print('ready', flush=True)\n"
        "signal.signal(signal.SIGTERM, lambda *a: (os.killpg(0, signal.SIGKILL)))\n"
        "time.sleep(100000)\n"
    )
    process = spawn([sys.executable, "-c", code], stdout=subprocess.PIPE, start_new_session=True)
    process.stdout.readline()
    return process


def stop_group(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def start_holders(mode):
    """holder_server.py MODE: (process, port, [pids])."""
    args = ["prefork", "4"] if mode == "prefork" else [mode]
    process = spawn([sys.executable, HOLDER_SERVER] + args, stdout=subprocess.PIPE)
    fields = process.stdout.readline().split()
    return process, int(fields[0]), [int(pid) for pid in fields[1:]]


def start_nginx(folder):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as out:
        out.write(
            f"daemon off; master_process on; worker_processes 4; pid {folder}/nginx.pid;"
            " error_log stderr crit;\nevents { worker_connections 64; }\n"
            f"http {{ access_log off; client_body_temp_path {folder}; proxy_temp_path {folder};"
            f" fastcgi_temp_path {folder}; uwsgi_temp_path {folder}; scgi_temp_path {folder};"
            f" server {{ listen 127.0.0.1:{port}; return 200 ok; }} }}\n"
        )
    process = spawn(["/usr/sbin/nginx", "-p", folder, "-c", conf])
    until = time.monotonic() + 10
    while time.monotonic() < until:
        children = children_of(process.pid)
        if len(children) >= 4 and ss_pairs(port):
            return process, port, [process.pid] + children
        time.sleep(0.02)
    raise RuntimeError("nginx did not come up")


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(child) for child in f.read().split()]
    except OSError:
        return []


def ss_pairs(port=None):
    """{(port, pid)} of the listening sockets, as ss sees them."""
    argv = ["ss", "-Hltnp"] + ([f"sport = :{port}"] if port else [])
    text = subprocess.run(argv, capture_output=True, text=True).stdout
    pairs = set()
    for line in text.splitlines():
        fields = line.split()
        if len(fields) < 4:
            continue
        local_port = int(fields[3].rsplit(":", 1)[1])
        for chunk in line.split("pid=")[1:]:
            pairs.add((local_port, int(chunk.split(",")[0])))
    return pairs


def timed(argv):
    """Runs argv; (wall seconds, CPU seconds, stdout text)."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    out = process.stdout.read()
    _, _, usage = os.wait4(process.pid, 0)
    process.returncode = 0
    wall = time.perf_counter() - start
    return wall, usage.ru_utime + usage.ru_stime, out.decode(errors="replace")


def checked_run(name, argv):
    """(wall, CPU) seconds of one run of `argv` (`ports` or `ss -Hltnp`), or
    None when its output misses a (port, PID) pair that ss listed both just
    before and just after it, or names one that ss listed at neither time."""
    before = ss_pairs()
    wall, cpu, out = timed(argv)
    after = ss_pairs()
    seen = ports_pairs(out) if name.startswith("velarion") else ss_pairs_of(out)
    seen = {pair for pair in seen if pair[1] != 0}
    return (wall, cpu) if (before & after) <= seen <= (before | after) else None


def port_free(port):
    probe = socket.socket()
    try:
        probe.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        probe.close()


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def kill_run(argv, port, pids):
    """(seconds until the port is free, seconds until the command returned,
    CPU seconds, failure text or None)."""
    start = time.perf_counter()
    process = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    freed = None
    while freed is None and time.perf_counter() - start < 5:
        if port_free(port):
            freed = time.perf_counter() - start
        else:
            time.sleep(0.0005)
    _, _, usage = os.wait4(process.pid, 0)
    done = time.perf_counter() - start
    alive = [pid for pid in pids if not ended(pid)]
    if freed is None:
        return None, None, 0, "port still held"
    if alive:
        return None, None, 0, f"holders alive: {alive}"
    return freed, done, usage.ru_utime + usage.ru_stime, None


def names_pids(output, wanted):
    return all(str(pid) in output for _, pid in wanted)


def ports_pairs(output):
    pairs = set()
    for line in output.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0] == "TCP" and fields[1].startswith(":"):
            try:
                pairs.add((int(fields[1][1:]), int(fields[-2])))
            except ValueError:
                pass
    return pairs


def median_ms(values):
    return statistics.median(values) * 1000 if values else float("nan")


def report(title, results, reference):
    print(f"\n{title}")
    print(f"| command | wall ms | CPU ms | counted | vs {reference} (wall, CPU) |")
    print("|---|---|---|---|---|")
    ref = results[reference]
    for name, runs in results.items():
        wall = median_ms([w for w, _ in runs["ok"]])
        cpu = median_ms([c for _, c in runs["ok"]])
        ref_wall = median_ms([w for w, _ in ref["ok"]])
        ref_cpu = median_ms([c for _, c in ref["ok"]])
        failed = f", {runs['failed']} failed" if runs["failed"] else ""
        print(f"| {name} | {wall:.1f} | {cpu:.1f} | {len(runs['ok'])}{failed} | "
              f"{wall / ref_wall:.2f}, {cpu / ref_cpu:.2f} |")


def report_kill(title, results, reference):
    print(f"\n{title}")
    print(f"| command | until free ms | until exit ms | CPU ms | counted | "
          f"vs {reference} (until free, CPU) |")
    print("|---|---|---|---|---|---|")
    ref = results[reference]
    ref_free = median_ms([f for f, _, _ in ref["ok"]])
    ref_cpu = median_ms([c for _, _, c in ref["ok"]])
    for name, runs in results.items():
        free = median_ms([f for f, _, _ in runs["ok"]])
        done = median_ms([d for _, d, _ in runs["ok"]])
        cpu = median_ms([c for _, _, c in runs["ok"]])
        failed = f", {runs['failed']} failed" if runs["failed"] else ""
        print(f"| {name} | {free:.1f} | {done:.1f} | {cpu:.1f} | {len(runs['ok'])}{failed} | "
              f"{free / ref_free:.2f}, {cpu / ref_cpu:.2f} |")


def lookup_group(args, port, pids):
    group = {
        "velarion-container find": [args.program, "find", str(port)],
        "ss -Hltnp sport": ["ss", "-Hltnp", f"sport = :{port}"],
        "lsof -iTCP:P -sTCP:LISTEN": ["lsof", "-nP", f"-iTCP:{port}", "-sTCP:LISTEN"],
        "fuser -n tcp P": ["fuser", "-n", "tcp", str(port)],
    }
    if args.baseline:
        group["before: velarion-container find"] = [args.baseline, "find", str(port)]
    results = {name: {"ok": [], "failed": 0} for name in group}
    wanted = {(port, pid) for pid in pids}
    names = list(group)
    for round_number in range(args.rounds):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            wall, cpu, out = timed(group[name])
            ok = names_pids(out, wanted) if name.startswith(("velarion", "before", "ss", "lsof")) \
                else all(str(pid) in out + " " for _, pid in wanted)
            if ok:
                results[name]["ok"].append((wall, cpu))
            else:
                results[name]["failed"] += 1
    return results


def ports_group(args):
    group = {"velarion-container ports": [args.program, "ports"], "ss -Hltnp": ["ss", "-Hltnp"]}
    results = {name: {"ok": [], "failed": 0} for name in group}
    names = list(group)
    for round_number in range(args.rounds):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            counted = checked_run(name, group[name])
            if counted:
                results[name]["ok"].append(counted)
            else:
                results[name]["failed"] += 1
    return results


def ss_pairs_of(text):
    pairs = set()
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            local_port = int(fields[3].rsplit(":", 1)[1])
            for chunk in line.split("pid=")[1:]:
                pairs.add((local_port, int(chunk.split(",")[0])))
    return pairs


def kill_group(args, start, folder):
    group = {
        "velarion-container kill": lambda port: [args.program, "kill", str(port)],
        "fuser -k -n tcp P": lambda port: ["fuser", "-k", "-n", "tcp", str(port)],
    }
    if args.kill_port:
        group["kill-port P (npm)"] = lambda port: ["node", args.kill_port, str(port)]
    if args.baseline:
        group["before: velarion-container kill"] = lambda port: [args.baseline, "kill", str(port)]
    results = {name: {"ok": [], "failed": 0, "why": set()} for name in group}
    names = list(group)
    for round_number in range(args.rounds):
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            process, port, pids = start(folder)
            freed, done, cpu, failure = kill_run(group[name](port), port, pids)
            for pid in pids:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            process.wait()
            if failure:
                results[name]["failed"] += 1
                results[name]["why"].add(failure)
            else:
                results[name]["ok"].append((freed, done, cpu))
    return results


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--baseline")
    parser.add_argument("--kill-port")
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    folder = tempfile.mkdtemp(prefix="vc-owner-bench-")
    try:
        for scene in ("low", "high"):
            idle = None
            if scene == "high":
                idle = idle_processes()
            listener, port, pids = start_holders("plain")
            if scene == "low":
                idle = idle_processes()
            report(f"### find, plain listener, PIDs {scene}er than 500 idle processes",
                   lookup_group(args, port, pids), "ss -Hltnp sport")
            report(f"### ports, PIDs {scene}er than 500 idle processes",
                   ports_group(args), "ss -Hltnp")
            listener.kill()
            listener.wait()
            plain = lambda _folder: start_holders("plain")
            results = kill_group(args, plain, folder)
            if scene == "low":
                report_kill("### kill, plain listener (fresh after the idle processes)", results,
                            "fuser -k -n tcp P")
            else:
                report_kill("### kill, plain listener (higher PIDs)", results,
                            "fuser -k -n tcp P")
                for title, start in (("pre-fork Python server, 4 workers",
                                      lambda _folder: start_holders("prefork")),
                                     ("nginx, master and 4 workers", start_nginx)):
                    results = kill_group(args, start, folder)
                    report_kill(f"### kill, {title}", results, "fuser -k -n tcp P")
                    for name, runs in results.items():
                        for why in sorted(runs["why"]):
                            print(f"- {name}: {why}")
            stop_group(idle)
    finally:
        end_all()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

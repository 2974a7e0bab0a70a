#!/usr/bin/env python3
"""Runs beside wrk against a Web HUD for the soak (bench/soak/run.sh):

- holds IDLE connections that send nothing, opening a new one whenever the
  HUD closes one, and notes how long each lived;
- sends a stream of malformed requests of every kind below (one sender per
  kind, one request after another, each on a connection of its own, so that
  the kinds that make the HUD wait out its time limit do not hold up the
  rest), and notes how each ended: answered (with its status line), closed
  without a reply, or reset; one that has not ended 20 s after it was sent
  counts as hung;
- sends a normal request (GET / and GET /api/ports, in turn) every quarter of
  a second on a new connection and times it until its last byte.

Prints one JSON object with what it saw when SECONDS are over. With
--report FILE it prints such an object as tables; with --check FILE it
exits 1 unless every malformed request was answered or closed, every idle
connection was closed by the HUD within LIMIT (10 s) and a little more, and
every normal request was answered 200 within 1 s.
"""
import argparse
import collections
import json
import selectors
import socket
import threading
import time

HOLD = object()  # the client keeps its end open after sending

LONG = "l" * 8192


def request(head_lines, body=b""):
    return "\r\n".join(head_lines).encode() + b"\r\n\r\n" + body


# name -> (bytes sent, whether the client then keeps sending side open)
MALFORMED = {
    "one-word request line": (b"GET\r\n\r\n", False),
    "empty request line": (b"\r\n\r\n", False),
    "request line only, no line end": (b"GET", False),
    "9000-byte head": (request(["GET / HTTP/1.1", "X-Pad: " + "x" * 9000]), False),
    "9000 bytes without a line end": (b"G" * 9000, False),
    "cut-off body, sender closes": (
        request(["POST /api/kill HTTP/1.1", "Content-Length: 100"], b'{"port":80'), False),
    "cut-off body, sender waits": (
        request(["POST /api/restart HTTP/1.1", "Content-Length: 100"], b'{"id_or_n'), True),
    "head cut off, sender waits": (b"GET /api/ports HTTP/1.1\r\nHost: 127.0.0.1", True),
    "bytes that are not UTF-8": (
        b"GET /\xff\xfe\xc0\xaf HTTP/1.1\r\nX-\xe2\x80: \xed\xa0\x80\r\n\r\n", False),
    "non-UTF-8 JSON body": (
        request(["POST /api/kill HTTP/1.1", "Content-Length: 12"], b'{"port":"\xff"}'), False),
    "Host [": (request(["GET /api/ports HTTP/1.1", "Host: ["]), False),
    "Host [::z]": (request(["GET /api/snapshot HTTP/1.1", "Host: [::z]"]), False),
    "Host a:b:c": (request(["GET / HTTP/1.1", "Host: a:b:c"]), False),
    "Host 8 KB": (request(["GET / HTTP/1.1", "Host: " + LONG]), False),
    "Origin [": (request(["POST /api/kill HTTP/1.1", "Origin: [", "Content-Length: 2"], b"{}"),
                 False),
    "Origin [::z]": (request(["POST /api/kill HTTP/1.1", "Origin: [::z]", "Content-Length: 2"],
                             b"{}"), False),
    "Origin a:b:c": (request(["POST /api/restart HTTP/1.1", "Origin: a:b:c",
                              "Content-Length: 2"], b"{}"), False),
    "Origin 8 KB": (request(["POST /api/kill HTTP/1.1", "Origin: http://" + LONG,
                             "Content-Length: 2"], b"{}"), False),
    "40 KB of cookies": (request(["GET / HTTP/1.1", "Cookie: a=" + "c" * 40000]), False),
    "chunked body": (request(["POST /api/kill HTTP/1.1", "Transfer-Encoding: chunked"],
                             b"b\r\n{\"port\":80}\r\n0\r\n\r\n"), False),
    "Host :x": (request(["GET /api/ports HTTP/1.1", "Host :x"]), False),
    "folded Host": (request(["GET / HTTP/1.1", "X-A: 1", " Host: evil.example"]), False),
    "Content-Length beyond 64 bits": (
        request(["POST /api/kill HTTP/1.1", "Content-Length: 99999999999999999999999"], b"{}"),
        False),
}

NORMAL = ["/", "/api/ports"]


def connect(port):
    return socket.create_connection(("127.0.0.1", port), timeout=10)


def read_to_end(sock, limit):
    """Bytes until the peer closes: (bytes, how it ended)."""
    data = b""
    sock.settimeout(limit)
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return data, "closed"
            data += chunk
    except ConnectionResetError:
        return data, "reset"
    except socket.timeout:
        return data, "hung"


def outcome(data, ended):
    if ended == "hung":
        return "hung"
    if data.startswith(b"HTTP/1.1 "):
        return "answered " + data.split(b"\r\n", 1)[0][9:].decode(errors="replace")
    if data:
        return "other bytes, then " + ended
    return "reset without a reply" if ended == "reset" else "closed without a reply"


def idle_holder(port, count, stop, seen):
    selector = selectors.DefaultSelector()
    opened_at = {}

    def open_one():
        try:
            sock = connect(port)
        except OSError:
            seen["idle_connect_failed"] += 1
            return
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ)
        opened_at[sock] = time.monotonic()

    for _ in range(count):
        open_one()
    seen["idle_fewest_held"] = count
    while not stop.is_set():
        for key, _ in selector.select(timeout=0.2):
            sock = key.fileobj
            try:
                data = sock.recv(4096)
            except ConnectionResetError:
                data = b""
            if data:
                seen["idle_answered"] += 1
                continue
            seen["idle_lifetimes"].append(time.monotonic() - opened_at.pop(sock))
            selector.unregister(sock)
            sock.close()
            open_one()
        seen["idle_fewest_held"] = min(seen["idle_fewest_held"], len(opened_at))
    for sock in opened_at:
        sock.close()


def malformed_sender(port, stop, seen, lock, name):
    payload, hold = MALFORMED[name]
    while not stop.is_set():
        try:
            sock = connect(port)
        except OSError as error:
            with lock:
                seen["malformed"][name]["connect failed: " + str(error)] += 1
            continue
        with sock:
            try:
                sock.sendall(payload)
                if not hold:
                    sock.shutdown(socket.SHUT_WR)
            except OSError:
                pass  # the server ended the request before it had all of it
            data, ended = read_to_end(sock, 20)
        with lock:
            seen["malformed"][name][outcome(data, ended)] += 1


def timed_request(port, path):
    started = time.monotonic()
    try:
        with connect(port) as sock:
            sock.sendall(request(["GET " + path + " HTTP/1.1", "Host: 127.0.0.1:%d" % port]))
            data, ended = read_to_end(sock, 30)
    except OSError as error:
        return time.monotonic() - started, "failed: " + str(error)
    return time.monotonic() - started, outcome(data, ended)


def prober(port, stop, seen):
    i = 0
    while not stop.is_set():
        path = NORMAL[i % len(NORMAL)]
        i += 1
        seconds, result = timed_request(port, path)
        seen["normal"][path].append(seconds)
        seen["normal_outcomes"][path + ": " + result] += 1
        stop.wait(0.25)


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))] if ordered else None


def milliseconds(seconds):
    return "-" if seconds is None else "%.0f ms" % (seconds * 1000)


def report(summary):
    idle = summary["idle"]
    life = idle["lifetime_s"]
    print("| %d idle connections | |" % idle["held"])
    print("|---|---|")
    print("| fewest held at once | %d |" % idle["fewest_held"])
    print("| closed by the HUD | %d, none answered: %s |"
          % (idle["closed_by_server"], "yes" if idle["answered"] == 0 else "no"))
    print("| lifetime min / median / max | %.1f / %.1f / %.1f s |"
          % (life["min"] or 0, life["median"] or 0, life["max"] or 0))
    print()
    print("| normal request, alone on a connection | count | median | p99 | max |")
    print("|---|---|---|---|---|")
    for path, times in summary["normal"].items():
        print("| GET %s | %d | %s | %s | %s |" % (path, times["count"],
              milliseconds(times["median_s"]), milliseconds(times["p99_s"]),
              milliseconds(times["max_s"])))
    outcomes = ", ".join("%s: %d" % item for item in sorted(summary["normal_outcomes"].items()))
    print("| outcomes | %s | | | |" % outcomes)
    print()
    print("| malformed request | sent | how they ended |")
    print("|---|---|---|")
    for name in MALFORMED:
        counts = summary["malformed"].get(name, {})
        ended = ", ".join("%s: %d" % item for item in sorted(counts.items()))
        print("| %s | %d | %s |" % (name, sum(counts.values()), ended))


def problems(summary, limit):
    found = []
    for name, counts in summary["malformed"].items():
        for how in counts:
            if how == "hung" or how.startswith(("connect failed", "other bytes")):
                found.append("malformed request %r: %s" % (name, how))
    idle = summary["idle"]
    if idle["closed_by_server"] == 0:
        found.append("no idle connection was closed")
    elif idle["lifetime_s"]["max"] > limit + 5:
        found.append("an idle connection lived %.1f s" % idle["lifetime_s"]["max"])
    if idle["answered"]:
        found.append("idle connections got bytes")
    if idle["connect_failed"]:
        found.append("%d idle connections could not be opened" % idle["connect_failed"])
    for path, times in summary["normal"].items():
        if times["max_s"] is None or times["max_s"] >= 1.0:
            found.append("GET %s took up to %s" % (path, milliseconds(times["max_s"])))
    for outcome_text in summary["normal_outcomes"]:
        if not outcome_text.endswith("answered 200 OK"):
            found.append("normal request " + outcome_text)
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("port", type=int, nargs="?")
    parser.add_argument("seconds", type=float, nargs="?")
    parser.add_argument("--idle", type=int, default=200)
    parser.add_argument("--report", metavar="FILE")
    parser.add_argument("--check", metavar="FILE")
    parser.add_argument("--limit", type=float, default=10)
    args = parser.parse_args()
    if args.report or args.check:
        with open(args.report or args.check) as f:
            summary = json.load(f)
        if args.report:
            report(summary)
            return 0
        found = problems(summary, args.limit)
        for problem in found:
            print("  " + problem)
        return 1 if found else 0

    seen = {
        "idle_lifetimes": [],
        "idle_answered": 0,
        "idle_connect_failed": 0,
        "malformed": collections.defaultdict(collections.Counter),
        "normal": collections.defaultdict(list),
        "normal_outcomes": collections.Counter(),
    }
    lock = threading.Lock()
    stop = threading.Event()
    threads = [threading.Thread(target=idle_holder, args=(args.port, args.idle, stop, seen))]
    threads += [threading.Thread(target=malformed_sender, args=(args.port, stop, seen, lock, name))
                for name in MALFORMED]
    threads.append(threading.Thread(target=prober, args=(args.port, stop, seen)))
    for thread in threads:
        thread.start()
    time.sleep(args.seconds)
    stop.set()
    for thread in threads:
        thread.join()

    lifetimes = seen["idle_lifetimes"]
    summary = {
        "idle": {
            "held": args.idle,
            "fewest_held": seen["idle_fewest_held"],
            "closed_by_server": len(lifetimes),
            "answered": seen["idle_answered"],
            "connect_failed": seen["idle_connect_failed"],
            "lifetime_s": {"min": min(lifetimes, default=None),
                           "median": percentile(lifetimes, 0.5),
                           "max": max(lifetimes, default=None)},
        },
        "malformed": {name: dict(counts) for name, counts in seen["malformed"].items()},
        "normal": {path: {"count": len(times), "median_s": percentile(times, 0.5),
                          "p99_s": percentile(times, 0.99), "max_s": max(times, default=None)}
                   for path, times in seen["normal"].items()},
        "normal_outcomes": dict(seen["normal_outcomes"]),
    }
    print(json.dumps(summary, indent=2))
    return 0


if __name__ == "__main__":
    raise SystemExit(main())

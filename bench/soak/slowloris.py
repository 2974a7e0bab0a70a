#!/usr/bin/env python3
"""Holds CONNECTIONS slowloris connections open against a Web HUD on PORT
(each sends a request line, then one header byte every few seconds, and is
opened again as soon as the HUD closes it) and meanwhile loads the page
GET / every half second on a connection of its own, for SECONDS. Prints how
many connections were held, how many the HUD closed, and how long the page
loads took.

    slowloris.py PORT [SECONDS] [CONNECTIONS]
"""
import resource
import select
import socket
import statistics
import sys
import threading
import time


def slowloris(port, count, stop, seen):
    held = {}

    def open_one():
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=5)
            sock.setblocking(False)
            sock.send(b"GET / HTTP/1.1\r\nX-A: ")
            held[sock] = time.monotonic()
        except OSError:
            seen["connect_failed"] += 1

    for _ in range(count):
        open_one()
    next_byte = time.monotonic() + 2
    while not stop.is_set():
        seen["fewest_held"] = min(seen["fewest_held"], len(held))
        readable, _, _ = select.select(list(held), [], [], 0.2) if held else ([], [], [])
        for sock in readable:
            try:
                data = sock.recv(4096)
            except OSError:
                data = b""
            if data:
                seen["answered"] += 1
            del held[sock]
            sock.close()
            seen["closed_by_server"] += 1
            open_one()
        while len(held) < count and not stop.is_set():
            open_one()
        if time.monotonic() >= next_byte:
            for sock in list(held):
                try:
                    sock.send(b"a")
                except OSError:
                    pass
            next_byte = time.monotonic() + 2
    for sock in held:
        sock.close()


def page_loads(port, stop, took, failed):
    while not stop.is_set():
        start = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
                sock.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n\r\n" % port)
                reply = b""
                while True:
                    data = sock.recv(65536)
                    if not data:
                        break
                    reply += data
            if reply.startswith(b"HTTP/1.1 200 OK"):
                took.append(time.monotonic() - start)
            else:
                failed.append(reply[:40])
        except OSError as error:
            failed.append(str(error))
        time.sleep(0.5)


def main():
    port = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 30
    count = int(sys.argv[3]) if len(sys.argv) > 3 else 1000
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, count + 200)), hard))
    seen = {"connect_failed": 0, "fewest_held": count, "closed_by_server": 0, "answered": 0}
    took, failed = [], []
    stop = threading.Event()
    holder = threading.Thread(target=slowloris, args=(port, count, stop, seen))
    holder.start()
    time.sleep(3)  # all held before the pages are timed
    loader = threading.Thread(target=page_loads, args=(port, stop, took, failed))
    loader.start()
    time.sleep(seconds)
    stop.set()
    holder.join()
    loader.join()
    print("| %d slowloris connections, %d s | |" % (count, seconds))
    print("|---|---|")
    print("| fewest held at once | %d |" % seen["fewest_held"])
    print("| closed by the HUD (and opened again) | %d |" % seen["closed_by_server"])
    print("| connections that could not be opened | %d |" % seen["connect_failed"])
    print("| page loads: served / failed | %d / %d |" % (len(took), len(failed)))
    if took:
        print("| page load median / max | %.0f / %.0f ms |"
              % (statistics.median(took) * 1000, max(took) * 1000))
    sys.exit(0 if took and not failed and max(took) < 2 else 1)


if __name__ == "__main__":
    main()

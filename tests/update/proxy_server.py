#!/usr/bin/env python3
"""A proxy for the updater's tests, on another loopback address than the
release servers' (127.0.0.2) at a free port:

    proxy_server.py LOG

Prints its port on the first line of standard output. Each request line it
gets is appended to LOG. CONNECT opens a tunnel to the host and port named
(so that an HTTPS download through it works); any other request is answered
502, so that a plain-HTTP download through it fails.
"""

import http.server
import select
import socket
import sys

LOG = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def log_request_line(self):
        with open(LOG, "a") as log:
            log.write(self.requestline + "\n")

    def do_CONNECT(self):
        self.log_request_line()
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host, int(port)), timeout=10)
        except OSError:
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        sockets = [self.connection, upstream]
        while True:
            readable, _, _ = select.select(sockets, [], [], 30)
            if not readable:
                break
            for source in readable:
                data = source.recv(1 << 16)
                if not data:
                    upstream.close()
                    return
                (upstream if source is self.connection else self.connection).sendall(data)

    def do_GET(self):
        self.log_request_line()
        self.send_error(502)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.2", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

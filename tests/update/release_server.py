#!/usr/bin/env python3
"""Test release server for the updater's tests, on 127.0.0.1 at a free port.

    release_server.py ROOT [CERT KEY]

Prints its port on the first line of standard output, then serves the files
of ROOT (over HTTPS with CERT and KEY) until it is stopped:

    /files/NAME     the file, with Content-Length
    /chunked/NAME   the file in chunked encoding, its length not announced
    /slow/NAME      the file with Content-Length, after a pause of 1.5 s
    /wait/NAME      the file with Content-Length, once a file NAME.go is in
                    ROOT (the test decides when the download goes on)
    /announce/N     announces N bytes, then waits up to 30 s for the client to
                    hang up before it sends them (a client that reads the
                    body of an announced oversize release gets one)
    /truncated/N    announces N bytes, sends half of them and hangs up
    /status/CODE    an empty response with that status

Every request's path is appended to ROOT/.requests, a line each, before it
is answered: the tests count downloads by it.
"""

import http.server
import os
import shutil
import socket
import ssl
import sys
import time

ROOT = sys.argv[1]
CHUNK = 1 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def file_path(self, name):
        path = os.path.join(ROOT, name)
        if "/" in name or not os.path.isfile(path):
            self.send_status(404)
            return None
        return path

    def send_status(self, code):
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def send_file(self, path):
        self.send_response(200)
        self.send_header("Content-Length", str(os.path.getsize(path)))
        self.end_headers()
        with open(path, "rb") as body:
            shutil.copyfileobj(body, self.wfile, CHUNK)

    def send_chunked(self, path):
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        with open(path, "rb") as body:
            for block in iter(lambda: body.read(CHUNK), b""):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(block), block))
        self.wfile.write(b"0\r\n\r\n")

    def send_announced(self, length):
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()
        self.connection.settimeout(30)
        try:
            if self.connection.recv(1) == b"":
                return  # the client hung up without reading the body
        except socket.timeout:
            pass
        self.connection.settimeout(None)
        block = bytes(CHUNK)
        while length > 0:
            self.wfile.write(block[: min(length, CHUNK)])
            length -= min(length, CHUNK)

    def send_truncated(self, length):
        self.send_response(200)
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.write(bytes(length // 2))

    def do_GET(self):
        self.close_connection = True
        with open(os.path.join(ROOT, ".requests"), "a") as log:
            log.write(self.path + "\n")
        route, _, rest = self.path.lstrip("/").partition("/")
        try:
            if route == "files" and (path := self.file_path(rest)):
                self.send_file(path)
            elif route == "chunked" and (path := self.file_path(rest)):
                self.send_chunked(path)
            elif route == "slow" and (path := self.file_path(rest)):
                time.sleep(1.5)
                self.send_file(path)
            elif route == "wait" and (path := self.file_path(rest)):
                while not os.path.exists(path + ".go"):
                    time.sleep(0.02)
                self.send_file(path)
            elif route == "announce" and rest.isdigit():
                self.send_announced(int(rest))
            elif route == "truncated" and rest.isdigit():
                self.send_truncated(int(rest))
            elif route == "status" and rest.isdigit():
                self.send_status(int(rest))
            elif route not in ("files", "chunked", "slow", "wait"):
                self.send_status(404)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client stopped reading, as it may


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) == 4:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A small loopback server of the upload tests, in front of nginx.

  front_server.py flaky PORT NGINX_PORT   the first two PUTs of each path get 500 (after their
                                          body has been read); later ones go on to nginx, with
                                          their headers, and nginx's answer comes back
  front_server.py hang PORT               takes every connection and never answers

Runs until it is killed.
"""
import http.client
import http.server
import socket
import sys
import threading

FAILS_PER_PATH = 2


def flaky(port, upstream):
    seen = {}
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_PUT(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
            with lock:
                seen[self.path] = seen.get(self.path, 0) + 1
                n = seen[self.path]
            if n <= FAILS_PER_PATH:
                self.answer(500, b"try again\n")
                return
            headers = {k: v for k, v in self.headers.items() if k.lower() not in ("host", "connection")}
            conn = http.client.HTTPConnection("127.0.0.1", upstream, timeout=30)
            conn.request("PUT", self.path, body=body, headers=headers)
            resp = conn.getresponse()
            self.answer(resp.status, resp.read())
            conn.close()

        def answer(self, status, data):
            self.send_response(status)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, fmt, *args):
            # The request line only: headers (the token among them) are never written.
            sys.stderr.write("%s %s\n" % (self.command, self.path))

    http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()


def hang(port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)
    held = []
    while True:
        conn, _ = srv.accept()
        held.append(conn)  # kept open, never read, never answered


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "flaky":
        flaky(port, int(sys.argv[3]))
    elif mode == "hang":
        hang(port)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()

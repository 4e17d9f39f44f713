#!/usr/bin/env python3
"""Small loopback servers of the upload tests: one in front of nginx, and misbehaving ones.

  front_server.py flaky PORT NGINX_PORT   the first two PUTs of each path get 500 (after their
                                          body has been read); later ones go on to nginx, with
                                          their headers, and nginx's answer comes back
  front_server.py hang PORT               takes every connection and never answers; writes
                                          "connection" to stderr for each
  front_server.py hostile PORT            reads each PUT whole, then answers as the first part of
                                          its path says (writes "PUT <path>" to stderr first):
      trickle-headers   the whole answer a byte at a time, headers without end
      trickle-body      503 with its headers at once, then a long body a byte at a time
      trickle-chunked   201, chunked, then chunks without end a byte at a time
      reset-body        201 with a body of 100,000 bytes, reset after 1,000 of them
      reset-request     reset before the body is read

Runs until it is killed. A trickle sends a byte every TRICKLE_S and stops after HOSTILE_LIMIT_S
or when the client has gone.
"""
import http.client
import http.server
import socket
import struct
import sys
import threading
import time

FAILS_PER_PATH = 2
TRICKLE_S = 0.2
HOSTILE_LIMIT_S = 120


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
        sys.stderr.write("connection\n")
        sys.stderr.flush()


def read_request(conn):
    """The request's path (None when the client went first), what came after its headers, and
    its Content-Length."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = conn.recv(65536)
        if not got:
            return None, b"", 0
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1] if len(lines[0].split(" ")) > 1 else "/"
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    return path, rest, length


def reset(conn):
    # SO_LINGER with a zero time: close sends RST, not FIN.
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()


def trickle(conn, data, forever=b""):
    """Sends data, then forever repeatedly, a byte every TRICKLE_S, until the limit."""
    end = time.time() + HOSTILE_LIMIT_S
    i = 0
    while time.time() < end:
        if i < len(data):
            byte = data[i:i + 1]
        elif forever:
            byte = forever[(i - len(data)) % len(forever):][:1]
        else:
            return
        conn.sendall(byte)
        i += 1
        time.sleep(TRICKLE_S)


def hostile_answer(conn):
    path, rest, length = read_request(conn)
    if path is None:
        return
    sys.stderr.write("PUT %s\n" % path)
    sys.stderr.flush()
    kind = path.strip("/").split("/")[0]
    if kind == "reset-request":
        reset(conn)
        return
    while len(rest) < length:
        got = conn.recv(65536)
        if not got:
            return
        rest += got
    if kind == "trickle-headers":
        trickle(conn, b"HTTP/1.1 201 Created\r\nX-Slow: ", b"a")
    elif kind == "trickle-body":
        conn.sendall(b"HTTP/1.1 503 Service Unavailable\r\nContent-Length: 100000\r\n\r\n")
        trickle(conn, b"", b"x")
    elif kind == "trickle-chunked":
        conn.sendall(b"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n")
        trickle(conn, b"", b"1\r\nx\r\n")
    elif kind == "reset-body":
        conn.sendall(b"HTTP/1.1 201 Created\r\nContent-Length: 100000\r\n\r\n" + b"y" * 1000)
        time.sleep(0.1)
        reset(conn)
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def hostile(port):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(64)

    def serve(conn):
        try:
            conn.settimeout(HOSTILE_LIMIT_S)
            hostile_answer(conn)
        except OSError:
            pass  # the client gave up: what these servers are for
        finally:
            try:
                conn.close()
            except OSError:
                pass

    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "flaky":
        flaky(port, int(sys.argv[3]))
    elif mode == "hang":
        hang(port)
    elif mode == "hostile":
        hostile(port)
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()

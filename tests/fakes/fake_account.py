#!/usr/bin/env python3
"""A scriptable stand-in for the account service, and a small forward proxy.

Account mode (default):
    fake_account.py --dir DIR [--cert FILE --key FILE]
Serves HTTP (HTTPS with --cert/--key) on 127.0.0.1, on a free port that it prints on the first
line of standard output. Every answer is looked up afresh in DIR/script.json:

    {"PUT /user/login": {"status": 200, "body": "...", "headers": {"X": "y"},
                         "delay": 0.0, "truncate": false}, ...}

keyed by method and path (without the query). "body" is sent byte for byte as given (UTF-8);
"delay" waits that many seconds before answering; "truncate" announces a longer body than it
sends and closes the connection. "repeat": {"item": TEXT, "count": N, "tail": TEXT} sends
"body", then TEXT N times, then "tail", streamed, so that replies of hundreds of megabytes cost
the fake no memory; a client that stops reading midway is no error. A request without a script entry gets 404 with an empty body.
Every request is appended to DIR/requests.jsonl as {"method", "target", "headers": [[name,
value], ...], "body"}, headers in the order and letter case they arrived.

Proxy mode:
    fake_account.py --proxy --upstream HOST:PORT --dir DIR
A forward proxy on 127.0.0.1 that sends every request, whatever host it names, to HOST:PORT:
plain requests in absolute form are forwarded, CONNECT opens a tunnel. Each one is appended to
DIR/proxy.jsonl as {"method", "target"}.

Both modes end when their parent process goes away, so a test that dies takes them along.
"""

import argparse
import http.server
import json
import os
import select
import socket
import socketserver
import ssl
import threading
import time

LOCK = threading.Lock()


def append_line(path, record):
    with LOCK, open(path, "a", encoding="utf-8") as f:
        f.write(json.dumps(record, ensure_ascii=False) + "\n")


def load_script(directory):
    try:
        with open(os.path.join(directory, "script.json"), encoding="utf-8") as f:
            return json.load(f)
    except FileNotFoundError:
        return {}


class AccountHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = "."

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        append_line(os.path.join(self.directory, "requests.jsonl"), {
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("utf-8", "surrogateescape"),
        })
        key = self.command + " " + self.path.split("?", 1)[0]
        answer = load_script(self.directory).get(key)
        if answer is None:
            answer = {"status": 404, "body": ""}
        time.sleep(float(answer.get("delay", 0)))
        payload = answer.get("body", "").encode("utf-8")
        self.send_response_only(int(answer.get("status", 200)))
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        if answer.get("truncate"):
            self.send_header("Content-Length", str(len(payload) + 100))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(payload)
            self.wfile.flush()
            self.close_connection = True
            return
        repeat = answer.get("repeat")
        if repeat:
            item = repeat["item"].encode("utf-8")
            tail = repeat.get("tail", "").encode("utf-8")
            count = int(repeat["count"])
            self.send_header("Content-Length", str(len(payload) + len(item) * count + len(tail)))
            self.end_headers()
            try:
                self.wfile.write(payload)
                block = max(1, (1 << 20) // max(1, len(item)))
                for start in range(0, count, block):
                    self.wfile.write(item * min(block, count - start))
                self.wfile.write(tail)
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
            return
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_PUT = do_POST = do_PATCH = do_DELETE = do_HEAD = handle_any


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    directory = "."
    upstream = ("127.0.0.1", 0)

    def log_message(self, *args):
        pass

    def record(self):
        append_line(os.path.join(self.directory, "proxy.jsonl"),
                    {"method": self.command, "target": self.path})

    def do_CONNECT(self):
        self.record()
        upstream = socket.create_connection(self.upstream)
        self.send_response_only(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        pipe(self.connection, upstream)
        self.close_connection = True

    def forward(self):
        self.record()
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        # An absolute-form target "http://host/path" becomes "/path" for the upstream.
        target = self.path
        if "://" in target:
            rest = target.split("://", 1)[1]
            target = "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        lines = [f"{self.command} {target} HTTP/1.1"]
        for name, value in self.headers.items():
            if name.lower() not in ("proxy-connection", "connection"):
                lines.append(f"{name}: {value}")
        lines.append("Connection: close")
        upstream = socket.create_connection(self.upstream)
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        while True:
            chunk = upstream.recv(65536)
            if not chunk:
                break
            self.wfile.write(chunk)
        upstream.close()
        self.close_connection = True

    do_GET = do_PUT = do_POST = do_PATCH = do_DELETE = forward


def pipe(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for s in readable:
            data = s.recv(65536)
            if not data:
                return
            (b if s is a else a).sendall(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--proxy", action="store_true")
    parser.add_argument("--upstream")
    args = parser.parse_args()

    if args.proxy:
        host, port = args.upstream.rsplit(":", 1)
        handler = type("Handler", (ProxyHandler,), {"directory": args.dir,
                                                    "upstream": (host, int(port))})
    else:
        handler = type("Handler", (AccountHandler,), {"directory": args.dir})
    server = Server(("127.0.0.1", 0), handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)

    threading.Thread(target=server.serve_forever, daemon=True).start()
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(0.2)
    os._exit(0)


if __name__ == "__main__":
    main()

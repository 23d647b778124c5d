#!/usr/bin/env python3
"""A programmable HTTP/1.1 server for tests (the base of every HTTP stand-in).

Listens on 127.0.0.1 on a free port, plain or TLS (--cert/--key, PEM files),
and on a second free port for control. Prints "READY <port> <control-port>"
once both listen.

Control: a client connects to the control port, sends one JSON object on one
line and reads one JSON line back, then the connection closes:
  {"op": "program", "method": "POST" | "*", "path": "/x", "answer": {...}}
      answer: {"status": 200, "headers": [[name, value], ...], "body_b64": "...",
               "delay_ms": 0, "held": false, "never_answer": false, "chunked": false}
      The latest answer for a method and path wins; "*" matches any method.
      A request that matches nothing gets 404 with the body "no route".
  {"op": "requests"} -> {"requests": [{"method", "path", "query",
      "headers": [[name, value], ...], "body_b64"}, ...]} in arrival order
  {"op": "release"}  -> answers the held requests, and every later held one at once
  {"op": "reset"}    -> forgets the answers and the requests, and holds again
Every answer to a control request is {"ok": true, ...} or {"ok": false, "error": "..."}.

A request is recorded as soon as its body has been read, before any delay.
"held" keeps the answer until the test releases it (a wait on a condition,
where a delay would be a guess at how long the client takes).
"never_answer" holds the connection open without a word until the stub ends;
"chunked" sends the body with chunked transfer coding and no Content-Length.

Plugins (--plugin NAME, a module next to this script) make a stand-in of a
service out of the stub: NAME.install(stub) may call
stub.add_handler(method, path_prefix, fn), where fn(method, path, body) gives
an answer dict as above; such handlers answer requests for which no answer is
programmed (programmed answers win); stub.base_url is the stub's own address
once it listens. A plugin's control(req) answers control ops that the stub
does not know.
"""
import argparse
import base64
import http.server
import json
import socketserver
import ssl
import sys
import threading
import time

MAX_BODY = 64 * 1024 * 1024
MAX_DELAY_MS = 600 * 1000

lock = threading.Lock()
routes = {}  # (method, path) -> answer; guarded by lock
recorded = []  # guarded by lock
stopping = threading.Event()
released = threading.Event()  # set by the "release" op; cleared by "reset"
handlers = []  # (method, path prefix, fn) of the plugins; set before serving
plugins = []


class PluginApi:
    # The stub's own address ("http://127.0.0.1:<port>", https with --cert),
    # set once it listens, before the first request.
    base_url = None

    @staticmethod
    def add_handler(method, prefix, fn):
        handlers.append((method, prefix, fn))


def answer_for(method, path, body=b""):
    with lock:
        found = routes.get((method, path)) or routes.get(("*", path))
    if found is not None:
        return found
    for m, prefix, fn in handlers:
        if m == method and path.startswith(prefix):
            return fn(method, path, body)
    return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # quiet
        pass

    def setup(self):
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(30)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    def handle_one_request(self):
        try:
            super().handle_one_request()
        except (ConnectionError, ssl.SSLError, TimeoutError):
            self.close_connection = True

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
                if len(body) > MAX_BODY:
                    raise ValueError("body too large")
        length = int(self.headers.get("Content-Length", "0") or "0")
        if length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length) if length > 0 else b""

    def serve(self):
        path, _, query = self.path.partition("?")
        body = self.read_body()
        with lock:
            recorded.append({
                "method": self.command,
                "path": path,
                "query": query,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body_b64": base64.b64encode(body).decode("ascii"),
            })
        answer = answer_for(self.command, path, body)
        if answer is None:
            answer = {"status": 404, "body_b64": base64.b64encode(b"no route").decode("ascii")}
        if answer.get("never_answer"):
            stopping.wait()
            self.close_connection = True
            return
        if answer.get("held"):
            while not released.wait(0.05):
                if stopping.is_set():
                    return
        delay = min(int(answer.get("delay_ms", 0)), MAX_DELAY_MS)
        if delay > 0 and stopping.wait(delay / 1000.0):
            return
        status = int(answer.get("status", 200))
        out = base64.b64decode(answer.get("body_b64", ""))
        chunked = bool(answer.get("chunked"))
        self.send_response_only(status)
        names = set()
        for name, value in answer.get("headers", []):
            self.send_header(name, value)
            names.add(name.lower())
        no_body = self.command == "HEAD" or status in (204, 304) or 100 <= status < 200
        if chunked and not no_body:
            self.send_header("Transfer-Encoding", "chunked")
        elif "content-length" not in names and status not in (204, 304) and not 100 <= status < 200:
            self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        if no_body:
            return
        if chunked:
            for at in range(0, len(out), 65536):
                piece = out[at:at + 65536]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(out)

    do_GET = do_HEAD = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = serve


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):  # a client that went away is no news
        pass


class Control(socketserver.StreamRequestHandler):
    def handle(self):
        line = self.rfile.readline(16 * 1024 * 1024)
        try:
            reply = self.run(json.loads(line))
        except Exception as exc:  # report anything to the test
            reply = {"ok": False, "error": repr(exc)}
        self.wfile.write((json.dumps(reply) + "\n").encode())

    @staticmethod
    def run(req):
        op = req.get("op")
        with lock:
            if op == "program":
                routes[(req["method"], req["path"])] = req["answer"]
                return {"ok": True}
            if op == "requests":
                return {"ok": True, "requests": list(recorded)}
            if op == "release":
                released.set()
                return {"ok": True}
            if op == "reset":
                routes.clear()
                recorded.clear()
                released.clear()
                return {"ok": True}
        for plugin in plugins:
            if hasattr(plugin, "control"):
                reply = plugin.control(req)
                if reply is not None:
                    return reply
        return {"ok": False, "error": "unknown op %r" % (op,)}


class ControlServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--plugin", action="append", default=[])
    args = parser.parse_args()
    for name in args.plugin:
        plugin = __import__(name)
        plugin.install(PluginApi)
        plugins.append(plugin)
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        # The handshake runs on the connection's own thread (Handler.setup), so
        # a client that never finishes it holds up no one else.
        server.socket = ctx.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    PluginApi.base_url = "%s://127.0.0.1:%d" % ("https" if args.cert else "http", server.server_address[1])
    control = ControlServer(("127.0.0.1", 0), Control)
    threading.Thread(target=control.serve_forever, daemon=True).start()
    print("READY %d %d" % (server.server_address[1], control.server_address[1]), flush=True)
    try:
        server.serve_forever()
    finally:
        stopping.set()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A small Fluentd forward-protocol listener for tests.

Listens on 127.0.0.1 (port given, 0 for a free one), prints the port on the
first line of standard output, and appends every entry it receives to the
output file as one JSON line: {"tag": ..., "time": [sec, nsec] | sec,
"record": [[key, value], ...]} with the record's keys in wire order. A
message that cannot be decoded adds {"error": "..."}.
"""
import argparse
import json
import socket
import struct
import sys
import threading

import msgpack

lock = threading.Lock()


def emit(out, obj):
    with lock:
        out.write(json.dumps(obj) + "\n")
        out.flush()


def event_time(t):
    if isinstance(t, msgpack.ExtType):
        if t.code != 0 or len(t.data) != 8:
            raise ValueError("bad EventTime ext %r" % (t,))
        return list(struct.unpack(">II", t.data))
    if isinstance(t, int):
        return t
    raise ValueError("bad time %r" % (t,))


def record(r):
    if not isinstance(r, dict):
        raise ValueError("record is not a map: %r" % (r,))
    return [[k, v] for k, v in r.items()]


def handle_message(out, msg):
    if not isinstance(msg, list) or len(msg) < 2 or not isinstance(msg[0], str):
        raise ValueError("not a forward-protocol message: %r" % (msg,))
    tag = msg[0]
    if isinstance(msg[1], list):  # Forward mode
        for entry in msg[1]:
            emit(out, {"tag": tag, "time": event_time(entry[0]), "record": record(entry[1])})
    else:  # Message mode
        emit(out, {"tag": tag, "time": event_time(msg[1]), "record": record(msg[2])})


def serve(conn, out):
    unpacker = msgpack.Unpacker(raw=False, strict_map_key=True)
    with conn:
        while True:
            data = conn.recv(65536)
            if not data:
                return
            unpacker.feed(data)
            try:
                for msg in unpacker:
                    handle_message(out, msg)
            except Exception as e:  # noqa: BLE001 - reported to the test
                emit(out, {"error": str(e)})
                return


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--out", required=True)
    args = p.parse_args()
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(16)
    out = open(args.out, "a", encoding="utf-8")
    print(srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, out), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

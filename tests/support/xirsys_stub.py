"""Plugin of http_stub.py: the Xirsys TURN service stand-in.

Unless a test programs other answers:
  PUT /_turn/rudurar -> 200, {"s": "ok", "v": {"iceServers": [STUN, TURN with user and credential]}}
"""
import base64
import json

DOCUMENT = {"s": "ok", "v": {"iceServers": [
    {"url": "stun:turn.xirsys.test:3478"},
    {"username": "xu", "credential": "xc", "url": "turn:turn.xirsys.test:3478?transport=udp"},
]}}


def turn(method, path, body):
    if path != "/_turn/rudurar":
        return None
    return {"status": 200, "headers": [["Content-Type", "application/json"]],
            "body_b64": base64.b64encode(json.dumps(DOCUMENT).encode()).decode("ascii")}


def install(stub):
    stub.add_handler("PUT", "/_turn/", turn)

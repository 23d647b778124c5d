"""Plugin of http_stub.py: the Twilio REST API stand-in (network-traversal tokens).

Unless a test programs other answers:
  POST /2010-04-01/Accounts/<sid>/Tokens.json -> 200, a token whose "ice_servers"
      hold a STUN entry and a TURN entry with user name and credential
"""
import base64
import json
import urllib.parse

PREFIX = "/2010-04-01/Accounts/"


def token(method, path, body):
    sid, _, rest = path[len(PREFIX):].partition("/")
    if rest != "Tokens.json":
        return None
    doc = {
        "username": "tu", "password": "tp", "account_sid": urllib.parse.unquote(sid), "ttl": "86400",
        "ice_servers": [
            {"url": "stun:global.twilio.test:3478", "urls": "stun:global.twilio.test:3478"},
            {"url": "turn:global.twilio.test:3478?transport=udp", "username": "tu", "credential": "tc"},
        ],
        "date_created": "Sun, 13 Dec 2026 21:00:00 +0000", "date_updated": "Sun, 13 Dec 2026 21:00:00 +0000",
    }
    return {"status": 200, "headers": [["Content-Type", "application/json"]],
            "body_b64": base64.b64encode(json.dumps(doc).encode()).decode("ascii")}


def install(stub):
    stub.add_handler("POST", PREFIX, token)

"""Plugin of http_stub.py: the identity-service stand-in for a development run.

Unless a test programs other answers, it keeps client applications and users
in memory and answers what the server asks at start-up and when it provisions
users:
  GET    /client              -> 200, the list of registered applications
  POST   /client              -> 200, {"client": <the application with a new "client_id">}
  PUT    /client/<id>         -> 200, the application as replaced; 404 when unknown
  POST   /user                -> 200, {"user_id": <the body's user_id>}
  PUT    /user                -> 200, {"user_id": ...}; PUT /user/<id>/password likewise
  DELETE /user/<id>           -> 200
  GET    /openid/.well-known/openid-configuration -> the discovery document, whose
                              "jwks_uri" is the key set's absolute address
  GET    /openid/jwks         -> the key set: empty, or the public half of the
                              signing key named by MORSK_STANDIN_KEY
  POST   /openid/token        -> with a signing key, a password grant
                              (grant_type=password&username=..&password=.., form-encoded)
                              for a user provisioned with POST /user: 200,
                              {"access_token": <RS256 token, "sub" the user's id>, ...};
                              400 {"error": "invalid_grant"} otherwise

MORSK_STANDIN_KEY: the path of a PEM RSA private key (a development run makes
one). Passwords are kept as salted scrypt digests, never as given.
"""
import base64
import hashlib
import hmac
import json
import os
import secrets
import threading
import time
import urllib.parse
import uuid

lock = threading.Lock()
clients = {}  # client_id -> application; guarded by lock
users = {}  # username -> {"user_id", "salt", "digest"}; guarded by lock
stub_api = None  # the stub, for its own address
signing_key = None  # set by install() when MORSK_STANDIN_KEY names a key
KEY_ID = "standin"
TOKEN_SECONDS = 3600


def answer(status, document=None):
    body = b"" if document is None else json.dumps(document).encode()
    headers = [["Content-Type", "application/json"]] if document is not None else []
    return {"status": status, "headers": headers, "body_b64": base64.b64encode(body).decode("ascii")}


def parse(body):
    try:
        return json.loads(body)
    except ValueError:
        return None


def client_list(method, path, body):
    if path.rstrip("/") != "/client":
        return answer(404)
    with lock:
        return answer(200, list(clients.values()))


def client_create(method, path, body):
    app = parse(body)
    if not isinstance(app, dict):
        return answer(400)
    app["client_id"] = str(uuid.uuid4())
    with lock:
        clients[app["client_id"]] = app
    return answer(200, {"client": app})


def client_update(method, path, body):
    client_id = path[len("/client/"):]
    app = parse(body)
    with lock:
        if client_id not in clients or not isinstance(app, dict):
            return answer(404)
        app["client_id"] = client_id
        clients[client_id] = app
    return answer(200, app)


def digest(password, salt):
    return hashlib.scrypt(password.encode(), salt=salt, n=2**14, r=8, p=1)


def remember(username, user_id, password):
    salt = secrets.token_bytes(16)
    users[username] = {"user_id": user_id, "salt": salt, "digest": digest(password, salt)}


def user_write(method, path, body):
    doc = parse(body)
    user_id = doc.get("user_id") if isinstance(doc, dict) else None
    if user_id is None and path.startswith("/user/"):
        user_id = path.split("/")[2]
    if not isinstance(user_id, str):
        return answer(400)
    username = doc.get("username")
    password = doc.get("password")
    with lock:
        known = next((name for name, u in users.items() if u["user_id"] == user_id), None)
        if isinstance(password, str) and (isinstance(username, str) or known is not None):
            remember(username if isinstance(username, str) else known, user_id, password)
            if known is not None and isinstance(username, str) and known != username:
                del users[known]
        elif known is not None and isinstance(username, str) and known != username:
            users[username] = users.pop(known)
    return answer(200, {"user_id": user_id})


def user_delete(method, path, body):
    user_id = path[len("/user/"):]
    with lock:
        for name in [n for n, u in users.items() if u["user_id"] == user_id]:
            del users[name]
    return answer(200)


def discovery(method, path, body):
    return answer(200, {"issuer": "morsk-standin", "jwks_uri": stub_api.base_url + "/openid/jwks"})


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode("ascii")


def jwks(method, path, body):
    if signing_key is None:
        return answer(200, {"keys": []})
    numbers = signing_key.public_key().public_numbers()
    as_bytes = lambda v: v.to_bytes((v.bit_length() + 7) // 8, "big")
    key = {"kty": "RSA", "use": "sig", "alg": "RS256", "kid": KEY_ID,
           "n": b64url(as_bytes(numbers.n)), "e": b64url(as_bytes(numbers.e))}
    return answer(200, {"keys": [key]})


def signed_token(claims):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    header = {"alg": "RS256", "typ": "JWT", "kid": KEY_ID}
    signing_input = b64url(json.dumps(header).encode()) + "." + b64url(json.dumps(claims).encode())
    signature = signing_key.sign(signing_input.encode("ascii"), padding.PKCS1v15(), hashes.SHA256())
    return signing_input + "." + b64url(signature)


def token(method, path, body):
    form = urllib.parse.parse_qs(body.decode("utf-8", "replace"))
    one = lambda name: form.get(name, [None])[0]
    if signing_key is None or one("grant_type") != "password":
        return answer(400, {"error": "unsupported_grant_type"})
    username, password = one("username"), one("password")
    with lock:
        user = users.get(username) if username is not None else None
    if user is None or password is None or not hmac.compare_digest(digest(password, user["salt"]), user["digest"]):
        return answer(400, {"error": "invalid_grant"})
    now = int(time.time())
    claims = {"iss": stub_api.base_url, "sub": user["user_id"], "obj": "", "iat": now, "exp": now + TOKEN_SECONDS,
              "aud": "kiv-server", "scope": "openid", "usr": username}
    return answer(200, {"access_token": signed_token(claims), "token_type": "Bearer", "expires_in": TOKEN_SECONDS})


def install(stub):
    global stub_api, signing_key
    stub_api = stub
    key_path = os.environ.get("MORSK_STANDIN_KEY")
    if key_path:
        from cryptography.hazmat.primitives import serialization
        with open(key_path, "rb") as f:
            signing_key = serialization.load_pem_private_key(f.read(), password=None)
    stub.add_handler("GET", "/client", client_list)
    stub.add_handler("POST", "/client", client_create)
    stub.add_handler("PUT", "/client/", client_update)
    stub.add_handler("POST", "/user", user_write)
    stub.add_handler("PUT", "/user", user_write)
    stub.add_handler("DELETE", "/user/", user_delete)
    stub.add_handler("GET", "/openid/.well-known/openid-configuration", discovery)
    stub.add_handler("GET", "/openid/jwks", jwks)
    stub.add_handler("POST", "/openid/token", token)


def control(req):
    return None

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
  GET    /openid/.well-known/openid-configuration, /openid/jwks -> an empty key set
"""
import base64
import json
import threading
import uuid

lock = threading.Lock()
clients = {}  # client_id -> application; guarded by lock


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


def user_write(method, path, body):
    doc = parse(body)
    user_id = doc.get("user_id") if isinstance(doc, dict) else None
    if user_id is None and path.startswith("/user/"):
        user_id = path.split("/")[2]
    if not isinstance(user_id, str):
        return answer(400)
    return answer(200, {"user_id": user_id})


def user_delete(method, path, body):
    return answer(200)


def discovery(method, path, body):
    return answer(200, {"issuer": "morsk-standin", "jwks_uri": "/openid/jwks"})


def jwks(method, path, body):
    return answer(200, {"keys": []})


def install(stub):
    stub.add_handler("GET", "/client", client_list)
    stub.add_handler("POST", "/client", client_create)
    stub.add_handler("PUT", "/client/", client_update)
    stub.add_handler("POST", "/user", user_write)
    stub.add_handler("PUT", "/user", user_write)
    stub.add_handler("DELETE", "/user/", user_delete)
    stub.add_handler("GET", "/openid/.well-known/openid-configuration", discovery)
    stub.add_handler("GET", "/openid/jwks", jwks)


def control(req):
    return None

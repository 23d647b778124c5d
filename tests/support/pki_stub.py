"""Plugin of http_stub.py: the PKI server stand-in.

At start it makes a throw-away CA (pki_ca.TestCa). Unless a test programs
other answers, it serves the three requests of the PKI protocol:
  GET  /chain/<name>  -> 200, the CA certificate (PEM), whatever the name
  POST /name          -> 200, the common name of the CSR in {"csr": ...}; 400 when there is none
  POST /signcert      -> 200, the CSR of {"csr": ..., "ca": ...} signed by the CA; 400 for a bad CSR
Control op {"op": "ca_chain"} -> {"ok": true, "chain": PEM}.
"""
import base64
import json

import pki_ca

ca = None


def answer(status, text):
    return {"status": status, "headers": [["Content-Type", "text/plain; charset=utf-8"]],
            "body_b64": base64.b64encode(text.encode()).decode("ascii")}


def csr_of(body):
    try:
        csr = json.loads(body).get("csr")
    except (ValueError, AttributeError):
        return None
    return csr if isinstance(csr, str) else None


def chain(method, path, body):
    return answer(200, ca.chain)


def common_name(method, path, body):
    csr = csr_of(body)
    name = ca.common_name(csr) if csr else None
    return answer(200, name) if name is not None else answer(400, "no common name")


def sign(method, path, body):
    csr = csr_of(body)
    try:
        return answer(200, ca.sign(csr)) if csr else answer(400, "no csr")
    except ValueError as exc:
        return answer(400, str(exc))


def install(stub):
    global ca
    ca = pki_ca.TestCa()
    stub.add_handler("GET", "/chain/", chain)
    stub.add_handler("POST", "/name", common_name)
    stub.add_handler("POST", "/signcert", sign)


def control(req):
    if req.get("op") == "ca_chain":
        return {"ok": True, "chain": ca.chain}
    return None

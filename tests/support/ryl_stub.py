"""Plugin of http_stub.py: the relay server stand-in.

Unless a test programs other answers:
  POST /ryl/association/<session id> -> 200, empty body
"""


def associate(method, path, body):
    return {"status": 200}


def install(stub):
    stub.add_handler("POST", "/ryl/association/", associate)

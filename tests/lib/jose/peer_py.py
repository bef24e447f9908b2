# The second independent JOSE peer: python3-jwt with python3-cryptography.
#   peer_py.py mint    in: ["RS256", ...]              out: [{alg, pem, token}]
#   peer_py.py verify  in: [{alg, pem, token}]         out: [{alg, ok, claims|error}]
import json
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, rsa

CURVES = {"ES256": ec.SECP256R1(), "ES384": ec.SECP384R1(), "ES512": ec.SECP521R1()}


def key_for(alg):
    if alg in CURVES:
        return ec.generate_private_key(CURVES[alg])
    if alg == "EdDSA":
        return ed25519.Ed25519PrivateKey.generate()
    return rsa.generate_private_key(public_exponent=65537, key_size=2048)


def mint(algs):
    out = []
    for alg in algs:
        key = key_for(alg)
        pem = key.public_key().public_bytes(
            serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo).decode()
        token = jwt.encode({"sub": "py", "alg_used": alg}, key, algorithm=alg, headers={"kid": "py-" + alg})
        out.append({"alg": alg, "pem": pem, "token": token})
    return out


def verify(items):
    out = []
    for item in items:
        try:
            claims = jwt.decode(item["token"], item["pem"], algorithms=[item["alg"]],
                                options={"verify_aud": False})
            out.append({"alg": item["alg"], "ok": True, "claims": claims})
        except Exception as e:  # every refusal is a result here
            out.append({"alg": item["alg"], "ok": False, "error": type(e).__name__})
    return out


mode = sys.argv[1]
data = json.load(sys.stdin)
print(json.dumps(mint(data) if mode == "mint" else verify(data)))

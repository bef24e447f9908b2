# Mints permission tokens with python3-jwt for the API host's tests.
#   mint_py.py  in: [{alg, key: PEM private key path, claims, forge?}]  out: ["token", ...]
# forge: "none" (unsigned), "hs256pub" (HS256 keyed with the public key's
# PEM), "der" (an ES token whose signature is DER instead of R||S).
import base64
import hashlib
import hmac
import json
import sys

import jwt
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature


def b64(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def unb64(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def mint(item):
    with open(item["key"], "rb") as f:
        key = serialization.load_pem_private_key(f.read(), password=None)
    claims = item["claims"]
    forge = item.get("forge", "")
    if forge == "none":
        head = b64(json.dumps({"alg": "none", "typ": "JWT"}).encode())
        return head + "." + b64(json.dumps(claims).encode()) + "."
    if forge == "hs256pub":
        pub = key.public_key().public_bytes(serialization.Encoding.PEM,
                                            serialization.PublicFormat.SubjectPublicKeyInfo)
        head = b64(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        signing = head + "." + b64(json.dumps(claims).encode())
        return signing + "." + b64(hmac.new(pub, signing.encode(), hashlib.sha256).digest())
    target = item.get("length", 0)
    if target:
        # Pad the claims and the header until the token has exactly this
        # many bytes (either part alone cannot reach every length).
        base = len(jwt.encode(dict(claims, pad=""), key, algorithm=item["alg"]))
        n0 = max(0, (target - base) * 3 // 4)
        for kid in range(0, 4):
            for n in range(max(0, n0 - 24), n0 + 24):
                c = dict(claims, pad="x" * n)
                token = jwt.encode(c, key, algorithm=item["alg"], headers={"kid": "k" * kid})
                if len(token) == target:
                    return token
        raise SystemExit("no token of length %d" % target)
    token = jwt.encode(claims, key, algorithm=item["alg"])
    if forge == "der":
        head, body, sig = token.split(".")
        raw = unb64(sig)
        half = len(raw) // 2
        der = encode_dss_signature(int.from_bytes(raw[:half], "big"), int.from_bytes(raw[half:], "big"))
        token = head + "." + body + "." + b64(der)
    return token


print(json.dumps([mint(i) for i in json.load(sys.stdin)]))

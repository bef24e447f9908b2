# Independent Python peers of the signaling link's tests (Debian's
# python3-jwt and python3-websockets).
#
#   peer_py.py verify < {"alg", "publicKeyPEM", "token"}  -> {"ok", "header", "claims"}
#   peer_py.py wss CERT KEY  -> {"port"}; greets each connection with
#       {"type":"hello"} and echoes what it receives.
import asyncio
import json
import ssl
import sys


def verify():
    import jwt
    inp = json.load(sys.stdin)
    try:
        claims = jwt.decode(inp["token"], inp["publicKeyPEM"], algorithms=[inp["alg"]])
        print(json.dumps({"ok": True, "header": jwt.get_unverified_header(inp["token"]), "claims": claims}))
    except Exception as e:  # the failure is the answer
        print(json.dumps({"ok": False, "error": str(e)}))


async def serve(cert, key):
    import websockets
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    async def handler(ws, *args):
        await ws.send(json.dumps({"type": "hello"}))
        async for m in ws:
            await ws.send(m)

    async with websockets.serve(handler, "127.0.0.1", 0, ssl=ctx) as server:
        port = next(iter(server.sockets)).getsockname()[1]
        print(json.dumps({"port": port}), flush=True)
        await asyncio.Future()


if __name__ == "__main__":
    if sys.argv[1] == "verify":
        verify()
    elif sys.argv[1] == "wss":
        asyncio.run(serve(sys.argv[2], sys.argv[3]))
    else:
        sys.exit(2)

# A second device API websocket (python3-websockets): echoes text frames,
# answers "binary" with one binary frame and "empty" with an empty text
# frame. The first line on stdout is {"port"}.
import asyncio
import json
import sys

import websockets


async def serve(ws, path=None):
    async for m in ws:
        if isinstance(m, bytes):
            continue
        cmd = m[1:-1] if len(m) >= 2 and m[0] == '"' and m[-1] == '"' else m
        if cmd == "binary":
            await ws.send(b"\x01\x02")
        elif cmd == "empty":
            await ws.send("")
        else:
            await ws.send(m)


async def main():
    async with websockets.serve(serve, "127.0.0.1", 0, max_size=8 << 20) as server:
        port = server.sockets[0].getsockname()[1]
        print(json.dumps({"port": port}), flush=True)
        await asyncio.Future()


asyncio.run(main())

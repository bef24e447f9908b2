"""An answering WebRTC peer on aiortc, driven by JSON lines on stdin.

Every data channel echoes what it receives, as text or binary as it came,
but those of "get", which fetch over TLS inside the channel (ssl.MemoryBIO
over its messages) as a remote user of the local HTTPS API would.

In:  {"offer": sdp} {"candidate": text, "sdpMid": mid, "sdpMLineIndex": n} {"close": true}
     {"open": label, "greet": n} (a channel of its own; once open it sends n bytes) {"closeChannel": label}
     {"get": label, "path": p, "progress": n (report every n bytes, optional), "close": false (keep the
     channel open after the response; it is closed by default)}
Out: {"answer": sdp} {"state": name} {"error": text}
     {"channel": label} {"opened": label} {"closed": label}
     {"progress": label, "bytes": n} {"response": label, "status": n, "bytes": n}
Argument 1 (optional): JSON list of ICE servers [{"urls": [...], "username": u, "credential": c}],
argument 2 (optional): "relay" for the relay-only policy (aiortc gathers all; unused).
"""
import asyncio
import json
import ssl
import sys

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def fetch(pc, label, path, progress, close):
    ch = pc.createDataChannel(label)
    opened = asyncio.Event()
    ch.on("open", opened.set)
    queue = asyncio.Queue()
    ch.on("message", lambda m: queue.put_nowait(m if isinstance(m, bytes) else m.encode()))
    ch.on("close", lambda: queue.put_nowait(None))
    await opened.wait()
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")

    def flush():
        data = outgoing.read()
        if data:
            ch.send(data)

    async def feed():
        m = await queue.get()
        if m is None:
            raise ConnectionError("the channel closed")
        incoming.write(m)

    while True:
        try:
            tls.do_handshake()
            break
        except ssl.SSLWantReadError:
            flush()
            await feed()
    flush()
    tls.write(("GET %s HTTP/1.1\r\nHost: localhost\r\n\r\n" % path).encode())
    flush()
    data = b""
    status, length, body, reported = 0, None, 0, 0
    while length is None or body < length:
        try:
            chunk = tls.read(1 << 20)
            if not chunk:
                break
            data += chunk
        except ssl.SSLWantReadError:
            flush()
            await feed()
            continue
        if length is None and b"\r\n\r\n" in data:
            head, data = data.split(b"\r\n\r\n", 1)
            lines = head.decode().split("\r\n")
            status = int(lines[0].split(" ")[1])
            length = 0
            for h in lines[1:]:
                k, _, v = h.partition(":")
                if k.strip().lower() == "content-length":
                    length = int(v)
        if length is not None:
            body += len(data)
            data = b""
            if progress and body - reported >= progress:
                reported = body
                out({"progress": label, "bytes": body})
    out({"response": label, "status": status, "bytes": body})
    if close:
        ch.close()


async def main():
    servers = json.loads(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else []
    config = RTCConfiguration(iceServers=[RTCIceServer(**s) for s in servers])
    pc = RTCPeerConnection(configuration=config)

    @pc.on("connectionstatechange")
    def on_state():
        out({"state": pc.connectionState})

    channels = {}
    tasks = set()

    async def run(coro):
        try:
            await coro
        except Exception as e:  # reported to the test, which fails on it
            out({"error": repr(e)})

    def watch(channel, greet):
        channels[channel.label] = channel

        @channel.on("message")
        def on_message(message):
            channel.send(message)

        @channel.on("close")
        def on_close():
            out({"closed": channel.label})

        def on_open():
            out({"opened": channel.label})
            if greet:
                data = (channel.label * (greet // len(channel.label) + 1))[:greet]
                channel.send(data.encode())

        if channel.readyState == "open":
            on_open()
        else:
            channel.on("open", on_open)

    @pc.on("datachannel")
    def on_channel(channel):
        out({"channel": channel.label})
        watch(channel, 0)

    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        msg = json.loads(line)
        try:
            if "offer" in msg:
                await pc.setRemoteDescription(RTCSessionDescription(sdp=msg["offer"], type="offer"))
                await pc.setLocalDescription(await pc.createAnswer())
                out({"answer": pc.localDescription.sdp})
            elif "candidate" in msg:
                text = msg["candidate"]
                if text.startswith("candidate:"):
                    text = text[len("candidate:"):]
                c = candidate_from_sdp(text)
                # The signaling gives no mid; the only section is the data one.
                c.sdpMid = msg.get("sdpMid") or "0"
                c.sdpMLineIndex = msg.get("sdpMLineIndex", 0)
                await pc.addIceCandidate(c)
            elif "open" in msg:
                watch(pc.createDataChannel(msg["open"]), msg.get("greet", 0))
            elif "get" in msg:
                t = asyncio.ensure_future(run(fetch(pc, msg["get"], msg["path"], msg.get("progress", 0),
                                                    msg.get("close", True))))
                tasks.add(t)
                t.add_done_callback(tasks.discard)
            elif "closeChannel" in msg:
                if msg["closeChannel"] in channels:
                    channels[msg["closeChannel"]].close()
            elif "close" in msg:
                await pc.close()
                out({"closed": True})
        except Exception as e:  # reported to the test, which fails on it
            out({"error": repr(e)})
    await pc.close()


asyncio.run(main())

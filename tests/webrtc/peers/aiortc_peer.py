"""An answering WebRTC peer on aiortc, driven by JSON lines on stdin.

Every data channel echoes what it receives, as text or binary as it came.

In:  {"offer": sdp} {"candidate": text, "sdpMid": mid, "sdpMLineIndex": n} {"close": true}
     {"open": label, "greet": n} (a channel of its own; once open it sends n bytes) {"closeChannel": label}
Out: {"answer": sdp} {"state": name} {"error": text}
     {"channel": label} {"opened": label} {"closed": label}
Argument 1 (optional): JSON list of ICE servers [{"urls": [...], "username": u, "credential": c}],
argument 2 (optional): "relay" for the relay-only policy (aiortc gathers all; unused).
"""
import asyncio
import json
import sys

from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp


def out(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main():
    servers = json.loads(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] else []
    config = RTCConfiguration(iceServers=[RTCIceServer(**s) for s in servers])
    pc = RTCPeerConnection(configuration=config)

    @pc.on("connectionstatechange")
    def on_state():
        out({"state": pc.connectionState})

    channels = {}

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

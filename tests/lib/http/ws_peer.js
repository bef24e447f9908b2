// An independent websocket peer (npm "ws") for the server-layer tests.
//
//   node ws_peer.js client URL [PROTOCOL]
//     Connects, sends a text and a binary message, a ping, then "close-me";
//     prints one JSON line per event: {"open":proto}, {"text":...},
//     {"binary":[bytes]}, {"pong":...}, {"close":code,"reason":...}.
//   node ws_peer.js server
//     Echo server on 127.0.0.1 and a free port; prints {"port":N}. It
//     answers "close-me" by closing with 4002 "server bye" and prints each
//     close it sees as {"closed":code,"reason":...}. Runs until SIGTERM.
"use strict";
const WebSocket = require("ws");

function out(obj) {
  process.stdout.write(JSON.stringify(obj) + "\n");
}

const mode = process.argv[2];
if (mode === "client") {
  const url = process.argv[3];
  const proto = process.argv[4];
  const ws = proto ? new WebSocket(url, proto) : new WebSocket(url);
  ws.on("open", () => {
    out({ open: ws.protocol });
    ws.send("hello from node");
    ws.send(Buffer.from([0, 1, 2, 255]));
    ws.ping("node-ping");
  });
  let got = 0;
  ws.on("message", (data, isBinary) => {
    if (isBinary) out({ binary: Array.from(data) });
    else out({ text: data.toString() });
    if (++got === 2) ws.send("close-me");
  });
  ws.on("pong", (data) => out({ pong: data.toString() }));
  ws.on("close", (code, reason) => {
    out({ close: code, reason: reason.toString() });
    process.exit(0);
  });
  ws.on("error", (e) => {
    out({ error: String(e.message) });
    process.exit(1);
  });
} else if (mode === "server") {
  const wss = new WebSocket.Server({ host: "127.0.0.1", port: 0, handleProtocols: (ps) => (ps.size ? [...ps][0] : false) });
  wss.on("listening", () => out({ port: wss.address().port }));
  wss.on("connection", (ws, req) => {
    out({ connected: req.url, xff: req.headers["x-forwarded-for"] || "" });
    ws.on("message", (data, isBinary) => {
      if (!isBinary && data.toString() === "close-me") {
        ws.close(4002, "server bye");
        return;
      }
      ws.send(data, { binary: isBinary });
    });
    ws.on("close", (code, reason) => out({ closed: code, reason: reason.toString() }));
  });
  process.on("SIGTERM", () => process.exit(0));
} else {
  process.stderr.write("usage: ws_peer.js client URL [PROTOCOL] | server\n");
  process.exit(2);
}

// Independent peers of the signaling link's tests.
//
//   node peers.js wss CERT KEY [nopong]   a wss server (npm ws on https.createServer);
//       prints {"port"}; greets every connection with {"type":"hello"}, echoes
//       what it receives and prints {"url"} per connection and {"got"} per message;
//       with "nopong" it never answers pings.
//   node peers.js socks [USER PASS]       a SOCKS5 server (npm socksv5); prints {"port"}
//       and {"connect": "host:port"} per tunnel.
//   node peers.js verify < {"alg", "publicKeyPEM", "token"}   npm jose jwtVerify;
//       prints {"ok", "header", "payloadText"} or {"ok": false, "error"}.
"use strict";
const fs = require("fs");

function out(o) {
  process.stdout.write(JSON.stringify(o) + "\n");
}

const mode = process.argv[2];
if (mode === "wss") {
  const https = require("https");
  const { WebSocketServer } = require("ws");
  const server = https.createServer({ cert: fs.readFileSync(process.argv[3]), key: fs.readFileSync(process.argv[4]) });
  const wss = new WebSocketServer({ server, autoPong: process.argv[5] !== "nopong" });
  wss.on("connection", (ws, req) => {
    out({ url: req.url });
    ws.send(JSON.stringify({ type: "hello" }));
    ws.on("message", (data) => {
      out({ got: data.toString() });
      ws.send(data.toString());
    });
  });
  server.listen(0, "127.0.0.1", () => out({ port: server.address().port }));
} else if (mode === "socks") {
  const socks = require("socksv5");
  const user = process.argv[3];
  const pass = process.argv[4];
  const srv = socks.createServer((info, accept) => {
    out({ connect: info.dstAddr + ":" + info.dstPort });
    accept();
  });
  if (user) {
    srv.useAuth(socks.auth.UserPassword((u, p, cb) => cb(u === user && p === pass)));
  } else {
    srv.useAuth(socks.auth.None());
  }
  srv.listen(0, "127.0.0.1", () => out({ port: srv.address().port }));
} else if (mode === "verify") {
  (async () => {
    const jose = await import("jose");
    const input = JSON.parse(fs.readFileSync(0, "utf8"));
    try {
      const key = await jose.importSPKI(input.publicKeyPEM, input.alg);
      const r = await jose.jwtVerify(input.token, key, { algorithms: [input.alg] });
      const payloadText = Buffer.from(input.token.split(".")[1], "base64url").toString();
      out({ ok: true, header: r.protectedHeader, payloadText });
    } catch (e) {
      out({ ok: false, error: String(e) });
    }
  })();
} else {
  process.stderr.write("unknown mode\n");
  process.exit(2);
}

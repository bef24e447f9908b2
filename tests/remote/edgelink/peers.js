// Local endpoints of the tunnel's tests, independent of the nodeward.
//
//   node peers.js http              a plain HTTP server (the device-access stand-in)
//   node peers.js https CERT KEY    the same over TLS (the GraphQL API and video server stand-ins)
//   node peers.js otlp              a trace collector: POST /otlp/http/v1/traces (gzip JSON) is
//                                   kept; GET /uploads gives every upload's JSON and headers
//
// Prints {"port"} once it listens. Paths:
//   /size/N     N bytes ("a".."z" repeated) with Content-Length
//   /stream/N   the same bytes chunked, without a length
//   /status/S   status S with the body "status S"
//   /count      {"requests": the number of requests served before this one}
//   anything else: an echo of the request as JSON: method, url, headers (as received, raw
//   pairs), body length and SHA-256, whether it came chunked, and the body when short.
"use strict";
const fs = require("fs");
const crypto = require("crypto");

function out(o) {
  process.stdout.write(JSON.stringify(o) + "\n");
}

function bytes(n) {
  const b = Buffer.alloc(n);
  for (let i = 0; i < n; i++) b[i] = 97 + (i % 26);
  return b;
}

let seen = 0;

function handle(req, res) {
  const chunks = [];
  req.on("data", (c) => chunks.push(c));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    const info = {
      method: req.method,
      url: req.url,
      rawHeaders: req.rawHeaders,
      chunked: (req.headers["transfer-encoding"] || "") === "chunked",
      length: body.length,
      sha256: crypto.createHash("sha256").update(body).digest("hex"),
      body: body.length <= 4096 ? body.toString("latin1") : null,
    };
    ++seen;
    let m;
    if ((m = /^\/size\/(\d+)$/.exec(req.url))) {
      const b = bytes(Number(m[1]));
      res.writeHead(200, { "Content-Type": "application/octet-stream", "Content-Length": b.length });
      res.end(b);
    } else if ((m = /^\/stream\/(\d+)$/.exec(req.url))) {
      const b = bytes(Number(m[1]));
      res.writeHead(200, { "Content-Type": "application/octet-stream" });
      for (let off = 0; off < b.length; off += 65536) res.write(b.subarray(off, off + 65536));
      res.end();
    } else if ((m = /^\/status\/(\d+)$/.exec(req.url))) {
      res.writeHead(Number(m[1]), { "Content-Type": "text/plain" });
      res.end("status " + m[1]);
    } else if (req.url === "/count") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify({ requests: seen - 1 }));
    } else {
      const text = JSON.stringify(info);
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
      res.end(text);
    }
  });
}

const mode = process.argv[2];
let server;
if (mode === "otlp") {
  const zlib = require("zlib");
  const uploads = [];
  server = require("http").createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      if (req.method === "GET" && req.url === "/uploads") {
        const text = JSON.stringify(uploads);
        res.writeHead(200, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
        return res.end(text);
      }
      let body = Buffer.concat(chunks);
      if (req.headers["content-encoding"] === "gzip") body = zlib.gunzipSync(body);
      uploads.push({ url: req.url, contentType: req.headers["content-type"], body: JSON.parse(body.toString()) });
      res.writeHead(200, { "Content-Type": "application/json", "Content-Length": 21 });
      res.end('{"partialSuccess":{}}');
    });
  });
} else if (mode === "https") {
  const https = require("https");
  server = https.createServer({ cert: fs.readFileSync(process.argv[3]), key: fs.readFileSync(process.argv[4]) }, handle);
} else {
  server = require("http").createServer(handle);
}
server.keepAliveTimeout = 60000;
server.listen(0, "127.0.0.1", () => out({ port: server.address().port }));

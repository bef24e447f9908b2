// The benchmark's remote user and its direct reference, in one process:
//   node client.js BRIDGE_URL CA_FILE DIRECT_BASE SERVER_PID SECONDS
// Through the tunnel, requests go over the simulated cloud's bridge
// websocket (4 connections, answers matched by correlation ID); directly,
// over HTTPS keep-alive connections to the same server. Prints one JSON
// object with the figures.
"use strict";
const fs = require("fs");
const https = require("https");
const WebSocket = require("ws");

const [bridgeURL, caFile, direct, serverPid, secondsArg] = process.argv.slice(2);
const seconds = Number(secondsArg || 5);
const ca = fs.readFileSync(caFile);

function p99(lat) {
  lat.sort((a, b) => a - b);
  return lat.length ? lat[Math.min(lat.length - 1, Math.floor(lat.length * 0.99))] : 0;
}

function now() {
  return Number(process.hrtime.bigint()) / 1e6;
}

async function bridges(n) {
  const out = [];
  for (let i = 0; i < n; i++) {
    const ws = new WebSocket(bridgeURL, { ca, maxPayload: 64 << 20 });
    await new Promise((res, rej) => {
      ws.on("open", res);
      ws.on("error", rej);
    });
    ws.waiting = new Map();
    ws.on("message", (data) => {
      const a = JSON.parse(data.toString());
      const w = ws.waiting.get(a.correlationId);
      if (w) {
        ws.waiting.delete(a.correlationId);
        w(a);
      }
    });
    out.push(ws);
  }
  return out;
}

let next = 0;
function tunnel(ws, url) {
  const correlationId = "b-" + next++;
  return new Promise((res) => {
    ws.waiting.set(correlationId, res);
    ws.send(JSON.stringify({ targetId: "bench", url, correlationId }));
  });
}

const agent = new https.Agent({ keepAlive: true, maxSockets: 64, ca, rejectUnauthorized: false });
function get(path) {
  return new Promise((res, rej) => {
    https
      .get(direct + path, { agent }, (r) => {
        let n = 0;
        r.on("data", (c) => (n += c.length));
        r.on("end", () => res({ status: r.statusCode, size: n }));
      })
      .on("error", rej);
  });
}

// `conc` loops doing `one` for `secs`: requests per second and p99 (ms).
async function load(conc, secs, one) {
  const lat = [];
  let count = 0,
    bad = 0;
  const end = now() + secs * 1000;
  await Promise.all(
    Array.from({ length: conc }, async () => {
      while (now() < end) {
        const t = now();
        const r = await one();
        lat.push(now() - t);
        if (r.status !== 200) bad++;
        count++;
      }
    }),
  );
  return { rps: count / secs, p99: p99(lat), bad };
}

function rssKiB(field) {
  const s = fs.readFileSync("/proc/" + serverPid + "/status", "utf8");
  return Number(new RegExp(field + ":\\s+(\\d+)").exec(s)[1]);
}

(async () => {
  const ws = await bridges(4);
  let i = 0;
  const viaTunnel = () => tunnel(ws[i++ % ws.length], "size/1024");
  // Warm-up on both sides.
  await load(50, 1, viaTunnel);
  await load(50, 1, () => get("/size/1024"));

  // Memory: the server's peak resident size while it answers 10,000,000 bytes.
  const before = rssKiB("VmRSS");
  const times = [],
    ref = [];
  for (let k = 0; k < 3; k++) {
    let t = now();
    const a = await tunnel(ws[0], "size/10000000");
    times.push(now() - t);
    if (a.size !== 10000000 || a.status !== 200) throw new Error("10 MB through the tunnel: " + JSON.stringify(a));
    if (k === 0) var peak = rssKiB("VmHWM");
    t = now();
    const d = await get("/size/10000000");
    ref.push(now() - t);
    if (d.size !== 10000000) throw new Error("10 MB direct");
  }
  const tun = await load(50, seconds, viaTunnel);
  const dir = await load(50, seconds, () => get("/size/1024"));
  times.sort((a, b) => a - b);
  ref.sort((a, b) => a - b);
  process.stdout.write(
    JSON.stringify({
      get1k: { tunnel: tun, direct: dir },
      get10m: { tunnelMs: times[1], directMs: ref[1] },
      rss10m: { beforeKiB: before, peakKiB: peak },
    }) + "\n",
  );
  for (const w of ws) w.close();
  agent.destroy();
})().catch((e) => {
  console.error(e);
  process.exit(1);
});

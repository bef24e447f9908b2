// The remote users of the websocket tunnel benchmark (npm ws): SESSIONS
// sessions over the simulated cloud's websocket bridge, each sending FRAMES
// text frames of 1 KiB one after another (the next once the echo came back),
// and the same number of clients straight to the echo server for the
// reference. Prints {"tunnel": {"fps", "p99", "bad"}, "direct": {...}}.
//
//   node client.js wss://127.0.0.1:P/wsbridge?targetId=bench CA.pem ws://127.0.0.1:E SESSIONS FRAMES
'use strict';
const fs = require('fs');
const WebSocket = require('ws');

const [bridgeURL, caFile, echoURL, sessionsArg, framesArg] = process.argv.slice(2);
const sessions = Number(sessionsArg), frames = Number(framesArg);
const payload = 'x'.repeat(1022);  // with its quotes, 1 KiB of JSON text
const auth = 'Basic ' + Buffer.from('root:pass').toString('base64');

function pct(a, p) {
  a.sort((x, y) => x - y);
  return a.length ? a[Math.min(a.length - 1, Math.floor(a.length * p))] : 0;
}

function tunnel() {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(bridgeURL, { ca: fs.readFileSync(caFile), maxPayload: 64 << 20 });
    const waiting = new Map();  // client id -> resolve of the frame in flight
    ws.on('error', reject);
    ws.on('message', (m) => {
      const j = JSON.parse(m.toString());
      const f = waiting.get(j.client.id);
      if (!f) return;
      waiting.delete(j.client.id);
      f(j);
    });
    const send = (o) => ws.send(JSON.stringify(o));
    const frame = (id) =>
      new Promise((res) => {
        waiting.set(id, res);
        ws.send('{"apiVersion":"1.0","type":"downlinkWSDefaultRequest","client":{"id":"' + id +
                '"},"correlationId":"b","data":"' + payload + '"}');
      });
    ws.on('open', async () => {
      const ids = [...Array(sessions).keys()].map((i) => 'bench-' + i);
      for (const id of ids)
        send({ apiVersion: '1.0', type: 'downlinkWSInitRequest', url: '/echo', client: { id },
               headers: { Authorization: [auth] }, correlationId: 'i' });
      // Open once a frame comes back (a frame before the session is there
      // fails and is sent again).
      await Promise.all(ids.map(async (id) => {
        for (;;) {
          const r = await Promise.race([frame(id), new Promise((res) => setTimeout(() => res(null), 200))]);
          if (r && !r.closed) return;
          waiting.delete(id);
        }
      }));
      const rtts = [];
      let bad = 0;
      const start = process.hrtime.bigint();
      await Promise.all(ids.map(async (id) => {
        for (let i = 0; i < frames; i++) {
          const t = process.hrtime.bigint();
          const r = await frame(id);
          if (r.closed || Buffer.from(r.data, 'base64').length !== payload.length + 2) bad++;
          rtts.push(Number(process.hrtime.bigint() - t) / 1e6);
        }
      }));
      const secs = Number(process.hrtime.bigint() - start) / 1e9;
      for (const id of ids) send({ apiVersion: '1.0', type: 'downlinkWSEndRequest', client: { id } });
      setTimeout(() => ws.close(), 200);
      resolve({ fps: (sessions * frames) / secs, p99: pct(rtts, 0.99), bad });
    });
  });
}

async function direct() {
  const rtts = [];
  let bad = 0;
  const conns = await Promise.all([...Array(sessions).keys()].map(() => new Promise((res, rej) => {
    const ws = new WebSocket(echoURL + '/echo', { headers: { Authorization: auth } });
    ws.on('open', () => res(ws));
    ws.on('error', rej);
  })));
  const text = '"' + payload + '"';
  const start = process.hrtime.bigint();
  await Promise.all(conns.map(async (ws) => {
    for (let i = 0; i < frames; i++) {
      const t = process.hrtime.bigint();
      const m = await new Promise((res) => { ws.once('message', res); ws.send(text); });
      if (m.length !== text.length) bad++;
      rtts.push(Number(process.hrtime.bigint() - t) / 1e6);
    }
  }));
  const secs = Number(process.hrtime.bigint() - start) / 1e9;
  for (const ws of conns) ws.close();
  return { fps: (sessions * frames) / secs, p99: pct(rtts, 0.99), bad };
}

(async () => {
  const d = await direct();
  const t = await tunnel();
  process.stdout.write(JSON.stringify({ tunnel: t, direct: d }) + '\n');
  process.exit(0);
})().catch((e) => { console.error(e); process.exit(1); });

// A WebRTC peer on node-datachannel, driven by JSON lines on stdin; it
// trickles its candidates. Every channel echoes what it receives, unless
// the peer is a sink (argument "sink"), which counts bytes instead.
//
// In:  {"offer": sdp} (answer it) | {"makeOffer": label} (offer, with a channel) | {"answer": sdp}
//      {"candidate": text, "sdpMid": mid} {"open": label, "greet": n} {"closeChannel": label}
//      {"expect": bytes} (sink: report when a channel has carried this much)
//      {"sendBulk": {"label": l, "bytes": n, "chunk": c}} (send n bytes, flow-controlled)
//      {"close": true}
// Out: {"offer"|"answer": sdp} {"candidate": text|null, "sdpMid": mid} {"state": name}
//      {"channel": label} {"opened": label} {"closed": label} {"received": bytes, "label": l}
//      {"connectedMs": ms} {"error": text}
'use strict';
const path = require('path');
const readline = require('readline');
const ndc = require(path.join(__dirname, '..', '..', '..', 'node_modules', 'node-datachannel'));

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const sink = process.argv[2] === 'sink';
const channels = new Map();
let expect = 0;
let offerAt = 0;

const pc = new ndc.PeerConnection('peer', { iceServers: [], bindAddress: '127.0.0.1', maxMessageSize: 262144 });
pc.onLocalDescription((sdp, type) => out({ [type.toLowerCase()]: sdp }));
pc.onLocalCandidate((candidate, mid) => out({ candidate, sdpMid: mid }));
pc.onGatheringStateChange((s) => { if (s === 'complete') out({ candidate: null }); });
pc.onStateChange((state) => {
  if (state === 'connected' && offerAt) out({ connectedMs: Number(process.hrtime.bigint() - offerAt) / 1e6 });
  out({ state });
});

function watch(dc, greet) {
  const label = dc.getLabel();
  channels.set(label, dc);
  let count = 0;
  dc.onOpen(() => {
    out({ opened: label });
    if (greet) dc.sendMessageBinary(Buffer.from(label.repeat(Math.ceil(greet / label.length)).slice(0, greet)));
  });
  dc.onClosed(() => out({ closed: label }));
  dc.onMessage((msg) => {
    if (sink) {
      count += typeof msg === 'string' ? Buffer.byteLength(msg) : msg.length;
      if (expect && count >= expect) { out({ received: count, label }); count = 0; }
      return;
    }
    if (typeof msg === 'string') dc.sendMessage(msg); else dc.sendMessageBinary(msg);
  });
}
pc.onDataChannel((dc) => { out({ channel: dc.getLabel() }); watch(dc, 0); });

function sendBulk(dc, total, chunk) {
  const buf = Buffer.alloc(chunk, 7);
  let sent = 0;
  dc.setBufferedAmountLowThreshold(10240);
  const pump = () => {
    while (sent < total && dc.bufferedAmount() <= 10240000) {
      const n = Math.min(chunk, total - sent);
      dc.sendMessageBinary(n === chunk ? buf : buf.subarray(0, n));
      sent += n;
    }
  };
  dc.onBufferedAmountLow(pump);
  pump();
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch (e) { out({ error: 'bad line' }); return; }
  try {
    if (msg.offer !== undefined) {
      pc.setRemoteDescription(msg.offer, 'offer');
    } else if (msg.makeOffer !== undefined) {
      offerAt = process.hrtime.bigint();
      watch(pc.createDataChannel(msg.makeOffer), 0);
    } else if (msg.answer !== undefined) {
      pc.setRemoteDescription(msg.answer, 'answer');
    } else if (msg.candidate !== undefined) {
      if (msg.candidate) pc.addRemoteCandidate(msg.candidate, msg.sdpMid || '0');
    } else if (msg.open !== undefined) {
      watch(pc.createDataChannel(msg.open), msg.greet || 0);
    } else if (msg.closeChannel !== undefined) {
      const dc = channels.get(msg.closeChannel);
      if (dc) dc.close();
    } else if (msg.expect !== undefined) {
      expect = msg.expect;
    } else if (msg.sendBulk !== undefined) {
      const b = msg.sendBulk;
      const dc = channels.get(b.label);
      if (dc && dc.isOpen()) sendBulk(dc, b.bytes, b.chunk); else dc.onOpen(() => sendBulk(dc, b.bytes, b.chunk));
    } else if (msg.close) {
      pc.close();
      out({ closed: true });
    }
  } catch (e) {
    out({ error: String(e) });
  }
}).on('close', () => { pc.close(); ndc.cleanup(); process.exit(0); });
// Set up: the driver may start its clock.
out({ ready: true });

// An answering WebRTC peer on @roamhq/wrtc (the browsers' engine), driven
// by JSON lines on stdin; it trickles its candidates.
//
// Every data channel echoes what it receives, as text or binary as it came,
// but those of "get", which fetch over TLS inside the channel (Node's
// tls.connect over a duplex stream that wraps it) as a remote user of the
// local HTTPS API would; "direct" fetches over a TCP connection instead,
// for a comparison of throughput.
//
// In:  {"offer": sdp} {"candidate": text, "sdpMid": mid, "sdpMLineIndex": n} {"close": true}
//      {"open": label, "greet": n} (a channel of its own; once open it sends n bytes) {"closeChannel": label}
//      {"get": label, "path": p, "progress": n} {"direct": "host:port", "path": p}
// Out: {"answer": sdp} {"candidate": text|null, ...} {"state": name} {"stats": {...}} {"error": text}
//      {"channel": label} {"opened": label} {"closed": label}
//      {"progress": label, "bytes": n} {"response": label, "status": n, "bytes": n, "ms": t}
// {"channel"} comes once this program has the channel; what the other side
// sends before that may reach the program out of order (the binding's
// hand-over of messages it held), so a driver sends from then on.
// Argument 1 (optional): JSON list of ICE servers; argument 2: "relay" for the relay-only policy.
'use strict';
const path = require('path');
const readline = require('readline');
const tls = require('tls');
const { Duplex } = require('stream');
const { RTCPeerConnection } = require(path.join(__dirname, '..', '..', '..', 'node_modules', '@roamhq', 'wrtc'));

const out = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const iceServers = process.argv[2] ? JSON.parse(process.argv[2]) : [];
const pc = new RTCPeerConnection({ iceServers, iceTransportPolicy: process.argv[3] === 'relay' ? 'relay' : 'all' });
pc.onconnectionstatechange = () => out({ state: pc.connectionState });
pc.onicecandidate = (e) => out({ candidate: e.candidate ? e.candidate.candidate : null,
                                  sdpMid: e.candidate ? e.candidate.sdpMid : null,
                                  sdpMLineIndex: e.candidate ? e.candidate.sdpMLineIndex : null });
const channels = new Map();
function watch(dc, greet) {
  channels.set(dc.label, dc);
  dc.binaryType = 'arraybuffer';
  const opened = () => {
    out({ opened: dc.label });
    if (greet) dc.send(Buffer.from(dc.label.repeat(Math.ceil(greet / dc.label.length)).slice(0, greet)));
  };
  // A channel made once the association is up is open at once, and this
  // engine then fires no open event for it.
  if (dc.readyState === 'open') setImmediate(opened); else dc.onopen = opened;
  dc.onclose = () => out({ closed: dc.label });
  dc.onmessage = (ev) => { try { dc.send(ev.data); } catch (e) { out({ error: String(e) }); } };
}
pc.ondatachannel = (e) => { out({ channel: e.channel.label }); watch(e.channel, 0); };
// A data channel as a byte stream; sends wait while the channel holds more
// than 1 MiB, so that a fast reader of ours does not flood it.
class ChannelStream extends Duplex {
  constructor(dc) {
    super();
    this.dc = dc;
    dc.binaryType = 'arraybuffer';
    dc.bufferedAmountLowThreshold = 256 * 1024;
    dc.onmessage = (ev) => this.push(Buffer.from(ev.data));
    dc.onclose = () => this.push(null);
  }
  _write(chunk, enc, cb) {
    const send = () => {
      try { this.dc.send(chunk); cb(); } catch (e) { cb(e); }
    };
    if (this.dc.bufferedAmount > 1 << 20) this.dc.onbufferedamountlow = () => { this.dc.onbufferedamountlow = null; send(); };
    else send();
  }
  _read() {}
}

function get(socket, label, urlPath, progress, done) {
  const started = Date.now();
  let head = Buffer.alloc(0), status = 0, length = null, body = 0, reported = 0;
  socket.on('secureConnect', () => socket.write(`GET ${urlPath} HTTP/1.1\r\nHost: localhost\r\n\r\n`));
  socket.on('data', (d) => {
    if (length === null) {
      head = Buffer.concat([head, d]);
      const at = head.indexOf('\r\n\r\n');
      if (at < 0) return;
      const lines = head.slice(0, at).toString().split('\r\n');
      status = Number(lines[0].split(' ')[1]);
      length = 0;
      for (const l of lines.slice(1)) {
        const [k, v] = l.split(':');
        if (k.trim().toLowerCase() === 'content-length') length = Number(v);
      }
      d = head.slice(at + 4);
    }
    body += d.length;
    if (progress && body - reported >= progress) { reported = body; out({ progress: label, bytes: body }); }
    if (body >= length) {
      out({ response: label, status, bytes: body, ms: Date.now() - started });
      socket.end();
      done();
    }
  });
  socket.on('error', (e) => out({ error: `${label}: ${e}` }));
}

function fetchOverChannel(label, urlPath, progress) {
  const dc = pc.createDataChannel(label);
  const start = () => {
    const socket = tls.connect({ socket: new ChannelStream(dc), rejectUnauthorized: false, servername: 'localhost' });
    get(socket, label, urlPath, progress, () => dc.close());
  };
  if (dc.readyState === 'open') setImmediate(start); else dc.onopen = start;
}

// Candidates that come before the offer wait for it.
let ready = null;
const early = [];

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  let msg;
  try { msg = JSON.parse(line); } catch (e) { out({ error: 'bad line' }); return; }
  try {
    if (msg.offer !== undefined) {
      await pc.setRemoteDescription({ type: 'offer', sdp: msg.offer });
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      out({ answer: pc.localDescription.sdp });
      ready = true;
      for (const c of early.splice(0)) await pc.addIceCandidate(c);
    } else if (msg.candidate !== undefined) {
      const c = { candidate: msg.candidate, sdpMid: msg.sdpMid || '0', sdpMLineIndex: msg.sdpMLineIndex || 0 };
      if (ready) await pc.addIceCandidate(c); else early.push(c);
    } else if (msg.stats) {
      const report = await pc.getStats();
      const all = {};
      report.forEach((v) => { all[v.id] = v; });
      let pair = null;
      for (const v of Object.values(all)) {
        if (v.type === 'candidate-pair' && v.state === 'succeeded' && v.nominated) pair = v;
      }
      out({ stats: pair ? { local: all[pair.localCandidateId], remote: all[pair.remoteCandidateId] } : null });
    } else if (msg.open !== undefined) {
      watch(pc.createDataChannel(msg.open), msg.greet || 0);
    } else if (msg.get !== undefined) {
      fetchOverChannel(msg.get, msg.path, msg.progress || 0);
    } else if (msg.direct !== undefined) {
      const [host, port] = msg.direct.split(':');
      const socket = tls.connect({ host, port: Number(port), rejectUnauthorized: false, servername: 'localhost' });
      get(socket, 'direct', msg.path, 0, () => {});
    } else if (msg.closeChannel !== undefined) {
      const dc = channels.get(msg.closeChannel);
      if (dc) dc.close();
    } else if (msg.close) {
      pc.close();
      out({ closed: true });
    }
  } catch (e) {
    out({ error: String(e) });
  }
}).on('close', () => { pc.close(); process.exit(0); });

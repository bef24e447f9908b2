// A loopback OTLP/HTTP sink for the tracing tests. Listens on 127.0.0.1 on
// a port the system picks and prints it on the first line of stdout.
//   POST /_answers   JSON list of {status, body}: the answers to the next
//                    uploads, in order (afterwards: 200 with an empty body)
//   GET  /_received  JSON list of the uploads so far: method, url, headers,
//                    body (gunzipped when Content-Encoding is gzip)
//   anything else    an upload
// Exits when its standard input closes.
'use strict';
const http = require('http');
const zlib = require('zlib');

const received = [];
let answers = [];

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const raw = Buffer.concat(chunks);
    if (req.url === '/_answers') {
      answers = JSON.parse(raw.toString());
      res.end('ok');
      return;
    }
    if (req.url === '/_received') {
      res.setHeader('Content-Type', 'application/json');
      res.end(JSON.stringify(received));
      return;
    }
    let body = null;
    let error = null;
    try {
      body = (req.headers['content-encoding'] === 'gzip' ? zlib.gunzipSync(raw) : raw).toString('utf8');
    } catch (e) {
      error = String(e);
    }
    received.push({ method: req.method, url: req.url, headers: req.headers, body, error });
    const a = answers.length ? answers.shift() : { status: 200, body: '' };
    res.writeHead(a.status, { 'Content-Type': 'application/json' });
    res.end(a.body);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();

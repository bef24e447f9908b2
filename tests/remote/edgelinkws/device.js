// A device API websocket (npm ws) for the tunnel's end-to-end test: it takes
// upgrades on any path with the Basic credentials "root:pass", refuses others
// with 401 and a body, echoes text frames, answers "binary" with one binary
// frame, "empty" with an empty text frame, "close" with close 1000 and
// "push:N" with N frames. Every upgrade and close is one JSON line on stdout;
// the first line is {"port"}.
'use strict';
const http = require('http');
const path = require('path');
const { WebSocketServer } = require(path.join(__dirname, '..', '..', 'node_modules', 'ws'));

const server = http.createServer((req, res) => { res.writeHead(404); res.end(); });
const wss = new WebSocketServer({ noServer: true, maxPayload: 8 << 20 });
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
let next = 0;

server.on('upgrade', (req, socket, head) => {
  const auth = req.headers['authorization'] || '';
  if (auth !== 'Basic ' + Buffer.from('root:pass').toString('base64')) {
    say({ event: 'refused', url: req.url });
    socket.end('HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n\r\nbad credentials');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => {
    const id = next++;
    say({ event: 'upgrade', id, url: req.url, traceparent: req.headers['traceparent'] || null });
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const text = data.toString();
      const cmd = text.length >= 2 && text[0] === '"' && text[text.length - 1] === '"' ? text.slice(1, -1) : text;
      if (cmd === 'binary') ws.send(Buffer.from([1, 2, 3]), { binary: true });
      else if (cmd === 'empty') ws.send('');
      else if (cmd === 'close') ws.close(1000);
      else if (cmd.startsWith('push:')) for (let i = 0; i < Number(cmd.slice(5)); i++) ws.send('p' + i);
      else ws.send(text);
    });
    ws.on('close', (code) => say({ event: 'close', id, code }));
  });
});

server.listen(0, '127.0.0.1', () => say({ port: server.address().port }));

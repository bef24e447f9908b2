// A websocket client through the Kel proxy (npm ws): connects with the
// given fields, sends each message and prints what came back, or the
// refused handshake's status and body.
//   node ws_client.mjs URL '{"Authorization": "..."}' '["hello", ...]'
import WebSocket from 'ws';

const [url, headersText, messagesText] = process.argv.slice(2);
const headers = JSON.parse(headersText);
const messages = JSON.parse(messagesText);
const ws = new WebSocket(url, { headers });
const got = [];
const done = (out) => {
  process.stdout.write(JSON.stringify(out));
  process.exit(0);
};
ws.on('unexpected-response', (req, res) => {
  let body = '';
  res.on('data', (c) => (body += c));
  res.on('end', () => done({ upgraded: false, status: res.statusCode, type: res.headers['content-type'] || '', body }));
});
ws.on('open', () => {
  for (const m of messages) ws.send(m);
});
ws.on('message', (data) => {
  got.push(data.toString());
  if (got.length === messages.length) ws.close();
});
ws.on('close', () => done({ upgraded: true, echoed: got }));
ws.on('error', (e) => done({ upgraded: false, error: String(e.message) }));
setTimeout(() => done({ upgraded: false, error: 'timeout' }), 10000);

// npm jose checks a plugin token against the plugin's public key in PKCS #1
// PEM, as the metrics gateway does.
//   node jwt_peer.mjs   in: {"token", "pem"}   out: {"ok", "header", "payload"} or {"ok": false, "error"}
import * as jose from 'jose';
import { createPublicKey } from 'node:crypto';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const { token, pem } = JSON.parse(Buffer.concat(chunks).toString('utf8'));
try {
  const key = createPublicKey({ key: pem, format: 'pem', type: 'pkcs1' });
  const { payload, protectedHeader } = await jose.jwtVerify(token, key, { algorithms: ['PS256'] });
  console.log(JSON.stringify({ ok: true, header: protectedHeader, payload }));
} catch (e) {
  console.log(JSON.stringify({ ok: false, error: String(e.code || e.message) }));
}

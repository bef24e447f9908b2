// Mints permission tokens with npm jose for the API host's tests.
//   node mint.mjs   in: [{alg, key: PEM private key path, claims}]   out: ["token", ...]
import { readFileSync } from 'node:fs';
import { createPrivateKey } from 'node:crypto';
import * as jose from 'jose';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const input = JSON.parse(Buffer.concat(chunks).toString('utf8'));
const out = [];
for (const { alg, key, claims } of input) {
  const k = createPrivateKey(readFileSync(key));
  out.push(await new jose.SignJWT(claims).setProtectedHeader({ alg, typ: 'JWT' }).sign(k));
}
process.stdout.write(JSON.stringify(out));

// The independent JOSE peer of the tests: npm jose mints, verifies and
// fingerprints what the test hands it on standard input (one JSON value)
// and prints one JSON value.
//   node peer.mjs mint        in: ["RS256", ...]          out: [{alg, jwk, token}]
//   node peer.mjs verify      in: [{alg, jwk, token}]     out: [{alg, ok, payload|error}]
//   node peer.mjs thumbprint  in: [jwk, ...]              out: ["...", ...]
//   node peer.mjs hs256       in: "secret text"           out: "token"
import * as jose from 'jose';

const mode = process.argv[2];
const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const input = JSON.parse(Buffer.concat(chunks).toString('utf8'));

async function mint(algs) {
  const out = [];
  for (const alg of algs) {
    const opts = { extractable: true };
    if (alg === 'EdDSA') opts.crv = 'Ed25519';
    const { publicKey, privateKey } = await jose.generateKeyPair(alg, opts);
    const token = await new jose.SignJWT({ sub: 'peer', n: 1, alg_used: alg })
      .setProtectedHeader({ alg, typ: 'JWT', kid: 'peer-' + alg })
      .setIssuedAt()
      .sign(privateKey);
    out.push({ alg, jwk: await jose.exportJWK(publicKey), token });
  }
  return out;
}

async function verify(items) {
  const out = [];
  for (const { alg, jwk, token } of items) {
    try {
      const key = await jose.importJWK(jwk, alg);
      const { payload, protectedHeader } = await jose.jwtVerify(token, key, { algorithms: [alg] });
      out.push({ alg, ok: true, payload, header: protectedHeader });
    } catch (e) {
      out.push({ alg, ok: false, error: String(e.code || e.message) });
    }
  }
  return out;
}

let result;
if (mode === 'mint') result = await mint(input);
else if (mode === 'verify') result = await verify(input);
else if (mode === 'thumbprint') result = await Promise.all(input.map((j) => jose.calculateJwkThumbprint(j, 'sha256')));
else if (mode === 'hs256')
  result = await new jose.SignJWT({ sub: 'forged' }).setProtectedHeader({ alg: 'HS256' }).sign(new TextEncoder().encode(input));
else throw new Error('unknown mode ' + mode);
process.stdout.write(JSON.stringify(result));

// The cloud's side of the device-access tests, made by independent
// implementations: npm jose makes the signing keys, their JWK Set and the
// tokens; npm dpop makes proof keys and proofs, and jose the proofs that
// dpop will not make (an old issue time, another "typ").
//   node tokens.mjs < spec.json
//   in:  {keys: [{kid, alg}], proofKeys: [{name, alg}],
//         tokens: [{name, kid, alg, claims, expIn, bindTo}],
//         proofs: [{name, key, token, htm, htu, iatOffset, typ, maker}]}
//   out: {jwks: {keys}, jkt: {name: thumbprint}, tokens: {name: text}, proofs: {name: text}}
import * as jose from 'jose';
import * as dpop from 'dpop';

const chunks = [];
for await (const c of process.stdin) chunks.push(c);
const spec = JSON.parse(Buffer.concat(chunks).toString('utf8'));
const now = Math.floor(Date.now() / 1000);

const signing = {};
const jwks = { keys: [] };
for (const { kid, alg } of spec.keys || []) {
  const opts = { extractable: true };
  const pair = await jose.generateKeyPair(alg, opts);
  signing[kid] = pair;
  const jwk = await jose.exportJWK(pair.publicKey);
  jwks.keys.push({ ...jwk, kid, use: 'sig', alg });
}

const proofKeys = {};
const jkt = {};
for (const { name, alg } of spec.proofKeys || []) {
  const pair = await dpop.generateKeyPair(alg, { extractable: true });
  proofKeys[name] = { pair, alg };
  jkt[name] = await dpop.calculateThumbprint(pair.publicKey);
  // The oracle of the thumbprint: jose agrees with dpop.
  const viaJose = await jose.calculateJwkThumbprint(await jose.exportJWK(pair.publicKey), 'sha256');
  if (viaJose !== jkt[name]) throw new Error('thumbprints differ for ' + name);
}

const tokens = {};
for (const t of spec.tokens || []) {
  const claims = { ...t.claims };
  if (t.expIn !== undefined) claims.exp = now + t.expIn;
  if (t.bindTo) claims.cnf = { jkt: jkt[t.bindTo] };
  tokens[t.name] = await new jose.SignJWT(claims)
    .setProtectedHeader({ alg: t.alg, typ: 'JWT', kid: t.kid })
    .sign(signing[t.signWith || t.kid].privateKey);
}

const proofs = {};
for (const p of spec.proofs || []) {
  const { pair, alg } = proofKeys[p.key];
  const token = tokens[p.token];
  if (p.maker === 'dpop') {
    proofs[p.name] = await dpop.generateProof(pair, p.htu, p.htm, undefined, token);
  } else {
    const ath = jose.base64url.encode(new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(token))));
    const jwk = await jose.exportJWK(pair.publicKey);
    proofs[p.name] = await new jose.SignJWT({ htm: p.htm, htu: p.htu, jti: crypto.randomUUID(), iat: now + (p.iatOffset || 0), ath })
      .setProtectedHeader({ alg, typ: p.typ || 'dpop+jwt', jwk })
      .sign(pair.privateKey);
  }
}

process.stdout.write(JSON.stringify({ jwks, jkt, tokens, proofs }));

// The reference server of the api benchmark: node:https running graphql-http's
// handler (graphql-js 16 over buildSchema of the API's schema) behind a token
// check with jose against the organisation CA's key, as the local API checks
// the permission header. The root value holds the answer objects captured
// once from the nodeward, so graphql-js only executes and serialises them.
//   node js_server.mjs SCHEMA CERT KEY ORG_CA ORG ALL.json PAGE.json
// Prints "listening on <port>".
import fs from 'node:fs';
import https from 'node:https';
import { createRequire } from 'node:module';
import { createPublicKey, X509Certificate } from 'node:crypto';

const require = createRequire(process.env.NW_NODE_MODULES + '/');
const g = require('graphql');
const { createHandler } = require('graphql-http/lib/use/http');
const [schemaPath, cert, key, caPath, org, allPath, pagePath] = process.argv.slice(2);
const jose = await import(process.env.NW_NODE_MODULES + '/jose/dist/webapi/index.js');

const schema = g.buildSchema(fs.readFileSync(schemaPath, 'utf8'));
const all = JSON.parse(fs.readFileSync(allPath, 'utf8')).data.devices;
const page = JSON.parse(fs.readFileSync(pagePath, 'utf8')).data.devices;
const caKey = createPublicKey(new X509Certificate(fs.readFileSync(caPath)).publicKey.export({ type: 'spki', format: 'pem' }));

const handler = createHandler({
  schema,
  rootValue: { devices: ({ input }) => (input.take === 50 ? page : all) },
});

const server = https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }, async (req, res) => {
  const token = req.headers['x-vexo-user-permission'];
  try {
    if (!token || token.length > 10000) throw new Error('no token');
    const { payload } = await jose.jwtVerify(token, caKey, { issuer: 'JWTSigner' });
    if (payload.organizationId !== org) throw new Error('other organisation');
  } catch {
    res.writeHead(401);
    res.end();
    return;
  }
  handler(req, res);
});
server.listen(0, '127.0.0.1', () => console.log(`listening on ${server.address().port}`));

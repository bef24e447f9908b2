// The reference server of the benchmark: Node's http server running
// graphql-js on the same schema and data, with parsed and validated
// documents kept by query text (as the engine's server keeps them).
// Prints "listening on 127.0.0.1:<port>".
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { data } from './bench_data.mjs';

const require = createRequire(process.env.NW_NODE_MODULES + '/');
const g = require('graphql');
const schema = g.buildSchema(fs.readFileSync(process.argv[2], 'utf8'));
g.validateSchema(schema);
const rootValue = data();
const documents = new Map();

function prepare(query) {
  let p = documents.get(query);
  if (!p) {
    try {
      const doc = g.parse(query);
      p = { doc, errors: g.validate(schema, doc) };
    } catch (e) {
      p = { errors: [e] };
    }
    if (documents.size > 1000) documents.clear();
    documents.set(query, p);
  }
  return p;
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let result;
    try {
      const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
      const p = prepare(body.query);
      result = p.errors.length
        ? { errors: p.errors }
        : g.execute({ schema, document: p.doc, rootValue, variableValues: body.variables, operationName: body.operationName });
    } catch (e) {
      res.writeHead(400, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ errors: [{ message: String(e) }] }));
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify(result));
  });
});
server.listen(0, '127.0.0.1', () => console.log(`listening on 127.0.0.1:${server.address().port}`));

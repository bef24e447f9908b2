// graphql-js on the same documents, the same cases and the same timing as
// graphql_bench.cpp: node js_bench.mjs schema.graphql name=query.graphql ...
import fs from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(process.env.NW_NODE_MODULES + '/');
const g = require('graphql');

function rate(op) {
  const round = () => {
    let n = 0;
    const start = process.hrtime.bigint();
    let now = start;
    do {
      for (let i = 0; i < 16; ++i) op();
      n += 16;
      now = process.hrtime.bigint();
    } while (now - start < 200000000n);
    return n / (Number(now - start) / 1e9);
  };
  round();
  let best = 0;
  for (let r = 0; r < 5; ++r) best = Math.max(best, round());
  return best;
}

const [schemaPath, ...docArgs] = process.argv.slice(2);
const schema = g.buildSchema(fs.readFileSync(schemaPath, 'utf8'));
g.validateSchema(schema);
for (const arg of docArgs) {
  const eq = arg.indexOf('=');
  const name = arg.slice(0, eq);
  const text = fs.readFileSync(arg.slice(eq + 1), 'utf8');
  const doc = g.parse(text);
  if (g.validate(schema, doc).length) throw new Error(name + ': not valid');
  console.log(`parse ${name} ${rate(() => g.parse(text)).toFixed(0)}`);
  console.log(`validate ${name} ${rate(() => g.validate(schema, doc)).toFixed(0)}`);
  console.log(`parse_validate ${name} ${rate(() => g.validate(schema, g.parse(text))).toFixed(0)}`);
}

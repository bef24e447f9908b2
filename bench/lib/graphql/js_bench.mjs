// graphql-js on the same documents, the same cases and the same timing as
// graphql_bench.cpp: node js_bench.mjs [--exec] schema.graphql name=query.graphql ...
// The "execute" figure is graphql-js's execute alone, without turning the
// result into JSON text (ours includes writing the response).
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

let args = process.argv.slice(2);
const exec = args[0] === '--exec';
if (exec) args = args.slice(1);
const [schemaPath, ...docArgs] = args;
const { data } = await import('./bench_data.mjs');
const rootValue = data();
const schema = g.buildSchema(fs.readFileSync(schemaPath, 'utf8'));
g.validateSchema(schema);
for (const arg of docArgs) {
  const eq = arg.indexOf('=');
  const name = arg.slice(0, eq);
  const text = fs.readFileSync(arg.slice(eq + 1), 'utf8');
  const doc = g.parse(text);
  if (g.validate(schema, doc).length) throw new Error(name + ': not valid');
  if (exec) {
    console.log(`execute ${name} ${rate(() => g.execute({ schema, document: doc, rootValue })).toFixed(0)}`);
    console.log(
      `cold ${name} ${rate(() => {
        const d = g.parse(text);
        if (g.validate(schema, d).length) return;
        g.execute({ schema, document: d, rootValue });
      }).toFixed(0)}`,
    );
    continue;
  }
  console.log(`parse ${name} ${rate(() => g.parse(text)).toFixed(0)}`);
  console.log(`validate ${name} ${rate(() => g.validate(schema, doc)).toFixed(0)}`);
  console.log(`parse_validate ${name} ${rate(() => g.validate(schema, g.parse(text))).toFixed(0)}`);
}

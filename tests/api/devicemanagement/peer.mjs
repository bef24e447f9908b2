// Independent clients against the running device-management API; prints one
// JSON answer. Usage: node peer.mjs <command> <http url> <json args>
//   introspect  {token, sdl}: introspection over POST, read back and compared
//               with the schema file (printSchema, breaking and dangerous changes)
//   calls       {tokens, ws}: every query and mutation root field (read by
//               introspection) called with minimal valid input over POST and
//               over graphql-ws under each token
//   subscribe   {token, ws, protocol, events}: deviceDiscoveryResult over
//               graphql-ws or subscriptions-transport-ws; the first n events
//   raw         {ws, protocol, messages, wait}: a raw websocket; messages sent
//               after the open; what came back and the close
//   ws          {ws, items: [{token, query, variables}]}: each operation over
//               graphql-ws in turn; [{body} or {error}]
//   queries     {token, items: [{query, variables}]}: each document parsed and
//               validated by graphql-js against the introspected schema, then
//               POSTed as graphql-js prints it; [{invalid, status, body}]
import { createRequire } from 'node:module';
import { readFileSync } from 'node:fs';
import * as g from 'graphql';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');
const [cmd, url, argText] = process.argv.slice(2);
const args = argText ? JSON.parse(argText) : {};
const out = (v) => {
  // Exit only once the answer is out: a pipe takes large writes in parts.
  process.stdout.write(JSON.stringify(v), () => process.exit(0));
};
setTimeout(() => out({ error: 'timeout' }), args.timeout || 20000);

async function post(token, query, variables) {
  const headers = { 'Content-Type': 'application/json' };
  if (token !== null) headers['x-vexo-user-permission'] = token;
  const res = await fetch(url, { method: 'POST', headers, body: JSON.stringify({ query, variables }) });
  const text = await res.text();
  let body = null;
  try {
    body = JSON.parse(text);
  } catch {}
  return { status: res.status, text, body };
}

async function schema(token) {
  const r = await post(token, g.getIntrospectionQuery({ specifiedByUrl: true, directiveIsRepeatable: true, inputValueDeprecation: true }));
  if (!r.body || r.body.errors) out({ error: r.text });
  return g.buildClientSchema(r.body.data);
}

// A minimal literal of an input type: required members only.
function literal(type) {
  if (g.isNonNullType(type)) return literal(type.ofType);
  if (g.isListType(type)) return '[]';
  if (g.isEnumType(type)) return type.getValues()[0].name;
  if (g.isInputObjectType(type)) {
    const parts = [];
    for (const f of Object.values(type.getFields()))
      if (g.isNonNullType(f.type) && f.defaultValue === undefined) parts.push(`${f.name}: ${literal(f.type)}`);
    return `{${parts.join(', ')}}`;
  }
  switch (type.name) {
    case 'Int': return '1';
    case 'Float': return '1.5';
    case 'Boolean': return 'false';
    case 'DayTime': return '"10:00"';
    case 'Time': return '"2026-01-01T00:00:00Z"';
    default: return '"x"';
  }
}

function operationOf(kind, field) {
  const as = field.args.filter((a) => g.isNonNullType(a.type) || a.name === 'input');
  const argText = as.length ? '(' + as.map((a) => `${a.name}: ${literal(a.type)}`).join(', ') + ')' : '';
  const leaf = g.isLeafType(g.getNamedType(field.type));
  return `${kind} { ${field.name}${argText}${leaf ? '' : ' { __typename }'} }`;
}

function roots(s) {
  const list = [];
  for (const [kind, t] of [['query', s.getQueryType()], ['mutation', s.getMutationType()], ['subscription', s.getSubscriptionType()]])
    for (const f of Object.values(t.getFields())) list.push({ kind, field: f });
  return list;
}

async function overWS(token, query, variables) {
  const { createClient } = await import('graphql-ws');
  const client = createClient({ url: args.ws, webSocketImpl: WebSocket, connectionParams: { 'x-vexo-user-permission': token }, retryAttempts: 0, lazy: true });
  try {
    return await new Promise((resolve) => {
      let result = null;
      client.subscribe({ query, variables }, {
        next: (v) => (result = v),
        error: (e) => resolve({ error: e && (e.message || e.reason || String(e)) }),
        complete: () => resolve({ body: result }),
      });
    });
  } finally {
    await client.dispose();
  }
}

if (cmd === 'introspect') {
  const s = await schema(args.token);
  const local = g.buildSchema(readFileSync(args.sdl, 'utf8'));
  // graphql-js 16 adds two built-ins of a later draft (@oneOf, @deprecated
  // on directive definitions) that the engine does not speak: reported apart.
  const draft = (d) => d === 'oneOf was removed.' || d === 'DIRECTIVE_DEFINITION was removed from deprecated.';
  const breaking = g.findBreakingChanges(local, s).map((c) => c.description);
  out({
    equal: g.printSchema(s) === g.printSchema(local),
    breaking: breaking.filter((d) => !draft(d)),
    laterDraft: breaking.filter(draft),
    dangerous: g.findDangerousChanges(local, s).map((c) => c.description),
    roots: roots(s).map((r) => ({ kind: r.kind, name: r.field.name })),
  });
} else if (cmd === 'calls') {
  const s = await schema(args.tokens[0].token);
  const results = [];
  for (const { kind, field } of roots(s)) {
    if (kind === 'subscription') continue;
    const query = operationOf(kind, field);
    for (const { name, token } of args.tokens) {
      const r = await post(token, query);
      results.push({ field: field.name, token: name, transport: 'post', status: r.status, body: r.body, query });
      const w = await overWS(token, query);
      results.push({ field: field.name, token: name, transport: 'graphql-ws', body: w.body, error: w.error, query });
    }
  }
  const none = await post(null, '{ about { schemaVersion } }');
  out({ results, noToken: { status: none.status, text: none.text } });
} else if (cmd === 'subscribe') {
  const query = 'subscription { deviceDiscoveryResult { scanning } }';
  const params = args.token === undefined ? {} : { 'x-vexo-user-permission': args.token };
  const events = [];
  const done = (extra) => out({ events, ...extra });
  const want = args.events || 1;
  if (args.protocol === 'graphql-ws') {
    const { createClient } = await import('graphql-ws');
    const client = createClient({ url: args.ws, webSocketImpl: WebSocket, connectionParams: params, retryAttempts: 0, lazy: true });
    client.subscribe({ query }, {
      next: (v) => {
        events.push(v);
        if (events.length === 1) process.stderr.write('first\n');
        if (events.length >= want) client.dispose().then(() => done({}));
      },
      error: (e) => done({ error: e && (e.message || e.reason || String(e)), code: e && e.code }),
      complete: () => done({ complete: true }),
    });
  } else {
    const { SubscriptionClient } = require('subscriptions-transport-ws');
    const client = new SubscriptionClient(args.ws, { connectionParams: params, reconnect: false }, WebSocket);
    client.request({ query }).subscribe({
      next: (v) => {
        events.push(v);
        if (events.length === 1) process.stderr.write('first\n');
        if (events.length >= want) {
          client.close();
          done({});
        }
      },
      error: (e) => done({ error: Array.isArray(e) ? e.map((x) => x.message) : e.message }),
      complete: () => done({ complete: true }),
    });
  }
} else if (cmd === 'raw') {
  const ws = args.protocol ? new WebSocket(args.ws, [args.protocol]) : new WebSocket(args.ws);
  const messages = [];
  const started = Date.now();
  ws.on('open', () => (args.messages || []).forEach((m) => ws.send(JSON.stringify(m))));
  ws.on('message', (m) => messages.push(JSON.parse(m.toString())));
  ws.on('close', (code, reason) => out({ protocol: ws.protocol, messages, code, reason: reason.toString(), after: Date.now() - started }));
} else if (cmd === 'ws') {
  const results = [];
  for (const { token, query, variables } of args.items) results.push(await overWS(token, query, variables));
  out(results);
} else if (cmd === 'queries') {
  const s = await schema(args.token);
  const results = [];
  for (const { query, variables } of args.items) {
    const doc = g.parse(query);
    const invalid = g.validate(s, doc).map((e) => e.message);
    const r = await post(args.token, g.print(doc), variables);
    results.push({ invalid, status: r.status, body: r.body });
  }
  out(results);
} else {
  out({ error: 'unknown command ' + cmd });
}

// Independent clients against a running GraphQL server; prints one JSON
// answer. Usage: node peer.mjs <command> <url> [query]
//   introspect           getIntrospectionQuery over HTTP, then buildClientSchema + printSchema
//   graphql-ws           subscribe with the graphql-ws client (graphql-transport-ws)
//   transport-ws         subscribe with subscriptions-transport-ws (graphql-ws)
//   raw-init             raw websocket: connection_init without a token; messages and close
import { createRequire } from 'node:module';
import * as g from 'graphql';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');
const [cmd, url, query, payloadText] = process.argv.slice(2);
const payload = payloadText ? JSON.parse(payloadText) : {};
const out = (v) => {
  process.stdout.write(JSON.stringify(v));
  process.exit(0);
};
setTimeout(() => out({ error: 'timeout' }), 10000);

if (cmd === 'introspect') {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ query: g.getIntrospectionQuery({ specifiedByUrl: true, directiveIsRepeatable: true, inputValueDeprecation: true }) }),
  });
  const body = await res.json();
  if (body.errors) out({ error: body.errors });
  out({ status: res.status, printed: g.printSchema(g.buildClientSchema(body.data)) });
} else if (cmd === 'graphql-ws') {
  const { createClient } = await import('graphql-ws');
  const events = [];
  const client = createClient({ url, webSocketImpl: WebSocket, connectionParams: payload, retryAttempts: 0, lazy: true });
  client.subscribe(
    { query },
    {
      next: (v) => events.push(v),
      error: (e) => out({ events, error: e && (e.message || e.reason || (Array.isArray(e) ? e.map((x) => x.message) : String(e))), code: e && e.code }),
      complete: () => client.dispose().then(() => out({ events })),
    },
  );
} else if (cmd === 'transport-ws') {
  const { SubscriptionClient } = require('subscriptions-transport-ws');
  const events = [];
  const client = new SubscriptionClient(url, { connectionParams: payload, reconnect: false }, WebSocket);
  client.request({ query }).subscribe({
    next: (v) => events.push(v),
    error: (e) => out({ events, error: Array.isArray(e) ? e.map((x) => x.message) : e.message }),
    complete: () => {
      client.close();
      out({ events });
    },
  });
} else if (cmd === 'raw-init') {
  const ws = new WebSocket(url, [query]);
  const messages = [];
  ws.on('open', () => ws.send(JSON.stringify({ type: 'connection_init', payload })));
  ws.on('message', (m) => messages.push(JSON.parse(m.toString())));
  ws.on('close', (code, reason) => out({ protocol: ws.protocol, messages, code, reason: reason.toString() }));
} else {
  out({ error: 'unknown command ' + cmd });
}

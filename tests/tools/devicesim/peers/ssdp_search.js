// Searches by SSDP with node-ssdp's client and prints every answer as JSON:
//   node ssdp_search.js [ST] [milliseconds] [searches]
// The search goes out `searches` times (default 3) spread over the first
// half of the window, as clients repeat it: a burst of a thousand answers
// can overflow a socket's buffer. With the environment variables EXPECT=N
// (and EXPECT_TARGETS=K, default 1) it ends as soon as N addresses have each
// answered for K search targets; the window then only bounds a slow fleet.
// {"answers": [{"address", "port", "status", "headers": {...}}]}
'use strict';
const { Client } = require('node-ssdp');

const st = process.argv[2] || 'ssdp:all';
const waitMs = Number(process.argv[3] || 2000);
const expect = Number(process.env.EXPECT || 0);
const expectTargets = Number(process.env.EXPECT_TARGETS || 1);
const client = new Client();
const answers = [];
const targets = new Map();  // address to the search targets it answered
let complete = 0;
const timers = [];
let ended = false;
function end() {
  if (ended) return;
  ended = true;
  for (const t of timers) clearTimeout(t);
  client.stop();
  process.stdout.write(JSON.stringify({ answers }));
}
client.on('response', (headers, status, rinfo) => {
  answers.push({ address: rinfo.address, port: rinfo.port, status, headers });
  if (!expect) return;
  let sts = targets.get(rinfo.address);
  if (!sts) targets.set(rinfo.address, (sts = new Set()));
  const before = sts.size;
  sts.add(headers.ST || '');
  if (before < expectTargets && sts.size >= expectTargets && ++complete >= expect) end();
});
const searches = Number(process.argv[4] || 3);
for (let i = 0; i < searches; ++i) timers.push(setTimeout(() => client.search(st), (i * waitMs) / (2 * searches)));
timers.push(setTimeout(end, waitMs));

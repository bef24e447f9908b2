// Searches by SSDP with node-ssdp's client and prints every answer as JSON:
//   node ssdp_search.js [ST] [milliseconds] [searches]
// The search goes out `searches` times (default 3) spread over the first
// half of the window, as clients repeat it: a burst of a thousand answers
// can overflow a socket's buffer.
// {"answers": [{"address", "port", "status", "headers": {...}}]}
'use strict';
const { Client } = require('node-ssdp');

const st = process.argv[2] || 'ssdp:all';
const waitMs = Number(process.argv[3] || 2000);
const client = new Client();
const answers = [];
client.on('response', (headers, status, rinfo) => {
  answers.push({ address: rinfo.address, port: rinfo.port, status, headers });
});
const searches = Number(process.argv[4] || 3);
for (let i = 0; i < searches; ++i) setTimeout(() => client.search(st), (i * waitMs) / (2 * searches));
setTimeout(() => {
  client.stop();
  process.stdout.write(JSON.stringify({ answers }));
}, waitMs);

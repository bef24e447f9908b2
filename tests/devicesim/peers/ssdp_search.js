// Searches by SSDP with node-ssdp's client and prints every answer as JSON:
//   node ssdp_search.js [ST] [milliseconds]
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
client.search(st);
setTimeout(() => {
  client.stop();
  process.stdout.write(JSON.stringify({ answers }));
}, waitMs);

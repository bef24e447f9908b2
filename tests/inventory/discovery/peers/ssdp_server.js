// Answers SSDP searches with node-ssdp's server and serves the description
// it names, until standard input closes:
//   node ssdp_server.js INTERFACE ADDRESS SERIAL LOCATION_HOST
// The LOCATION is http://LOCATION_HOST:PORT/description.xml, served on
// LOCATION_HOST (which may be another address than ADDRESS, the one of
// INTERFACE that the answers come from). Prints {"ready": true} once listening, and at the end
// {"fetches": N}: how many times the description was asked for.
'use strict';
const http = require('http');
const { Server } = require('node-ssdp');

const [iface, address, serial, locationHost] = process.argv.slice(2);
let fetches = 0;
const description = `<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:Basic:1</deviceType>
<friendlyName>node-ssdp device</friendlyName>
<manufacturer>Vexo</manufacturer>
<modelDescription>VEXO Q9104 PTZ Network Camera</modelDescription>
<modelName>VEXO Q9104</modelName>
<modelNumber>Q9104</modelNumber>
<serialNumber>${serial}</serialNumber>
<UDN>uuid:node-${serial}</UDN>
<presentationURL>http://${address}:8088/</presentationURL>
</device>
</root>
`;
const web = http.createServer((req, res) => {
  fetches++;
  res.writeHead(200, { 'Content-Type': 'text/xml' });
  res.end(description);
});
web.listen(0, locationHost, () => {
  const port = web.address().port;
  const server = new Server({
    location: `http://${locationHost}:${port}/description.xml`,
    udn: `uuid:node-${serial}`,
    sourcePort: 1900,
    interfaces: [iface],
    suppressRootDeviceAdvertisements: true,
    adInterval: 3600000,
  });
  server.addUSN('urn:vexo-com:service:BasicService:1');
  server.start().then(() => process.stdout.write(JSON.stringify({ ready: true }) + '\n'));
  process.stdin.resume();
  process.stdin.on('end', () => {
    server.stop();
    web.close();
    process.stdout.write(JSON.stringify({ fetches }) + '\n');
    process.exit(0);
  });
});

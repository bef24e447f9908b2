// Reads a JSON list of version texts on standard input and prints, for
// every ordered pair, npm semver's compare(a, b) (-1, 0, 1) as one JSON
// list of rows: the independent oracle of the nodeward's precedence.
const semver = require('semver');
let input = '';
process.stdin.on('data', (d) => (input += d));
process.stdin.on('end', () => {
  const versions = JSON.parse(input);
  const rows = versions.map((a) => versions.map((b) => semver.compare(a, b)));
  const valid = versions.map((v) => semver.valid(v) !== null);
  process.stdout.write(JSON.stringify({ rows, valid }));
});

// Decodes a gzip-compressed pprof profile with npm pprof-format and prints
// what the tests compare: the sample types, the default type and every
// sample's function, values and labels, as JSON.
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { Profile } from 'pprof-format';

const p = Profile.decode(gunzipSync(readFileSync(process.argv[2])));
const s = (i) => p.stringTable.strings[Number(i)];
const fn = new Map(p.function.map((f) => [Number(f.id), s(f.name)]));
const loc = new Map(p.location.map((l) => [Number(l.id), l.line.map((x) => fn.get(Number(x.functionId)))]));
console.log(JSON.stringify({
  sampleTypes: p.sampleType.map((t) => `${s(t.type)}/${s(t.unit)}`),
  defaultSampleType: s(p.defaultSampleType),
  timeNanos: String(p.timeNanos),
  samples: p.sample.map((x) => ({
    functions: x.locationId.flatMap((id) => loc.get(Number(id))),
    values: x.value.map(Number),
    labels: Object.fromEntries(x.label.map((l) => [s(l.key), Number(l.num)])),
  })),
}));

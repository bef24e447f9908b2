// The reference trace-ID-ratio sampler of @opentelemetry/sdk-trace-base.
//   node sampler_peer.js <cases.json>   cases.json: {ratios: [r], ids: [hex]}
// Prints one string per ratio, one character per trace ID: "1" sampled, "0" not.
'use strict';
const fs = require('fs');
const api = require('@opentelemetry/api');
const { TraceIdRatioBasedSampler, SamplingDecision } = require('@opentelemetry/sdk-trace-base');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = cases.ratios.map((r) => {
  const s = new TraceIdRatioBasedSampler(r);
  return cases.ids
    .map((id) => (s.shouldSample(api.ROOT_CONTEXT, id, 'x', api.SpanKind.INTERNAL, {}, []).decision ===
      SamplingDecision.RECORD_AND_SAMPLED ? '1' : '0'))
    .join('');
});
process.stdout.write(JSON.stringify(out));

// Emits the spans described in a JSON file with the OpenTelemetry JS SDK
// and its OTLP/HTTP JSON exporter to a collector URL.
//   node js_emit.js <url> <spans.json>
// spans.json: {resource: {k: v}, scope: name, spans: [{name, kind, traceId,
// spanId, parent (index of an earlier span, or -1), remoteParent (optional
// {spanId, traceState}: a parent from another process), start, end (ns as
// text), attributes: {k: v}, events: [{name, time, attributes}], status:
// {code, message}}]}. All spans go out in one batch.
'use strict';
const fs = require('fs');
const api = require('@opentelemetry/api');
const { BasicTracerProvider, BatchSpanProcessor, AlwaysOnSampler } = require('@opentelemetry/sdk-trace-base');
const { TraceState } = require('@opentelemetry/core');
const { resourceFromAttributes } = require('@opentelemetry/resources');
const { OTLPTraceExporter } = require('@opentelemetry/exporter-trace-otlp-http');

const [url, file] = process.argv.slice(2);
const spec = JSON.parse(fs.readFileSync(file, 'utf8'));

const hr = (ns) => {
  const n = BigInt(ns);
  return [Number(n / 1000000000n), Number(n % 1000000000n)];
};

const ids = { trace: [], span: [] };
for (const s of spec.spans) {
  if (s.parent < 0 && !s.remoteParent) ids.trace.push(s.traceId);
  ids.span.push(s.spanId);
}
const idGenerator = {
  generateTraceId: () => ids.trace.shift(),
  generateSpanId: () => ids.span.shift(),
};

async function main() {
  const exporter = new OTLPTraceExporter({ url, compression: 'gzip' });
  const provider = new BasicTracerProvider({
    resource: resourceFromAttributes(spec.resource),
    idGenerator,
    sampler: new AlwaysOnSampler(),
    spanProcessors: [new BatchSpanProcessor(exporter, { scheduledDelayMillis: 60000 })],
  });
  const tracer = provider.getTracer(spec.scope);
  const made = [];
  // Start every span first (parents before children), then end them in
  // the listed order, so that all go out in one export when flushed.
  for (const s of spec.spans) {
    let parentCtx = api.ROOT_CONTEXT;
    if (s.parent >= 0) parentCtx = api.trace.setSpan(api.ROOT_CONTEXT, made[s.parent]);
    if (s.remoteParent) {
      parentCtx = api.trace.setSpanContext(api.ROOT_CONTEXT, {
        traceId: s.traceId,
        spanId: s.remoteParent.spanId,
        traceFlags: api.TraceFlags.SAMPLED,
        isRemote: true,
        traceState: s.remoteParent.traceState ? new TraceState(s.remoteParent.traceState) : undefined,
      });
    }
    const span = tracer.startSpan(s.name, { kind: s.kind - 1, startTime: hr(s.start), attributes: s.attributes }, parentCtx);
    for (const e of s.events || []) span.addEvent(e.name, e.attributes, hr(e.time));
    if (s.status) span.setStatus({ code: s.status.code, message: s.status.message });
    made.push(span);
  }
  spec.spans.forEach((s, i) => made[i].end(hr(s.end)));
  await provider.forceFlush();
  await provider.shutdown();
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});

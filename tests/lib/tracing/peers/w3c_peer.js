// The reference W3C propagators of @opentelemetry/core, for the
// propagation tests.
//   node w3c_peer.js <cases.json>
// cases.json: {extract: [{header: value, ...}], inject: [{traceId, spanId,
// traceFlags, traceState, baggage: [[key, value, metadata]]}]}
// Prints {extracted: [{traceId, spanId, traceFlags, isRemote, traceState,
// baggage: [[key, value, metadata]]} or null], injected: [{header: value}]}.
'use strict';
const fs = require('fs');
const api = require('@opentelemetry/api');
const { W3CTraceContextPropagator, W3CBaggagePropagator, TraceState } = require('@opentelemetry/core');

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const tc = new W3CTraceContextPropagator();
const bg = new W3CBaggagePropagator();

const extracted = cases.extract.map((headers) => {
  let ctx = tc.extract(api.ROOT_CONTEXT, headers, api.defaultTextMapGetter);
  ctx = bg.extract(ctx, headers, api.defaultTextMapGetter);
  const sc = api.trace.getSpanContext(ctx);
  const bag = api.propagation.getBaggage(ctx);
  return {
    span: sc && api.isSpanContextValid(sc)
      ? { traceId: sc.traceId, spanId: sc.spanId, traceFlags: sc.traceFlags, isRemote: !!sc.isRemote,
          traceState: sc.traceState ? sc.traceState.serialize() : '' }
      : null,
    baggage: bag ? bag.getAllEntries().map(([k, e]) => [k, e.value, e.metadata ? e.metadata.toString() : '']) : [],
  };
});

const injected = cases.inject.map((c) => {
  let ctx = api.trace.setSpanContext(api.ROOT_CONTEXT, {
    traceId: c.traceId,
    spanId: c.spanId,
    traceFlags: c.traceFlags,
    traceState: c.traceState ? new TraceState(c.traceState) : undefined,
  });
  if (c.baggage && c.baggage.length) {
    const entries = {};
    for (const [k, v, m] of c.baggage) {
      entries[k] = { value: v };
      if (m) entries[k].metadata = api.baggageEntryMetadataFromString(m);
    }
    ctx = api.propagation.setBaggage(ctx, api.propagation.createBaggage(entries));
  }
  const out = {};
  tc.inject(ctx, out, api.defaultTextMapSetter);
  bg.inject(ctx, out, api.defaultTextMapSetter);
  return out;
});

process.stdout.write(JSON.stringify({ extracted, injected }));

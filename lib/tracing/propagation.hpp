#pragma once
// Propagation of the trace context and the baggage across process borders
// in text maps (HTTP headers).
//
//   // server side: continue the caller's trace
//   auto parent = tracing::GetTextMapPropagator()->Extract({}, HeaderCarrier(request));
//   auto span = tracer.Start(parent, "GET /x", {.Kind = tracing::SpanKind::Server});
//   // client side: hand the trace on
//   tracing::GetTextMapPropagator()->Inject(parent.WithSpan(span), HeaderCarrier(outgoing));

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/span.hpp"

namespace nw::tracing {

// Where propagators read and write their fields. HTTP carriers compare keys
// without regard to case; propagators use lower-case keys.
class TextMapCarrier {
 public:
  virtual ~TextMapCarrier() = default;
  // The (first) value for `key`, or empty.
  virtual std::string Get(std::string_view key) const = 0;
  virtual void Set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<std::string> Keys() const = 0;
};

// A carrier over a map with lower-case keys (keys are lowered on the way in).
class MapCarrier : public TextMapCarrier {
 public:
  MapCarrier() = default;
  explicit MapCarrier(const std::map<std::string, std::string>& m);
  MapCarrier(std::initializer_list<std::pair<const std::string, std::string>> fields)
      : MapCarrier(std::map<std::string, std::string>(fields)) {}
  std::string Get(std::string_view key) const override;
  void Set(std::string_view key, std::string_view value) override;
  std::vector<std::string> Keys() const override;
  const std::map<std::string, std::string>& Map() const { return m_; }

 private:
  std::map<std::string, std::string> m_;
};

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  virtual void Inject(const TraceContext& ctx, TextMapCarrier& carrier) const = 0;
  // Returns `ctx` with what the carrier holds; a field that does not parse
  // is ignored.
  virtual TraceContext Extract(const TraceContext& ctx, const TextMapCarrier& carrier) const = 0;
  // The keys this propagator writes.
  virtual std::vector<std::string> Fields() const = 0;
};

// W3C trace context: "traceparent" ("00-<trace-id>-<span-id>-<flags>") and
// "tracestate". Extracted span contexts are remote; of the flags only the
// sampled bit is kept. A "tracestate" that does not parse is dropped, the
// "traceparent" is kept.
class TraceContextPropagator : public TextMapPropagator {
 public:
  void Inject(const TraceContext& ctx, TextMapCarrier& carrier) const override;
  TraceContext Extract(const TraceContext& ctx, const TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override { return {"traceparent", "tracestate"}; }
};

// The "traceparent" text of a valid span context.
std::string FormatTraceparent(const SpanContext& sc);
// Parses a "traceparent" value (any version but ff; version 00 exactly 55
// characters, later versions may append "-..." fields). The result is
// remote and carries no trace state.
Result<SpanContext> ParseTraceparent(std::string_view value);

// W3C baggage in the "baggage" field. A header that does not parse is
// dropped whole.
class BaggagePropagator : public TextMapPropagator {
 public:
  void Inject(const TraceContext& ctx, TextMapCarrier& carrier) const override;
  TraceContext Extract(const TraceContext& ctx, const TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override { return {"baggage"}; }
};

// Runs several propagators in order.
class CompositePropagator : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::shared_ptr<TextMapPropagator>> list) : list_(std::move(list)) {}
  void Inject(const TraceContext& ctx, TextMapCarrier& carrier) const override;
  TraceContext Extract(const TraceContext& ctx, const TextMapCarrier& carrier) const override;
  std::vector<std::string> Fields() const override;

 private:
  std::vector<std::shared_ptr<TextMapPropagator>> list_;
};

}  // namespace nw::tracing

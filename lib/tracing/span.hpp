#pragma once
// Spans: one timed operation with a name, attributes, events and a status.
//
// A span is made by a Tracer (provider.hpp) and ended once with End. Until
// then any thread may add to it. A span that is not recording (not sampled,
// no provider set up, or the provider shut down) accepts every call and
// keeps nothing; it still carries a span context so that the trace goes on
// in the processes it calls.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tracing/attribute.hpp"
#include "tracing/baggage.hpp"
#include "tracing/resource.hpp"
#include "tracing/span_context.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::tracing {

// The numbers are those of the OTLP data model.
enum class SpanKind { Unspecified = 0, Internal = 1, Server = 2, Client = 3, Producer = 4, Consumer = 5 };
std::string_view EnumName(SpanKind k);  // "unspecified", "internal", "server", ...

// Unset < Error < Ok: a status can only move up (Ok is final).
enum class StatusCode { Unset = 0, Error = 1, Ok = 2 };
std::string_view EnumName(StatusCode c);  // "Unset", "Error", "Ok"

struct Status {
  StatusCode Code = StatusCode::Unset;
  // Only kept for Error.
  std::string Description;
  bool operator==(const Status&) const = default;
};

struct Event {
  std::string Name;
  TimePoint Time;
  std::vector<KeyValue> Attributes;
  int DroppedAttributeCount = 0;
};

struct Link {
  tracing::SpanContext SpanContext;
  std::vector<KeyValue> Attributes;
  int DroppedAttributeCount = 0;
};

// Who made the span: the tracer's name, version and schema URL.
struct InstrumentationScope {
  std::string Name;
  std::string Version;
  std::string SchemaURL;
  bool operator==(const InstrumentationScope&) const = default;
};

// How much one span keeps; what does not fit is counted as dropped.
struct SpanLimits {
  int AttributeCountLimit = 128;
  int EventCountLimit = 128;
  int LinkCountLimit = 128;
  int AttributePerEventCountLimit = 128;
  int AttributePerLinkCountLimit = 128;
};

// A span as processors and exporters see it once it has ended.
struct SpanData {
  std::string Name;
  tracing::SpanContext SpanContext;
  // The parent's span context; invalid for a root span.
  tracing::SpanContext Parent;
  SpanKind Kind = SpanKind::Internal;
  TimePoint StartTime;
  TimePoint EndTime;
  std::vector<KeyValue> Attributes;
  std::vector<tracing::Link> Links;
  std::vector<tracing::Event> Events;
  tracing::Status Status;
  InstrumentationScope Scope;
  std::shared_ptr<const tracing::Resource> Resource;
  int DroppedAttributes = 0;
  int DroppedLinks = 0;
  int DroppedEvents = 0;
};

namespace detail {
struct ProviderState;
}

class Span {
 public:
  // A span that records nothing and carries `sc`.
  explicit Span(tracing::SpanContext sc);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  tracing::SpanContext SpanContext() const;
  bool IsRecording() const;

  void SetAttributes(std::vector<KeyValue> attrs);
  void SetAttribute(KeyValue kv) { SetAttributes({std::move(kv)}); }
  void AddEvent(std::string name, std::vector<KeyValue> attrs = {}, std::optional<TimePoint> at = std::nullopt);
  // An "exception" event with "exception.type" and "exception.message".
  void RecordError(const Error& err, std::vector<KeyValue> attrs = {});
  void SetStatus(StatusCode code, std::string description = "");
  void SetName(std::string name);
  // Ends the span (once; later calls do nothing) and hands it to the
  // provider's processors.
  void End(std::optional<TimePoint> at = std::nullopt);
  bool Ended() const;

  // What the span holds so far (empty for a span that does not record).
  SpanData Snapshot() const;

 private:
  friend class Tracer;
  Span(tracing::SpanContext sc, std::shared_ptr<detail::ProviderState> provider, SpanData data);

  mutable std::mutex mu_;
  const tracing::SpanContext sc_;
  std::shared_ptr<detail::ProviderState> provider_;  // null: not recording
  SpanData data_;
  bool ended_ = false;
};

// What travels with a call inside the process: the current span (or the
// span context extracted from a caller) and the baggage.
class TraceContext {
 public:
  TraceContext() = default;

  // The current span; null when there is none.
  const std::shared_ptr<tracing::Span>& Span() const { return span_; }
  // The current span's context (invalid when there is none).
  tracing::SpanContext SpanContext() const;
  const tracing::Baggage& Baggage() const { return baggage_; }

  TraceContext WithSpan(std::shared_ptr<tracing::Span> span) const;
  // A context whose current span is the (non-recording) remote span `sc`.
  TraceContext WithRemoteSpanContext(tracing::SpanContext sc) const;
  TraceContext WithBaggage(tracing::Baggage b) const;

 private:
  std::shared_ptr<tracing::Span> span_;
  tracing::Baggage baggage_;
};

}  // namespace nw::tracing

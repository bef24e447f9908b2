#pragma once
// The OTLP trace data model as this exporter writes it in JSON: compact, keys
// in the order below, empty members left out where marked, trace and span
// IDs as lower-case hex, times as integer nanoseconds, "<", ">" and "&"
// escaped inside strings.

#include <cstdint>
#include <string>
#include <vector>

#include "tracing/attribute.hpp"
#include "tracing/processor.hpp"
#include "util/error.hpp"

namespace nw::tracing {

// Something that writes itself as JSON (what an upload client sends).
class JSONMarshaler {
 public:
  virtual ~JSONMarshaler() = default;
  virtual Result<std::string> MarshalJSON() const = 0;
};

// Appends JSON texts with the separators in the right places.
class JSONWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view k);
  void String(std::string_view s);
  void Int(int64_t v);
  void Uint(uint64_t v);
  // Plain decimal notation, the shortest that reads back ("0.1", "1e+21" is
  // written 1000000000000000000000); NaN and the infinities, which JSON
  // numbers cannot carry, as the strings "NaN", "Infinity", "-Infinity".
  void Double(double v);
  void Bool(bool v);
  // A text that is already JSON.
  void Raw(std::string_view json);
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

namespace otlp {

struct keyValue {
  std::string Key;
  tracing::Value Value;
  // {"key":...,"value":{"<type>Value":...}}; lists and invalid values are
  // written as the text "<TYPE>-NotImplementedYet".
  void MarshalJSON(JSONWriter& w) const;
};

struct status {
  int Code = 0;  // 0 unset (left out), 1 ok, 2 error
  std::string Message;
  void MarshalJSON(JSONWriter& w) const;
};

struct event {
  std::string Name;
  std::vector<keyValue> Attributes;
  int64_t DroppedAttributesCount = 0;
  uint64_t TimeUnixNano = 0;
  void MarshalJSON(JSONWriter& w) const;
};

struct span {
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;
  std::string Name;
  int Kind = 0;
  std::string TraceState;
  uint64_t StartTimeUnixNano = 0;
  uint64_t EndTimeUnixNano = 0;
  std::vector<keyValue> Attributes;
  std::vector<event> Events;
  otlp::status Status;
  int64_t DroppedAttributesCount = 0;
  int64_t DroppedEventsCount = 0;
  void MarshalJSON(JSONWriter& w) const;
};

struct scope {
  std::string Name;
  std::string Version;
  void MarshalJSON(JSONWriter& w) const;
};

struct scopeSpan {
  otlp::scope Scope;
  std::vector<span> Spans;
  std::string SchemaURL;
  void MarshalJSON(JSONWriter& w) const;
};

struct otelResource {
  std::vector<keyValue> Attributes;
  void MarshalJSON(JSONWriter& w) const;
};

struct resourceSpan {
  otelResource Resource;
  std::vector<scopeSpan> ScopeSpans;
  std::string SchemaURL;
  void MarshalJSON(JSONWriter& w) const;
};

struct tracesData : JSONMarshaler {
  std::vector<resourceSpan> ResourceSpans;
  Result<std::string> MarshalJSON() const override;
};

// One finished span in the data model: the parent span ID is sixteen zeros
// for a root span, the trace state is the parent's.
span FromSpanData(const SpanData& s);
std::vector<keyValue> FromAttributes(const std::vector<KeyValue>& attrs);

}  // namespace otlp
}  // namespace nw::tracing

/*
 * Converts finished spans to the OTLP model and writes that model as compact JSON. FromSpanData
 * copies a span into plain structs. tracesData::MarshalJSON then walks resources, scopes and spans
 * with a single JSONWriter, and each nested MarshalJSON appends one complete object to it. The
 * writer places the commas itself but does not check nesting, so callers must pair every Begin
 * with its End and follow each Key with one value.
 */
#include "tracing/otlp_json.hpp"

#include <charconv>
#include <cmath>

#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::tracing {

// Runs before each key or value. For {"a":1,"b":2}, key "a" finds first_.back() true and only
// clears it, the 1 uses up after_key_ and gets no comma, and key "b" finds the flag false and
// writes one.
void JSONWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void JSONWriter::BeginObject() {
  // Must come before the push: the comma depends on the enclosing container, not on the one being
  // opened.
  Separate();
  out_ += '{';
  first_.push_back(true);
}
void JSONWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}
void JSONWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}
void JSONWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}
void JSONWriter::Key(std::string_view k) {
  Separate();
  out_ += JSONText(nlohmann::ordered_json(std::string(k)));
  out_ += ':';
  after_key_ = true;
}
void JSONWriter::String(std::string_view s) {
  Separate();
  out_ += JSONText(nlohmann::ordered_json(std::string(s)));
}
void JSONWriter::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
}
void JSONWriter::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
}
void JSONWriter::Double(double v) {
  // These return before Separate because String calls it itself. A second call would find
  // after_key_ already cleared and put a comma between the key and its value.
  if (std::isnan(v)) return String("NaN");
  if (std::isinf(v)) return String(v > 0 ? "Infinity" : "-Infinity");
  Separate();
  // Fixed notation has no exponent, so the text can be long: the largest double has 309 digits and
  // the smallest needs 324 decimals. Both fit.
  char buf[400];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) {
    // The separator, and possibly a key, is already written, so some value must follow to keep the
    // text valid JSON.
    out_ += "0";
    return;
  }
  out_.append(buf, p);
}
void JSONWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}
void JSONWriter::Raw(std::string_view json) {
  Separate();
  out_ += json;
}

namespace otlp {

// The inner object holds exactly one member, named after the type. An integer 7 under key "n"
// becomes {"key":"n","value":{"intValue":7}}.
void keyValue::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Key("key");
  w.String(Key);
  w.Key("value");
  w.BeginObject();
  switch (Value.Type()) {
    case ValueType::BOOL:
      w.Key("boolValue");
      w.Bool(Value.AsBool());
      break;
    case ValueType::INT64:
      w.Key("intValue");
      w.Int(Value.AsInt64());
      break;
    case ValueType::FLOAT64:
      w.Key("doubleValue");
      w.Double(Value.AsFloat64());
      break;
    case ValueType::STRING:
      w.Key("stringValue");
      w.String(Value.AsString());
      break;
    default:
      w.Key("stringValue");
      w.String(std::string(EnumName(Value.Type())) + "-NotImplementedYet");
      break;
  }
  w.EndObject();
  w.EndObject();
}

namespace {
// An empty list is written as []. A caller that wants the member left out must test for that
// before writing the key, as span does.
void WriteAttributes(JSONWriter& w, const std::vector<keyValue>& attrs) {
  w.BeginArray();
  for (auto& kv : attrs) kv.MarshalJSON(w);
  w.EndArray();
}
}  // namespace

// An unset status without a message becomes {}, which is still a valid value after the caller's
// key.
void status::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  if (Code != 0) {
    w.Key("code");
    w.Int(Code);
  }
  if (!Message.empty()) {
    w.Key("message");
    w.String(Message);
  }
  w.EndObject();
}

void event::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Key("name");
  w.String(Name);
  w.Key("attributes");
  WriteAttributes(w, Attributes);
  if (DroppedAttributesCount != 0) {
    w.Key("droppedAttributesCount");
    w.Int(DroppedAttributesCount);
  }
  w.Key("timeUnixNano");
  w.Uint(TimeUnixNano);
  w.EndObject();
}

void span::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  auto text = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    w.Key(k);
    w.String(v);
  };
  // `v` is taken by value so that decltype(v) is a plain type; for a reference, is_unsigned_v
  // would be false. The choice matters because a uint64_t above the int64_t maximum would come out
  // negative through Int.
  auto number = [&](const char* k, auto v) {
    if (v == 0) return;
    w.Key(k);
    if constexpr (std::is_unsigned_v<decltype(v)>)
      w.Uint(v);
    else
      w.Int(v);
  };
  text("traceId", TraceID);
  text("spanId", SpanID);
  text("parentSpanId", ParentSpanID);
  text("name", Name);
  number("kind", int64_t(Kind));
  text("traceState", TraceState);
  number("startTimeUnixNano", StartTimeUnixNano);
  number("endTimeUnixNano", EndTimeUnixNano);
  if (!Attributes.empty()) {
    w.Key("attributes");
    WriteAttributes(w, Attributes);
  }
  if (!Events.empty()) {
    w.Key("events");
    w.BeginArray();
    for (auto& e : Events) e.MarshalJSON(w);
    w.EndArray();
  }
  // Written even when it is just {}, unlike the empty members around it.
  w.Key("status");
  Status.MarshalJSON(w);
  number("droppedAttributesCount", DroppedAttributesCount);
  number("droppedEventsCount", DroppedEventsCount);
  w.EndObject();
}

void scope::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  if (!Name.empty()) {
    w.Key("name");
    w.String(Name);
  }
  if (!Version.empty()) {
    w.Key("version");
    w.String(Version);
  }
  w.EndObject();
}

void scopeSpan::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Key("scope");
  Scope.MarshalJSON(w);
  w.Key("spans");
  w.BeginArray();
  for (auto& s : Spans) s.MarshalJSON(w);
  w.EndArray();
  if (!SchemaURL.empty()) {
    w.Key("schema_url");
    w.String(SchemaURL);
  }
  w.EndObject();
}

void otelResource::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Key("attributes");
  WriteAttributes(w, Attributes);
  w.EndObject();
}

void resourceSpan::MarshalJSON(JSONWriter& w) const {
  w.BeginObject();
  w.Key("resource");
  Resource.MarshalJSON(w);
  w.Key("scopeSpans");
  w.BeginArray();
  for (auto& s : ScopeSpans) s.MarshalJSON(w);
  w.EndArray();
  // Written even when empty, whereas scopeSpan leaves out its empty schema URL.
  w.Key("schemaUrl");
  w.String(SchemaURL);
  w.EndObject();
}

// Without any resource spans the result is {"resourceSpans":[]}. No path here returns an error.
Result<std::string> tracesData::MarshalJSON() const {
  JSONWriter w;
  w.BeginObject();
  w.Key("resourceSpans");
  w.BeginArray();
  for (auto& rs : ResourceSpans) rs.MarshalJSON(w);
  w.EndArray();
  w.EndObject();
  return w.Take();
}

std::vector<keyValue> FromAttributes(const std::vector<KeyValue>& attrs) {
  std::vector<keyValue> out;
  out.reserve(attrs.size());
  for (auto& a : attrs) out.push_back({a.Key, a.Value});
  return out;
}

namespace {
// Times before the Unix epoch become 0, since casting -1 would give 18446744073709551615. A span
// leaves out a zero time, while an event still writes it.
uint64_t Nanos(TimePoint t) {
  int64_t n = UnixNano(t);
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}
}  // namespace

span FromSpanData(const SpanData& s) {
  span out;
  out.TraceID = s.SpanContext.TraceID.String();
  out.SpanID = s.SpanContext.SpanID.String();
  // A root span's zero ID is non-empty text, so span::MarshalJSON does write parentSpanId for it.
  out.ParentSpanID = s.Parent.SpanID.String();
  out.Name = s.Name;
  // An unspecified kind is exported as Internal.
  out.Kind = static_cast<int>(s.Kind == SpanKind::Unspecified ? SpanKind::Internal : s.Kind);
  out.TraceState = s.Parent.TraceState.String();
  out.StartTimeUnixNano = Nanos(s.StartTime);
  out.EndTimeUnixNano = Nanos(s.EndTime);
  out.Attributes = FromAttributes(s.Attributes);
  for (auto& e : s.Events)
    out.Events.push_back({e.Name, FromAttributes(e.Attributes), e.DroppedAttributeCount, Nanos(e.Time)});
  // Spelling out each code keeps the written numbers independent of how StatusCode numbers its
  // enumerators.
  switch (s.Status.Code) {
    case StatusCode::Unset: out.Status.Code = 0; break;
    case StatusCode::Ok: out.Status.Code = 1; break;
    case StatusCode::Error: out.Status.Code = 2; break;
  }
  out.Status.Message = s.Status.Description;
  out.DroppedAttributesCount = s.DroppedAttributes;
  out.DroppedEventsCount = s.DroppedEvents;
  return out;
}

}  // namespace otlp
}  // namespace nw::tracing

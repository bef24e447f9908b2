/*
 * Carries span contexts and baggage between a TraceContext and a text carrier. Inject writes only
 * what is valid or non-empty, and Extract returns the context it was given, unchanged, when its
 * main field is missing or malformed. The composite chains propagators, so each adds to the result
 * of the one before.
 */
#include "tracing/propagation.hpp"

#include "tracing/global.hpp"
#include "tracing/text_util.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::tracing {

MapCarrier::MapCarrier(const std::map<std::string, std::string>& m) {
  // Keys differing only in case collapse into one, the last in map order winning: "Baggage" sorts
  // before "baggage", so the latter's value stays.
  for (auto& [k, v] : m) m_[ToLower(k)] = v;
}

std::string MapCarrier::Get(std::string_view key) const {
  auto it = m_.find(ToLower(key));
  return it == m_.end() ? std::string() : it->second;
}

void MapCarrier::Set(std::string_view key, std::string_view value) { m_[ToLower(key)] = std::string(value); }

std::vector<std::string> MapCarrier::Keys() const {
  std::vector<std::string> out;
  for (auto& [k, v] : m_) out.push_back(k);
  return out;
}

namespace {
// Upper-case digits are refused. Empty text passes, so callers must pass pieces of known length.
bool LowerHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

std::string FormatTraceparent(const SpanContext& sc) {
  return Sprintf("00-%s-%s-%02x", sc.TraceID.String(), sc.SpanID.String(), sc.TraceFlags & FlagsSampled);
}

Result<SpanContext> ParseTraceparent(std::string_view value) {
  value = detail::TrimOWS(value);
  auto bad = [&] { return Err("invalid traceparent %q", value); };
  // 2 + 1 + 32 + 1 + 16 + 1 + 2 characters make 55, with dashes at 2, 35 and 52; this check keeps
  // all the fixed offsets below in range.
  if (value.size() < 55) return bad();
  std::string_view version = value.substr(0, 2);
  if (!LowerHex(version) || version == "ff") return bad();
  if (version == "00" ? value.size() != 55 : (value.size() > 55 && value[55] != '-')) return bad();
  if (value[2] != '-' || value[35] != '-' || value[52] != '-') return bad();
  std::string_view flags = value.substr(53, 2);
  if (!LowerHex(flags)) return bad();
  auto tid = TraceID::FromHex(value.substr(3, 32));
  auto sid = SpanID::FromHex(value.substr(36, 16));
  if (!tid || !sid || !tid->IsValid() || !sid->IsValid()) return bad();
  SpanContext sc;
  sc.TraceID = *tid;
  sc.SpanID = *sid;
  // Two checked hex digits always convert, so stoi cannot throw here.
  int f = std::stoi(std::string(flags), nullptr, 16);
  sc.TraceFlags = static_cast<uint8_t>(f & FlagsSampled);
  sc.Remote = true;
  return sc;
}

void TraceContextPropagator::Inject(const TraceContext& ctx, TextMapCarrier& carrier) const {
  SpanContext sc = ctx.SpanContext();
  if (!sc.IsValid()) return;
  if (std::string ts = sc.TraceState.String(); !ts.empty()) carrier.Set("tracestate", ts);
  carrier.Set("traceparent", FormatTraceparent(sc));
}

TraceContext TraceContextPropagator::Extract(const TraceContext& ctx, const TextMapCarrier& carrier) const {
  std::string tp = carrier.Get("traceparent");
  if (tp.empty()) return ctx;
  auto sc = ParseTraceparent(tp);
  if (!sc) return ctx;
  // Read only after the traceparent has parsed, since trace state has no meaning without its span
  // context.
  if (auto ts = TraceState::Parse(carrier.Get("tracestate"))) sc->TraceState = std::move(*ts);
  return ctx.WithRemoteSpanContext(std::move(*sc));
}

void BaggagePropagator::Inject(const TraceContext& ctx, TextMapCarrier& carrier) const {
  if (std::string text = ctx.Baggage().String(); !text.empty()) carrier.Set("baggage", text);
}

TraceContext BaggagePropagator::Extract(const TraceContext& ctx, const TextMapCarrier& carrier) const {
  std::string text = carrier.Get("baggage");
  if (text.empty()) return ctx;
  auto b = Baggage::Parse(text);
  // Baggage already in `ctx` survives a header that does not parse.
  if (!b) return ctx;
  return ctx.WithBaggage(std::move(*b));
}

void CompositePropagator::Inject(const TraceContext& ctx, TextMapCarrier& carrier) const {
  for (auto& p : list_) p->Inject(ctx, carrier);
}

TraceContext CompositePropagator::Extract(const TraceContext& ctx, const TextMapCarrier& carrier) const {
  TraceContext out = ctx;
  // Passing `out` rather than `ctx` keeps what earlier propagators extracted; an empty list
  // returns a copy of `ctx`.
  for (auto& p : list_) out = p->Extract(out, carrier);
  return out;
}

std::vector<std::string> CompositePropagator::Fields() const {
  std::vector<std::string> out;
  for (auto& p : list_)
    for (auto& f : p->Fields())
      if (!HasString(out, f)) out.push_back(f);
  return out;
}

}  // namespace nw::tracing

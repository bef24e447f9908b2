/*
 * Collects what is added to a live span and passes it on when the span ends. Changes are made to
 * data_ under mu_, and are ignored when there is no provider or once ended_ is set. End moves the
 * collected data out and gives it to the provider's processors. TraceContext carries the current
 * span and the baggage; its With methods return a changed copy and leave the original as it was.
 */
#include "tracing/span.hpp"

#include "tracing/provider.hpp"

namespace nw::tracing {

std::string_view EnumName(SpanKind k) {
  switch (k) {
    case SpanKind::Unspecified: return "unspecified";
    case SpanKind::Internal: return "internal";
    case SpanKind::Server: return "server";
    case SpanKind::Client: return "client";
    case SpanKind::Producer: return "producer";
    case SpanKind::Consumer: return "consumer";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from an integer.
  return "unspecified";
}

std::string_view EnumName(StatusCode c) {
  switch (c) {
    case StatusCode::Unset: return "Unset";
    case StatusCode::Error: return "Error";
    case StatusCode::Ok: return "Ok";
  }
  return "Unset";
}

// provider_ stays null, so the setters and AddEvent return early and End does no more than set
// ended_.
Span::Span(tracing::SpanContext sc) : sc_(std::move(sc)) {}

Span::Span(tracing::SpanContext sc, std::shared_ptr<detail::ProviderState> provider, SpanData data)
    : sc_(std::move(sc)), provider_(std::move(provider)), data_(std::move(data)) {}

// Needs no lock: sc_ is const and fixed at construction.
tracing::SpanContext Span::SpanContext() const { return sc_; }

bool Span::IsRecording() const {
  std::lock_guard lock(mu_);
  return provider_ && !ended_;
}

void Span::SetAttributes(std::vector<KeyValue> attrs) {
  std::lock_guard lock(mu_);
  if (!provider_ || ended_) return;
  for (auto& kv : attrs) {
    if (!tracing::SetAttribute(data_.Attributes, std::move(kv), provider_->Limits.AttributeCountLimit)) ++data_.DroppedAttributes;
  }
}

void Span::AddEvent(std::string name, std::vector<KeyValue> attrs, std::optional<TimePoint> at) {
  std::lock_guard lock(mu_);
  if (!provider_ || ended_) return;
  const auto& lim = provider_->Limits;
  tracing::Event ev{std::move(name), at.value_or(Clock::now()), {}, 0};
  for (auto& kv : attrs)
    if (!tracing::SetAttribute(ev.Attributes, std::move(kv), lim.AttributePerEventCountLimit)) ++ev.DroppedAttributeCount;
  // Must come before the erase below: with a limit of 0 the list is empty and there is no oldest
  // event to remove.
  if (lim.EventCountLimit <= 0) {
    ++data_.DroppedEvents;
    return;
  }
  // The oldest events make room for newer ones.
  if (data_.Events.size() >= static_cast<size_t>(lim.EventCountLimit)) {
    // With a limit of 2 and events a and b held, adding c erases a, keeps b and c, and raises
    // DroppedEvents by 1.
    data_.Events.erase(data_.Events.begin());
    ++data_.DroppedEvents;
  }
  data_.Events.push_back(std::move(ev));
}

void Span::RecordError(const Error& err, std::vector<KeyValue> attrs) {
  std::vector<KeyValue> all{String("exception.type", "nw::Error"), String("exception.message", err.Message())};
  for (auto& kv : attrs) all.push_back(std::move(kv));
  // No lock is held here because AddEvent takes mu_ itself, and the mutex is not recursive.
  AddEvent("exception", std::move(all));
}

void Span::SetStatus(StatusCode code, std::string description) {
  std::lock_guard lock(mu_);
  if (!provider_ || ended_) return;
  // Error followed by Ok gives Ok without a description, and a later Error is then ignored because
  // 1 < 2. A second Error passes this test and replaces the first one's description.
  if (code < data_.Status.Code || code == StatusCode::Unset) return;
  data_.Status = {code, code == StatusCode::Error ? std::move(description) : std::string()};
}

void Span::SetName(std::string name) {
  std::lock_guard lock(mu_);
  if (!provider_ || ended_) return;
  data_.Name = std::move(name);
}

bool Span::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void Span::End(std::optional<TimePoint> at) {
  std::shared_ptr<detail::ProviderState> p;
  std::shared_ptr<SpanData> done;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (!provider_) return;
    p = provider_;
    data_.EndTime = at.value_or(Clock::now());
    done = std::make_shared<SpanData>(std::move(data_));
    // From here on Snapshot returns a default SpanData, since the collected data now belongs to
    // `done`.
    data_ = SpanData{};
  }
  // Runs after mu_ is released, so a processor may call this span's methods without a deadlock.
  // All processors share the one SpanData object.
  for (auto& proc : p->Processors) proc->OnEnd(done);
}

SpanData Span::Snapshot() const {
  std::lock_guard lock(mu_);
  return data_;
}

tracing::SpanContext TraceContext::SpanContext() const { return span_ ? span_->SpanContext() : tracing::SpanContext{}; }

TraceContext TraceContext::WithSpan(std::shared_ptr<tracing::Span> span) const {
  TraceContext c = *this;
  c.span_ = std::move(span);
  return c;
}

TraceContext TraceContext::WithRemoteSpanContext(tracing::SpanContext sc) const {
  // Set whatever the caller passed, because ParentBasedSampler reads this flag to choose between
  // its remote and local samplers.
  sc.Remote = true;
  return WithSpan(std::make_shared<tracing::Span>(std::move(sc)));
}

TraceContext TraceContext::WithBaggage(tracing::Baggage b) const {
  TraceContext c = *this;
  c.baggage_ = std::move(b);
  return c;
}

}  // namespace nw::tracing

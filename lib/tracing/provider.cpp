/*
 * Creates spans and manages the processors that receive them. A provider and its tracers share one
 * ProviderState, so a tracer stays usable after the provider object is gone. Start picks the IDs,
 * asks the sampler, and builds a recording span only if the decision is not Drop; Shutdown sets a
 * flag in the shared state that turns later starts into non-recording spans.
 */
#include "tracing/provider.hpp"

#include <random>

#include "tracing/global.hpp"

namespace nw::tracing {

namespace {

// One engine serves all threads, and it is not made for concurrent use, hence the mutex around
// each draw.
class RandomIDs : public IDGenerator {
 public:
  RandomIDs() : rng_(std::random_device{}()) {}
  TraceID NewTraceID() override {
    TraceID id;
    std::lock_guard lock(mu_);
    do Fill(id.Bytes);
    while (!id.IsValid());
    return id;
  }
  SpanID NewSpanID() override {
    SpanID id;
    std::lock_guard lock(mu_);
    do Fill(id.Bytes);
    while (!id.IsValid());
    return id;
  }

 private:
  template <size_t N>
  void Fill(std::array<uint8_t, N>& b) {
    // Each draw fills up to eight bytes, lowest first: a 16-byte trace ID takes two draws, an
    // 8-byte span ID one.
    for (size_t i = 0; i < N; i += 8) {
      uint64_t r = rng_();
      for (size_t j = 0; j < 8 && i + j < N; ++j) b[i + j] = static_cast<uint8_t>(r >> (8 * j));
    }
  }
  std::mutex mu_;
  std::mt19937_64 rng_;
};

}  // namespace

std::shared_ptr<IDGenerator> RandomIDGenerator() { return std::make_shared<RandomIDs>(); }

std::shared_ptr<Span> Tracer::Start(const TraceContext& parent, std::string name, SpanStartOptions o) const {
  std::shared_ptr<detail::ProviderState> p = p_;
  if (global_) {
    auto tp = GetTracerProvider();
    p = tp ? tp->State() : nullptr;
  }
  // With NewRoot the empty context is not valid, so a new trace ID is drawn below and the recorded
  // parent is empty.
  tracing::SpanContext psc = o.NewRoot ? tracing::SpanContext{} : parent.SpanContext();
  if (!p || p->Shut.load()) {
    // Nothing records: keep the caller's trace going with its span context.
    return std::make_shared<Span>(psc);
  }
  if (o.Kind == SpanKind::Unspecified) o.Kind = SpanKind::Internal;

  tracing::SpanContext sc;
  sc.TraceID = psc.IsValid() ? psc.TraceID : p->IDGenerator->NewTraceID();
  sc.SpanID = p->IDGenerator->NewSpanID();
  // Must come before the name and attributes are moved into the span data, as the sampler reads
  // them.
  SamplingResult res = p->Sampler->ShouldSample({psc, sc.TraceID, name, o.Kind, o.Attributes, o.Links});
  // The sampled bit comes from this decision alone, not from the parent: a sampled parent with
  // Drop gives an unsampled child. Other parent flags are passed on.
  sc.TraceFlags = static_cast<uint8_t>(psc.TraceFlags & ~FlagsSampled);
  if (res.Decision == SamplingDecision::RecordAndSample) sc.TraceFlags |= FlagsSampled;
  sc.TraceState = std::move(res.Tracestate);
  if (res.Decision == SamplingDecision::Drop) return std::make_shared<Span>(std::move(sc));

  SpanData d;
  d.Name = std::move(name);
  d.SpanContext = sc;
  d.Parent = psc;
  d.Kind = o.Kind;
  d.StartTime = o.StartTime.value_or(Clock::now());
  d.Scope = scope_;
  d.Resource = p->Resource;
  // Caller attributes go in first, so when the limit is reached it is the sampler's that are
  // refused and counted.
  for (auto* list : {&o.Attributes, &res.Attributes})
    for (auto& kv : *list)
      if (!SetAttribute(d.Attributes, std::move(kv), p->Limits.AttributeCountLimit)) ++d.DroppedAttributes;
  for (auto& l : o.Links) {
    if (!l.SpanContext.IsValid()) continue;
    // A negative limit counts as 0 and keeps no links; cast directly, -1 would become a huge
    // limit.
    if (d.Links.size() >= static_cast<size_t>(std::max(0, p->Limits.LinkCountLimit))) {
      ++d.DroppedLinks;
      continue;
    }
    // Starts from the caller's own count: 2 already dropped plus 1 refused here gives 3.
    tracing::Link kept{l.SpanContext, {}, l.DroppedAttributeCount};
    for (auto& kv : l.Attributes)
      if (!SetAttribute(kept.Attributes, kv, p->Limits.AttributePerLinkCountLimit)) ++kept.DroppedAttributeCount;
    d.Links.push_back(std::move(kept));
  }

  // Span's constructor is private to Tracer.
  std::shared_ptr<Span> span(new Span(std::move(sc), p, std::move(d)));
  for (auto& proc : p->Processors) proc->OnStart(parent, *span);
  return span;
}

std::shared_ptr<TracerProvider> TracerProvider::New(TracerProviderOptions o) {
  // Defaults are settled here, so Start can use the sampler and ID generator without null checks.
  auto s = std::make_shared<detail::ProviderState>();
  s->Resource = o.Resource ? std::move(o.Resource) : std::make_shared<const tracing::Resource>(DefaultResource());
  s->Sampler = o.Sampler ? std::move(o.Sampler) : ParentBased(AlwaysSample());
  s->Processors = std::move(o.Processors);
  s->IDGenerator = o.IDGenerator ? std::move(o.IDGenerator) : RandomIDGenerator();
  s->Limits = o.Limits;
  return std::shared_ptr<TracerProvider>(new TracerProvider(std::move(s)));
}

TracerProvider::~TracerProvider() = default;

tracing::Tracer TracerProvider::Tracer(std::string name, std::string version, std::string schema_url) const {
  return tracing::Tracer(s_, InstrumentationScope{std::move(name), std::move(version), std::move(schema_url)}, false);
}

Result<void> TracerProvider::ForceFlush(const Context& ctx) const {
  for (auto& proc : s_->Processors) {
    if (auto r = proc->ForceFlush(ctx); !r) return r;
  }
  return {};
}

Result<void> TracerProvider::Shutdown(const Context& ctx) {
  // Concurrent callers wait for the first and get its result; their own `ctx` is not used.
  std::call_once(shut_once_, [&] {
    // Set first, so that new starts stop recording before the processors go down.
    s_->Shut.store(true);
    std::vector<Error> errs;
    for (auto& proc : s_->Processors) {
      // A failure is collected rather than returned, so the remaining processors are still shut
      // down.
      if (auto r = proc->Shutdown(ctx); !r) errs.push_back(r.error());
    }
    if (!errs.empty()) shut_result_ = Unexpected(errs.size() == 1 ? errs[0] : Error::Join(errs));
  });
  return shut_result_;
}

}  // namespace nw::tracing

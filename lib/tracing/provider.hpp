#pragma once
// The tracer provider: resource, sampler, span processors and ID source of
// a set of tracers, and the tracers that start spans.
//
//   auto tp = tracing::TracerProvider::New({
//       .Resource = res,
//       .Processors = {std::make_shared<tracing::BatchSpanProcessor>(exporter)}});
//   tracing::Tracer tracer = tp->Tracer("quaybox_tracer");
//   auto span = tracer.Start(parent, "generate_key_pair");
//   ...
//   span->End();
//   tp->Shutdown(ctx);  // flushes and stops export

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tracing/processor.hpp"
#include "tracing/sampler.hpp"
#include "tracing/span.hpp"

namespace nw::tracing {

class IDGenerator {
 public:
  virtual ~IDGenerator() = default;
  // Never all zeros.
  virtual TraceID NewTraceID() = 0;
  virtual SpanID NewSpanID() = 0;
};
// Random IDs (a generator seeded from the system's entropy source).
std::shared_ptr<IDGenerator> RandomIDGenerator();

struct SpanStartOptions {
  SpanKind Kind = SpanKind::Internal;
  std::vector<KeyValue> Attributes;
  std::vector<tracing::Link> Links;
  std::optional<TimePoint> StartTime;
  // Ignore the parent: start a new trace.
  bool NewRoot = false;
};

struct TracerProviderOptions {
  // Null: DefaultResource().
  std::shared_ptr<const tracing::Resource> Resource;
  // Null: ParentBased(AlwaysSample()).
  std::shared_ptr<tracing::Sampler> Sampler;
  // Called in this order at every span start and end.
  std::vector<std::shared_ptr<SpanProcessor>> Processors;
  // Null: RandomIDGenerator().
  std::shared_ptr<tracing::IDGenerator> IDGenerator;
  SpanLimits Limits;
};

namespace detail {
struct ProviderState {
  std::shared_ptr<const tracing::Resource> Resource;
  std::shared_ptr<tracing::Sampler> Sampler;
  std::vector<std::shared_ptr<SpanProcessor>> Processors;
  std::shared_ptr<tracing::IDGenerator> IDGenerator;
  SpanLimits Limits;
  std::atomic<bool> Shut{false};
};
}  // namespace detail

class TracerProvider;

// Starts spans. Cheap to copy. A tracer of the global provider (global.hpp)
// looks the provider up at every start, so it can be taken before the
// provider is set.
class Tracer {
 public:
  // A tracer whose spans record nothing.
  Tracer() = default;

  // Starts a span as a child of `parent`'s current span (or of its remote
  // span context); the span is returned even when it does not record.
  std::shared_ptr<Span> Start(const TraceContext& parent, std::string name, SpanStartOptions options = {}) const;

  const InstrumentationScope& Scope() const { return scope_; }

 private:
  friend class TracerProvider;
  friend Tracer GetTracer(std::string name, std::string version);
  Tracer(std::shared_ptr<detail::ProviderState> p, InstrumentationScope scope, bool global)
      : p_(std::move(p)), scope_(std::move(scope)), global_(global) {}
  std::shared_ptr<detail::ProviderState> p_;
  InstrumentationScope scope_;
  bool global_ = false;
};

class TracerProvider {
 public:
  static std::shared_ptr<TracerProvider> New(TracerProviderOptions options = {});
  ~TracerProvider();

  tracing::Tracer Tracer(std::string name, std::string version = "", std::string schema_url = "") const;

  // Flushes every processor (in order); the first error is returned.
  Result<void> ForceFlush(const Context& ctx) const;
  // Shuts every processor down (once); later spans do not record.
  Result<void> Shutdown(const Context& ctx);

  const std::shared_ptr<const tracing::Resource>& Resource() const { return s_->Resource; }
  const std::shared_ptr<tracing::Sampler>& Sampler() const { return s_->Sampler; }

  // The provider's state (used by the global tracer).
  const std::shared_ptr<detail::ProviderState>& State() const { return s_; }

 private:
  explicit TracerProvider(std::shared_ptr<detail::ProviderState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::ProviderState> s_;
  std::once_flag shut_once_;
  Result<void> shut_result_;
};

}  // namespace nw::tracing

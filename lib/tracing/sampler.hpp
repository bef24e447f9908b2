#pragma once
// Samplers decide, when a span starts, whether it is recorded and exported.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tracing/span.hpp"

namespace nw::tracing {

enum class SamplingDecision { Drop, RecordOnly, RecordAndSample };

struct SamplingParameters {
  // The parent's span context (invalid for a new root).
  const tracing::SpanContext& Parent;
  const tracing::TraceID& TraceID;
  std::string_view Name;
  SpanKind Kind;
  const std::vector<KeyValue>& Attributes;
  const std::vector<tracing::Link>& Links;
};

struct SamplingResult {
  SamplingDecision Decision = SamplingDecision::Drop;
  // Added to the span's attributes.
  std::vector<KeyValue> Attributes;
  // The new span's trace state.
  TraceState Tracestate;
};

class Sampler {
 public:
  virtual ~Sampler() = default;
  virtual SamplingResult ShouldSample(const SamplingParameters& p) const = 0;
  virtual std::string Description() const = 0;
};

// Every span, with the parent's trace state. "AlwaysOnSampler".
std::shared_ptr<Sampler> AlwaysSample();
// No span. "AlwaysOffSampler".
std::shared_ptr<Sampler> NeverSample();

// Samples a fixed share of traces, decided by the trace ID alone, so the same
// trace ID always gets the same decision and every trace sampled at one
// fraction is sampled at any higher one: the four 32-bit words of the trace
// ID are xor-ed and the span is sampled when the result is below
// floor(fraction * 0xffffffff), the rule the OpenTelemetry JavaScript SDK
// uses. A fraction of 1 or more samples everything, 0 or less (or NaN)
// nothing. The parent's decision is not consulted. Description
// "TraceIDRatioBased{<fraction>}".
std::shared_ptr<Sampler> TraceIDRatioBased(double fraction);

// The decision of TraceIDRatioBased for one trace ID.
bool TraceIDRatioSampled(const TraceID& id, double fraction);

// Follows the parent's sampled flag and uses `root` for spans without a
// parent; the four parent cases can be given other samplers.
struct ParentBasedOptions {
  std::shared_ptr<Sampler> RemoteParentSampled = AlwaysSample();
  std::shared_ptr<Sampler> RemoteParentNotSampled = NeverSample();
  std::shared_ptr<Sampler> LocalParentSampled = AlwaysSample();
  std::shared_ptr<Sampler> LocalParentNotSampled = NeverSample();
};
std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root, ParentBasedOptions options = {});

}  // namespace nw::tracing

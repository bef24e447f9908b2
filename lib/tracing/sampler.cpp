/*
 * Decides for a starting span whether it is dropped or recorded and sampled. The factories hand
 * out the samplers through the Sampler interface, and none of the samplers changes its fields
 * after construction. The constant and ratio samplers pass the parent's trace state on even when
 * they drop the span. The parent-based one decides nothing itself: it forwards the same parameters
 * to the root sampler or to one of the four in its options.
 */
#include "tracing/sampler.hpp"

#include <cmath>

#include "util/format.hpp"

namespace nw::tracing {

namespace {

class AlwaysOn : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    return {SamplingDecision::RecordAndSample, {}, p.Parent.TraceState};
  }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOff : public Sampler {
 public:
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    return {SamplingDecision::Drop, {}, p.Parent.TraceState};
  }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

class RatioSampler : public Sampler {
 public:
  explicit RatioSampler(double fraction) : fraction_(fraction) {}
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    return {TraceIDRatioSampled(p.TraceID, fraction_) ? SamplingDecision::RecordAndSample : SamplingDecision::Drop, {},
            p.Parent.TraceState};
  }
  std::string Description() const override { return Sprintf("TraceIDRatioBased{%g}", fraction_); }

 private:
  double fraction_;
};

class ParentBasedSampler : public Sampler {
 public:
  ParentBasedSampler(std::shared_ptr<Sampler> root, ParentBasedOptions o) : root_(std::move(root)), o_(std::move(o)) {}
  SamplingResult ShouldSample(const SamplingParameters& p) const override {
    // A parent is valid only when its trace ID and span ID are both non-zero; otherwise its flags
    // and Remote are ignored and the root sampler decides.
    if (!p.Parent.IsValid()) return root_->ShouldSample(p);
    if (p.Parent.Remote)
      return (p.Parent.IsSampled() ? o_.RemoteParentSampled : o_.RemoteParentNotSampled)->ShouldSample(p);
    return (p.Parent.IsSampled() ? o_.LocalParentSampled : o_.LocalParentNotSampled)->ShouldSample(p);
  }
  std::string Description() const override {
    return Sprintf(
        "ParentBased{root:%s,remoteParentSampled:%s,remoteParentNotSampled:%s,localParentSampled:%s,"
        "localParentNotSampled:%s}",
        root_->Description(), o_.RemoteParentSampled->Description(), o_.RemoteParentNotSampled->Description(),
        o_.LocalParentSampled->Description(), o_.LocalParentNotSampled->Description());
  }

 private:
  std::shared_ptr<Sampler> root_;
  ParentBasedOptions o_;
};

}  // namespace

std::shared_ptr<Sampler> AlwaysSample() {
  // The sampler has no fields, so all callers can share one instance; the static is built once
  // even when the first calls are concurrent.
  static const auto s = std::make_shared<AlwaysOn>();
  return s;
}

std::shared_ptr<Sampler> NeverSample() {
  static const auto s = std::make_shared<AlwaysOff>();
  return s;
}

std::shared_ptr<Sampler> TraceIDRatioBased(double fraction) { return std::make_shared<RatioSampler>(fraction); }

bool TraceIDRatioSampled(const TraceID& id, double fraction) {
  if (!id.IsValid() || std::isnan(fraction) || fraction <= 0) return false;
  // Needs its own case: at 1 the bound below would be 4294967295, and a trace whose words xor to
  // 0xffffffff would not be under it.
  if (fraction >= 1) return true;
  uint32_t acc = 0;
  for (size_t i = 0; i < 16; i += 4) {
    acc ^= uint32_t(id.Bytes[i]) << 24 | uint32_t(id.Bytes[i + 1]) << 16 | uint32_t(id.Bytes[i + 2]) << 8 |
           uint32_t(id.Bytes[i + 3]);
  }
  // With a fraction of 0.5 the bound is floor(2147483647.5) = 2147483647, so 0x7ffffffe is sampled
  // and 0x7fffffff is not.
  const double upper = std::floor(fraction * 4294967295.0);
  return static_cast<double>(acc) < upper;
}

std::shared_ptr<Sampler> ParentBased(std::shared_ptr<Sampler> root, ParentBasedOptions options) {
  return std::make_shared<ParentBasedSampler>(std::move(root), std::move(options));
}

}  // namespace nw::tracing

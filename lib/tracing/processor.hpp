#pragma once
// Span processors see every span of a provider when it starts and when it
// ends; exporters send finished spans somewhere.

#include <memory>
#include <mutex>
#include <vector>

#include "tracing/span.hpp"
#include "util/context.hpp"

namespace nw::tracing {

using SpanBatch = std::vector<std::shared_ptr<const SpanData>>;

class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  // Called on the starting thread, before Start returns; may add to the span.
  virtual void OnStart(const TraceContext& parent, Span& span) = 0;
  // Called on the ending thread with the finished span.
  virtual void OnEnd(const std::shared_ptr<const SpanData>& span) = 0;
  virtual Result<void> Shutdown(const Context& ctx) = 0;
  virtual Result<void> ForceFlush(const Context& ctx) = 0;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends one batch; called by one processor thread at a time.
  virtual Result<void> ExportSpans(const Context& ctx, const SpanBatch& spans) = 0;
  virtual Result<void> Shutdown(const Context& ctx) = 0;
};

// Exports every sampled span on the ending thread, one at a time (tests and
// tools; services use the batching processor).
class SimpleSpanProcessor : public SpanProcessor {
 public:
  explicit SimpleSpanProcessor(std::shared_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {}
  void OnStart(const TraceContext&, Span&) override {}
  void OnEnd(const std::shared_ptr<const SpanData>& span) override;
  Result<void> Shutdown(const Context& ctx) override;
  Result<void> ForceFlush(const Context&) override { return {}; }

 private:
  std::mutex mu_;
  std::shared_ptr<SpanExporter> exporter_;  // null after Shutdown
};

}  // namespace nw::tracing

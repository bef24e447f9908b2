#pragma once
// The batching span processor: ended spans go into a bounded queue and one
// worker thread hands them to the exporter in batches.
//
// Defaults (each overridable by the standard environment variable named):
//   queue size        2048 spans  OTEL_BSP_MAX_QUEUE_SIZE
//   batch size         512 spans  OTEL_BSP_MAX_EXPORT_BATCH_SIZE
//   delay             5000 ms     OTEL_BSP_SCHEDULE_DELAY
//   export time-out  30000 ms     OTEL_BSP_EXPORT_TIMEOUT
// A batch goes out as soon as the queue holds a full batch, and otherwise
// when the delay has passed since the last export. A span that finds the
// queue full is dropped (counted by Dropped); the ending thread never waits.
// Export failures go to the tracing error handler; the batch is lost.
//
// The export runs on one thread of the processor's own, started by Start;
// spans ended before it are queued. It runs until Shutdown (which exports
// what is left) or until Start's context ends (which drops what is left).

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "tracing/processor.hpp"
#include "util/group.hpp"

namespace nw::tracing {

struct BatchSpanProcessorOptions {
  size_t MaxQueueSize = 2048;
  size_t MaxExportBatchSize = 512;
  std::chrono::milliseconds BatchTimeout{5000};
  std::chrono::milliseconds ExportTimeout{30000};

  // The defaults above with the OTEL_BSP_* variables applied (a variable
  // that is not a positive integer is ignored).
  static BatchSpanProcessorOptions FromEnvironment();
};

class BatchSpanProcessor : public SpanProcessor {
 public:
  // A batch size above the queue size is cut to the queue size.
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter,
                     BatchSpanProcessorOptions options = BatchSpanProcessorOptions::FromEnvironment());
  ~BatchSpanProcessor() override;

  // Starts the export thread; a second call does nothing.
  Result<void> Start(const Context& ctx);

  void OnStart(const TraceContext&, Span&) override {}
  // Queues the span when it is sampled.
  void OnEnd(const std::shared_ptr<const SpanData>& span) override;
  // Exports everything queued, then shuts the exporter down; later spans are
  // ignored. An export still running when `ctx` ends is cancelled. Only the
  // first call does anything. Without Start the export runs on the calling
  // thread.
  Result<void> Shutdown(const Context& ctx) override;
  // Returns once every span queued before the call has been exported (or
  // failed), or with the context's error when `ctx` ends first; an error at
  // once when the processor was not started.
  Result<void> ForceFlush(const Context& ctx) override;

  const BatchSpanProcessorOptions& Options() const { return o_; }
  // Spans dropped because the queue was full.
  uint64_t Dropped() const;

 private:
  void Run();

  const BatchSpanProcessorOptions o_;
  std::shared_ptr<SpanExporter> exporter_;
  // Cancels exports still running at shutdown.
  std::pair<Context, CancelFunc> stop_;

  mutable std::mutex mu_;
  std::condition_variable wake_, progress_;
  std::deque<std::shared_ptr<const SpanData>> queue_;
  uint64_t queued_ = 0;     // spans ever queued
  uint64_t processed_ = 0;  // spans ever handed to the exporter
  uint64_t flush_target_ = 0;
  uint64_t dropped_ = 0;
  bool stopping_ = false;
  bool abandon_ = false;  // Start's context ended: what is queued is dropped
  bool shut_ = false;
  bool started_ = false;
  bool worker_done_ = false;
  Group worker_;
};

}  // namespace nw::tracing

/*
 * Hands sampled spans that have ended to an exporter, either at once on the ending thread or
 * through a bounded queue that is emptied in batches. In the batching case OnEnd queues, Run takes
 * batches out and exports them with the lock released, and ForceFlush and Shutdown steer Run
 * through flags and counters guarded by mu_. ForceFlush fails before Start, while Shutdown works
 * either way: with no worker it drains the queue on the caller's thread.
 */
#include "tracing/processor.hpp"

#include <cstdlib>

#include "tracing/batch_processor.hpp"
#include "tracing/global.hpp"
#include "util/format.hpp"

namespace nw::tracing {

void SimpleSpanProcessor::OnEnd(const std::shared_ptr<const SpanData>& span) {
  if (!span->SpanContext.IsSampled()) return;
  // Held across the export, so the exporter sees one call at a time however many threads end
  // spans.
  std::lock_guard lock(mu_);
  if (!exporter_) return;
  if (auto r = exporter_->ExportSpans(Context::Background(), {span}); !r) Handle(r.error());
}

Result<void> SimpleSpanProcessor::Shutdown(const Context& ctx) {
  std::shared_ptr<SpanExporter> e;
  {
    std::lock_guard lock(mu_);
    // Taking the pointer out lets the exporter shut down without the lock; a later OnEnd or
    // Shutdown finds null and does nothing.
    e = std::move(exporter_);
  }
  if (!e) return {};
  return e->Shutdown(ctx);
}

namespace {
// Writes `field` only if the whole text parses as a positive number: unset, empty, "12ms" and "-5"
// all leave the default.
void PositiveFromEnv(const char* name, auto& field) {
  const char* v = std::getenv(name);
  if (!v || !*v) return;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end != '\0' || n <= 0) return;
  field = static_cast<std::remove_reference_t<decltype(field)>>(n);
}
}  // namespace

BatchSpanProcessorOptions BatchSpanProcessorOptions::FromEnvironment() {
  BatchSpanProcessorOptions o;
  size_t delay = o.BatchTimeout.count(), timeout = o.ExportTimeout.count();
  PositiveFromEnv("OTEL_BSP_MAX_QUEUE_SIZE", o.MaxQueueSize);
  PositiveFromEnv("OTEL_BSP_MAX_EXPORT_BATCH_SIZE", o.MaxExportBatchSize);
  PositiveFromEnv("OTEL_BSP_SCHEDULE_DELAY", delay);
  PositiveFromEnv("OTEL_BSP_EXPORT_TIMEOUT", timeout);
  o.BatchTimeout = std::chrono::milliseconds(delay);
  o.ExportTimeout = std::chrono::milliseconds(timeout);
  return o;
}

namespace {
BatchSpanProcessorOptions Clamp(BatchSpanProcessorOptions o) {
  if (o.MaxQueueSize == 0) o.MaxQueueSize = 1;
  if (o.MaxExportBatchSize == 0) o.MaxExportBatchSize = 1;
  // With a queue of 100 and a batch size of 512 the batch size becomes 100; otherwise a full queue
  // would never reach the size that wakes the worker.
  if (o.MaxExportBatchSize > o.MaxQueueSize) o.MaxExportBatchSize = o.MaxQueueSize;
  return o;
}
}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options)
    : o_(Clamp(options)), exporter_(std::move(exporter)), stop_(WithCancel(Context::Background())) {}

BatchSpanProcessor::~BatchSpanProcessor() {
  std::deque<std::shared_ptr<const SpanData>> dropped;
  {
    // Without a Shutdown the spans still queued are not exported.
    std::lock_guard lock(mu_);
    stopping_ = true;
    abandon_ = true;
    dropped.swap(queue_);
  }
  // Cancels the parent of every export context, so an exporter that heeds it returns early and
  // Stop below waits less.
  stop_.second();
  wake_.notify_all();
  (void)worker_.Stop();  // unbounded: cannot time out
}

Result<void> BatchSpanProcessor::Start(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (started_ || shut_) return {};
    started_ = true;
  }
  return worker_.Go(ctx, "span-export", [this](const Context& c) {
    auto abandon = c.OnDone([this] {
      {
        std::lock_guard lock(mu_);
        // Once Shutdown has begun, the end of the worker's context no longer discards the queue;
        // it only cancels the export context.
        if (!shut_) abandon_ = stopping_ = true;
      }
      wake_.notify_all();
      stop_.second();
    });
    Run();
  });
}

uint64_t BatchSpanProcessor::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

void BatchSpanProcessor::OnEnd(const std::shared_ptr<const SpanData>& span) {
  if (!span->SpanContext.IsSampled()) return;
  std::unique_lock lock(mu_);
  if (stopping_) return;
  if (queue_.size() >= o_.MaxQueueSize) {
    // Refused spans are not added to queued_, so ForceFlush never waits for them.
    ++dropped_;
    return;
  }
  queue_.push_back(span);
  ++queued_;
  if (queue_.size() >= o_.MaxExportBatchSize) {
    lock.unlock();
    wake_.notify_one();
  }
}

void BatchSpanProcessor::Run() {
  auto next = std::chrono::steady_clock::now() + o_.BatchTimeout;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait_until(lock, next, [&] {
      return stopping_ || queue_.size() >= o_.MaxExportBatchSize || (flush_target_ > processed_ && !queue_.empty());
    });
    bool timer = std::chrono::steady_clock::now() >= next;
    if (abandon_) {
      std::deque<std::shared_ptr<const SpanData>> dropped;
      dropped.swap(queue_);
      lock.unlock();
      dropped.clear();
      lock.lock();
      break;
    }
    if (queue_.empty()) {
      if (stopping_) break;
      // Without a new deadline the wait would return at once, and an idle worker would spin.
      if (timer) next = std::chrono::steady_clock::now() + o_.BatchTimeout;
      progress_.notify_all();
      continue;
    }
    bool go = stopping_ || timer || queue_.size() >= o_.MaxExportBatchSize || flush_target_ > processed_;
    if (!go) continue;
    SpanBatch batch;
    // With a batch size of 512 and 700 queued, this takes 512; the other 188 wait for the timer
    // unless a flush or stop is pending.
    size_t n = std::min(queue_.size(), o_.MaxExportBatchSize);
    batch.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    lock.unlock();
    {
      auto [ctx, cancel] = WithTimeout(stop_.first, o_.ExportTimeout);
      auto r = exporter_->ExportSpans(ctx, batch);
      cancel();
      if (!r) Handle(r.error());
    }
    batch.clear();
    lock.lock();
    // Counted only after the export returns, and also when it failed: ForceFlush waits for the
    // attempt, while the error goes to Handle.
    processed_ += n;
    next = std::chrono::steady_clock::now() + o_.BatchTimeout;
    progress_.notify_all();
  }
  // Releases ForceFlush callers whose spans were abandoned and will never be counted in
  // processed_.
  worker_done_ = true;
  progress_.notify_all();
}

Result<void> BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (shut_) return {};
  if (!started_) return Err("tracing: the span processor is not started");
  // Fixes the goal at entry: with 10 queued so far and 4 processed it waits for 10, not for spans
  // that end later.
  uint64_t target = queued_;
  if (processed_ >= target) return {};
  flush_target_ = std::max(flush_target_, target);
  wake_.notify_one();
  auto reg = ctx.OnDone([this] {
    std::lock_guard l(mu_);
    progress_.notify_all();
  });
  progress_.wait(lock, [&] { return processed_ >= target || ctx.Done() || worker_done_; });
  if (processed_ < target) return Unexpected(ctx.Err().value_or(Error("tracing: flush did not finish")));
  return {};
}

Result<void> BatchSpanProcessor::Shutdown(const Context& ctx) {
  bool started;
  {
    std::lock_guard lock(mu_);
    if (shut_) return {};
    shut_ = true;
    stopping_ = true;
    started = started_;
  }
  wake_.notify_all();
  // The worker exports what is left; an export still running when ctx ends
  // is cancelled.
  auto reg = ctx.OnDone([this] { stop_.second(); });
  if (started)
    worker_.Wait();
  else
    Run();
  reg.Reset();
  // The exporter may be shut down only now that Run has ended and no export is in progress.
  auto r = exporter_->Shutdown(ctx);
  if (!r) return r;
  if (auto e = ctx.Err()) return Unexpected(*e);
  return {};
}

}  // namespace nw::tracing

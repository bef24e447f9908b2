#include "devicemetrics/metrics/servicemetrics.hpp"

namespace nw::metrics {

Metric NewMetric(TimeSource& time, std::string name, std::string unit, double value) {
  return Metric(std::move(name), value, std::move(unit), time.Now());
}

std::string MetricText(const Metric& m) {
  return Sprintf("{name:%s value:%v unit:%s timestamp:%v}", m.GetName(), m.GetValue(), m.GetUnit(),
                 m.GetTimestamp());
}

MetricQueue::Got MetricQueue::Next(Nanos wait, std::optional<Metric>& out) {
  MutexLock l(mu_);
  if (items_.empty() && !closed_) {
    uint64_t seen = timeouts_;
    bool fired = false;
    auto timer = time_->AfterFunc(wait, [this, &fired] {
      MutexLock t(mu_);
      fired = true;
      ++timeouts_;
      cv_.NotifyAll();
    });
    cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return !items_.empty() || closed_ || fired; });
    (void)seen;
    if (!fired) {
      // The timer captured this frame: it must not run after we return.
      l.Unlock();
      if (!timer.Stop()) {
        l.Lock();
        cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return fired; });
      } else {
        l.Lock();
      }
    }
  }
  if (!items_.empty()) {
    out.emplace(std::move(items_.front()));
    items_.pop_front();
    return Got::Metric;
  }
  if (closed_) return Got::Closed;
  return Got::Timeout;
}

bool MetricQueue::Push(Metric m) {
  MutexLock l(mu_);
  if (closed_) return false;
  items_.push_back(std::move(m));
  cv_.NotifyAll();
  return true;
}

void MetricQueue::Close() {
  MutexLock l(mu_);
  closed_ = true;
  cv_.NotifyAll();
}

std::vector<MonitorMetric> chunk(MetricQueue& queue, size_t max, Nanos wait, bool& closed) {
  std::vector<MonitorMetric> out;
  closed = false;
  for (;;) {
    std::optional<Metric> m;
    switch (queue.Next(wait, m)) {
      case MetricQueue::Got::Timeout: return out;
      case MetricQueue::Got::Closed: closed = true; return out;
      case MetricQueue::Got::Metric: break;
    }
    out.push_back({m->GetName(), m->GetTimestamp(), m->GetValue(), m->GetUnit()});
    if (out.size() >= max) return out;
  }
}

void GatewayConsumer::Consume(MetricQueue& queue, const ErrorHandlerFunc& errorHandler) {
  for (;;) {
    bool closed = false;
    auto batch = chunk(queue, 20, flushMetricsEvery_, closed);
    if (!batch.empty()) {
      auto [ctx, cancel] = WithTimeoutOn(queue.SendContext(), requestTimeout_, queue.Time());
      auto r = client_->PutMetricsData(ctx, {dimensions_, std::move(batch), nameSpace_});
      cancel();
      if (!r && errorHandler) errorHandler(Errorf("failed to push metrics to monitor: %w", r.error()));
    }
    if (closed) return;
  }
}

void LoggingMetricsConsumer::Consume(MetricQueue& queue, const ErrorHandlerFunc&) {
  for (;;) {
    std::optional<Metric> m;
    // A long wait: the logging consumer has no batch to flush.
    switch (queue.Next(std::chrono::hours(24), m)) {
      case MetricQueue::Got::Closed: return;
      case MetricQueue::Got::Timeout: continue;
      case MetricQueue::Got::Metric: break;
    }
    if (logger_) logger_->Infof("%s Metric: %s", Subsystem, MetricText(*m));
  }
}

void MetricsChannel::Close(const Context& final) {
  auto cut = final.OnDone([this] { queue_.EndSends(); });
  queue_.Close();
  group_.Wait();
}

std::shared_ptr<MetricsChannel> StartMetricsConsumer(std::shared_ptr<Consumer> consumer,
                                                     ErrorHandlerFunc errorHandler, TimeSourcePtr time) {
  std::shared_ptr<MetricsChannel> ch(new MetricsChannel(std::move(time)));
  ch->consumer_ = std::move(consumer);
  auto* raw = ch.get();
  auto started = ch->group_.Go(Context::Background(), "qmx-metrics",
                               [raw, errorHandler](const Context&) { raw->consumer_->Consume(raw->queue_, errorHandler); });
  if (!started) {
    if (errorHandler) errorHandler(started.error());
    ch->queue_.Close();
  }
  return ch;
}

}  // namespace nw::metrics

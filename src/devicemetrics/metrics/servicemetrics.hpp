#pragma once
// The service's own health metrics: records emitted by the collections,
// batched by a consumer and posted to the gateway (or logged).
//
//   auto ch = StartMetricsConsumer(std::make_shared<GatewayConsumer>(...), onError, clock);
//   FanoutEmitter emit({ch, logCh});
//   ServiceMetricsCounter n(counter, "ActuallyCollected", emit); n.Increase(); n.Send();
//   ch->Close();        // every metric emitted before reaches the consumer
//
// Emit never waits: it feeds an unbounded FIFO that the one consumer task of
// a channel reads. A gateway consumer sends a batch when 20 metrics have
// come together, when none came within its flush time of the last one, or
// at close.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "devicemetrics/metrics/logger.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"
#include "util/timeutil.hpp"

namespace nw::metrics {

class Metric {
 public:
  Metric(std::string name, double value, std::string unit, TimePoint timestamp)
      : name_(std::move(name)), value_(value), unit_(std::move(unit)), timestamp_(timestamp) {}
  const std::string& GetName() const { return name_; }
  double GetValue() const { return value_; }
  const std::string& GetUnit() const { return unit_; }
  TimePoint GetTimestamp() const { return timestamp_; }

 private:
  std::string name_;
  double value_;
  std::string unit_;
  TimePoint timestamp_;
};

// Stamped with the clock's time (UTC).
Metric NewMetric(TimeSource& time, std::string name, std::string unit, double value);
// "{name:... value:... unit:... timestamp:...}" ("%+v" of the record).
std::string MetricText(const Metric& m);

// The gateway's metric interface.
struct Dimension {
  std::string Name;
  std::string Value;
};
struct MonitorMetric {
  std::string Name;
  TimePoint Timestamp;
  double Value = 0;
  std::string Unit;
};
struct MetricData {
  std::vector<Dimension> Dimensions;
  std::vector<MonitorMetric> Metrics;
  std::string Namespace;
};
class MetricsPutter {
 public:
  virtual ~MetricsPutter() = default;
  virtual Result<void> PutMetricsData(const Context& ctx, const MetricData& data) = 0;
};

class Emitter {
 public:
  virtual ~Emitter() = default;
  virtual void Emit(Metric m) = 0;
};

using ErrorHandlerFunc = std::function<void(const nw::Error&)>;

// The receiving end a consumer reads: Next waits for a metric, the queue's
// end, or `wait` (on the channel's clock), whichever comes first.
class MetricQueue {
 public:
  explicit MetricQueue(TimeSourcePtr time) : time_(std::move(time)) {
    std::tie(life_, endSends_) = WithCancel(Context::Background());
  }
  enum class Got { Metric, Timeout, Closed };
  Got Next(Nanos wait, std::optional<Metric>& out) NW_EXCLUDES(mu_);
  // False once closed.
  bool Push(Metric m) NW_EXCLUDES(mu_);
  void Close() NW_EXCLUDES(mu_);
  TimeSource& Time() { return *time_; }
  // The parent of the consumer's sends: it ends when the final budget given
  // to the channel's Close runs out, so a last batch to a gateway that does
  // not answer ends with the stop.
  const Context& SendContext() const { return life_; }
  void EndSends() { endSends_(); }

 private:
  const TimeSourcePtr time_;
  Context life_ = Context::Background();
  CancelFunc endSends_;
  Mutex mu_;
  CondVar cv_;
  std::deque<Metric> items_ NW_GUARDED_BY(mu_);
  bool closed_ NW_GUARDED_BY(mu_) = false;
  uint64_t timeouts_ NW_GUARDED_BY(mu_) = 0;
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Reads until the queue is closed.
  virtual void Consume(MetricQueue& queue, const ErrorHandlerFunc& errorHandler) = 0;
};

// Up to `max` records, gathered until `wait` passes without a metric or the
// queue closes (closed = true).
std::vector<MonitorMetric> chunk(MetricQueue& queue, size_t max, Nanos wait, bool& closed);

class GatewayConsumer : public Consumer {
 public:
  GatewayConsumer(std::string nameSpace, std::vector<Dimension> dimensions, std::shared_ptr<MetricsPutter> client,
                  Nanos flushMetricsEvery, Nanos requestTimeout)
      : nameSpace_(std::move(nameSpace)),
        dimensions_(std::move(dimensions)),
        client_(std::move(client)),
        flushMetricsEvery_(flushMetricsEvery),
        requestTimeout_(requestTimeout) {}
  void Consume(MetricQueue& queue, const ErrorHandlerFunc& errorHandler) override;

 private:
  const std::string nameSpace_;
  const std::vector<Dimension> dimensions_;
  const std::shared_ptr<MetricsPutter> client_;
  const Nanos flushMetricsEvery_;
  const Nanos requestTimeout_;
};

class LoggingMetricsConsumer : public Consumer {
 public:
  LoggingMetricsConsumer(std::string subsystem, std::shared_ptr<Logger> logger)
      : Subsystem(std::move(subsystem)), logger_(std::move(logger)) {}
  void Consume(MetricQueue& queue, const ErrorHandlerFunc& errorHandler) override;
  const std::string Subsystem;

 private:
  std::shared_ptr<Logger> logger_;
};

class MetricsChannel : public Emitter {
 public:
  ~MetricsChannel() override { Close(); }
  void Emit(Metric m) override { (void)queue_.Push(std::move(m)); }
  // Closes the queue and waits for the consumer's last batch; a send still
  // running when `final` ends is cut off then.
  void Close(const Context& final = Context::Background());

 private:
  friend std::shared_ptr<MetricsChannel> StartMetricsConsumer(std::shared_ptr<Consumer>, ErrorHandlerFunc,
                                                              TimeSourcePtr);
  explicit MetricsChannel(TimeSourcePtr time) : queue_(std::move(time)) {}
  MetricQueue queue_;
  std::shared_ptr<Consumer> consumer_;
  Group group_;
};

// Starts the consumer's task. A task that cannot be made runs nothing and
// drops what is emitted (reported once to the error handler).
std::shared_ptr<MetricsChannel> StartMetricsConsumer(std::shared_ptr<Consumer> consumer,
                                                     ErrorHandlerFunc errorHandler,
                                                     TimeSourcePtr time = SystemTime());

class FanoutEmitter : public Emitter {
 public:
  explicit FanoutEmitter(std::vector<std::shared_ptr<Emitter>> sources) : metricSources_(std::move(sources)) {}
  void Emit(Metric m) override {
    for (const auto& e : metricSources_)
      if (e) e->Emit(m);
  }

 private:
  std::vector<std::shared_ptr<Emitter>> metricSources_;
};

class ProtectedInt {
 public:
  int64_t Get() NW_EXCLUDES(m_) {
    MutexLock l(m_);
    return val_;
  }
  void Inc() NW_EXCLUDES(m_) {
    MutexLock l(m_);
    ++val_;
  }
  void Set(int64_t v) NW_EXCLUDES(m_) {
    MutexLock l(m_);
    val_ = v;
  }
  void Reset() { Set(0); }

 private:
  Mutex m_;
  int64_t val_ NW_GUARDED_BY(m_) = 0;
};

class ServiceMetricsCounter {
 public:
  ServiceMetricsCounter(std::shared_ptr<ProtectedInt> value, std::string metricName, std::shared_ptr<Emitter> emitter,
                        TimeSourcePtr time = SystemTime())
      : value_(std::move(value)), metricName_(std::move(metricName)), emitter_(std::move(emitter)), time_(std::move(time)) {}
  void Increase() { value_->Inc(); }
  void Reset() { value_->Reset(); }
  // Emits the count ("Count"); the count stays.
  Result<void> Send() {
    if (emitter_) emitter_->Emit(NewMetric(*time_, metricName_, "Count", static_cast<double>(value_->Get())));
    return {};
  }
  const std::string& GetName() const { return metricName_; }

 private:
  std::shared_ptr<ProtectedInt> value_;
  std::string metricName_;
  std::shared_ptr<Emitter> emitter_;
  TimeSourcePtr time_;
};

}  // namespace nw::metrics

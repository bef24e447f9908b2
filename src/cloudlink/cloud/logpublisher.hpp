#pragma once
// The log publisher: ships the in-memory log to the logs service in
// batches of 100 while the cloud connection is up, as fast as the service
// takes them, and looks again every 30 s when the log is empty. A batch the
// service fails is sent again unchanged 30 s later (nothing new is taken
// meanwhile); one refused as too large is dropped.
//
//   auto lp = cloud::LogPublisher::New(memlog, cloud::ConnectionOf(hb), publisher->TLSPublisher());
//   lp->Start(ctx);

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cloudlink/cloud/entitypublisher.hpp"
#include "cloudlink/cloud/publisher.hpp"
#include "log/sinks.hpp"
#include "util/clock.hpp"
#include "util/group.hpp"

namespace nw::cloud {

// The body of one batch: {"logs": [{"time", "logLevel", "caller", "message"}]}.
std::string LogBatchJSON(std::span<const log::LogEntry> entries);

struct LogPublisherOptions {
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds Pause{std::chrono::seconds(30)};
  int BatchSize = 100;
};

class LogPublisher {
 public:
  using Options = LogPublisherOptions;

  static std::shared_ptr<LogPublisher> New(std::shared_ptr<log::MemLogger> memlogger, Connection connection,
                                           TLSPublisher publisher, Options opts = {});
  ~LogPublisher();
  LogPublisher(const LogPublisher&) = delete;
  LogPublisher& operator=(const LogPublisher&) = delete;

  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  // One serialized batch body to the logs service.
  Result<void> PublishLogs(std::string_view body, const Context& ctx = Context::Background());
  // One WARN entry stamped now with the caller "TEST LOG PUBLISHER".
  Result<void> PublishSingleTestLog(std::string_view text);

 private:
  LogPublisher() = default;
  void senderRoutine(const Context& ctx);

  std::shared_ptr<log::MemLogger> memlogger_;
  Connection connection_;
  std::optional<TLSPublisher> publisher_;
  std::string url_;
  Options opts_;
  Group group_;
};

}  // namespace nw::cloud

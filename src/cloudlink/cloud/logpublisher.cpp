#include "cloudlink/cloud/logpublisher.hpp"

#include "host/cloudenv/table.hpp"
#include "log/log.hpp"
#include "observable/select.hpp"
#include "util/signal.hpp"
#include "util/strings.hpp"

namespace nw::cloud {

std::string LogBatchJSON(std::span<const log::LogEntry> entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) list.push_back(e.ToJSON());
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["logs"] = std::move(list);
  return JSONText(body);
}

std::shared_ptr<LogPublisher> LogPublisher::New(std::shared_ptr<log::MemLogger> memlogger, Connection connection,
                                                TLSPublisher publisher, Options opts) {
  std::shared_ptr<LogPublisher> p(new LogPublisher());
  p->memlogger_ = std::move(memlogger);
  p->connection_ = std::move(connection);
  p->url_ = publisher.publisher()->ServiceURL(cloudenv::service::Logs);
  p->publisher_.emplace(std::move(publisher));
  p->opts_ = std::move(opts);
  if (!p->opts_.Time) p->opts_.Time = SystemTime();
  return p;
}

LogPublisher::~LogPublisher() { (void)group_.Stop(); }

Result<void> LogPublisher::Start(const Context& ctx) {
  return group_.Go(ctx, "logpublisher", [this](const Context& c) { senderRoutine(c); });
}

Result<void> LogPublisher::Stop(Nanos bound) { return group_.Stop(bound); }

Result<void> LogPublisher::PublishLogs(std::string_view body, const Context& ctx) {
  return Upload(*publisher_, url_, "POST", "application/json", body,
                {"could not publish logs, err: %v", "could not publish logs, status code: %d"}, ctx);
}

Result<void> LogPublisher::PublishSingleTestLog(std::string_view text) {
  log::LogEntry e{.Time = opts_.Time->Now(), .Level = log::LogLevel::Warn, .Caller = "TEST LOG PUBLISHER",
                  .Message = std::string(text)};
  std::string body;
  try {
    body = LogBatchJSON(std::span<const log::LogEntry>(&e, 1));
  } catch (const std::exception& ex) {
    return Err("error marshaling test log: %v", std::string(ex.what()));
  }
  return PublishLogs(body);
}

void LogPublisher::senderRoutine(const Context& ctx) {
  auto stream = connection_.StatusStream();
  bool connected = connection_.Connected();
  std::vector<log::LogEntry> pending;

  auto fired = std::make_shared<Signal>();
  TimerHandle timer;
  auto arm = [&](Nanos d) {
    timer.Stop();
    fired->Take();
    if (d <= Nanos::zero())
      fired->Raise();
    else
      timer = opts_.Time->AfterFunc(d, [fired] { fired->Raise(); });
  };

  observable::Select sel;
  const size_t streamIndex = sel.Add(stream);
  sel.Add(*fired);
  // While disconnected only a change of the connection wakes the sender.
  observable::Select changes;
  changes.Add(stream);
  arm(Nanos::zero());
  for (;;) {
    while (stream.HasNext()) connected = stream.Next();
    if (!connected) {
      if (!changes.Wait(ctx)) break;
      continue;
    }
    auto i = sel.Wait(ctx);
    if (!i) break;
    if (*i == streamIndex || !fired->Take()) continue;
    if (pending.empty()) pending = memlogger_->Logs(opts_.BatchSize);
    if (pending.empty()) {
      arm(opts_.Pause);
      continue;
    }
    std::string body;
    try {
      body = LogBatchJSON(pending);
    } catch (const std::exception&) {
      pending.clear();
      arm(opts_.Pause);
      continue;
    }
    auto r = PublishLogs(body, ctx);
    if (ctx.Done()) break;
    if (r) {
      pending.clear();
      arm(Nanos::zero());
    } else if (r.error().Is(ErrRequestTooLarge)) {
      nw::log::Warnf("could not send logs due to request too large");
      pending.clear();
      arm(Nanos::zero());
    } else {
      arm(opts_.Pause);
    }
  }
  timer.Stop();
}

}  // namespace nw::cloud

#pragma once
// The system log: the site's record of what an operator wants to know
// happened to its devices, policies, site, proxy setting and users.
//
//   auto syslog = nw::systemlog::Handler::New(events, site.ID, proxy);
//   syslog->Start(ctx);                // follows every change from now on
//   syslog->NWUpdateFailed(err.Message());
//   auto page = syslog->GetLogs(0, 50);  // newest first
//
// One processing thread follows the event store's changes of all types and
// the proxy holder's changes, turns each into entries and appends each in a
// write transaction of its own; its own entries come back to it and keep
// the site's connected-users count. A second thread bounds the log: at
// start and every hour it removes the oldest entries beyond the newest
// 100,000 ("NW_SYSTEMLOG_MAX_ENTRIES"). Changes made while the program is
// down leave no entry. Storage failures of the appends end the process.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "host/httpproxy/handler.hpp"
#include "observable/observable.hpp"
#include "sitelog/systemlog/repository.hpp"
#include "storage/eventsource/store.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"

namespace nw::systemlog {

// The bound of the stored entries unless "NW_SYSTEMLOG_MAX_ENTRIES" sets one.
inline constexpr int64_t kDefaultMaxEntries = 100000;
inline constexpr const char* kMaxEntriesVariable = "NW_SYSTEMLOG_MAX_ENTRIES";

struct HandlerOptions {
  // The clock of the entries' times and of the retention period.
  TimeSourcePtr Time;
  // The entries kept; 0: from "NW_SYSTEMLOG_MAX_ENTRIES", else 100,000.
  int64_t MaxEntries = 0;
  Nanos PrunePeriod = std::chrono::hours(1);
  // Entries removed per write transaction.
  int64_t PruneBatch = 1000;
};

// The bound from the environment: the variable's value when set (a value
// that is no positive integer raises), else the default.
int64_t MaxEntriesFromEnviron();

class Handler {
 public:
  using Options = HandlerOptions;

  // `siteID` is the ID of the installation's site record; `proxy` may be
  // null (no proxy changes are recorded then).
  static std::shared_ptr<Handler> New(std::shared_ptr<eventsource::Handler> es, std::string siteID,
                                      std::shared_ptr<httpproxy::Handler> proxy, Options options = {});
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler();

  // Opens both observers before it returns, then starts the processing
  // and retention threads, which end with `ctx` or at Stop. Runs once.
  Result<void> Start(const Context& ctx);
  // Ends and joins both threads; values still queued are not handled.
  Result<void> Stop(Nanos bound = Nanos::max());

  // A page of entries, newest first (repositoryHandler::SkipAndTakeLogs).
  LogPage GetLogs(int64_t skip, int64_t take) { return repository_.SkipAndTakeLogs(skip, take); }
  repositoryHandler& Repository() { return repository_; }

  // Records a failed self-update with the error's text.
  void NWUpdateFailed(const std::string& errorText);
  // The API's user-connection bookkeeping: a user seen for the first time,
  // with the number of users it now knows; a user gone.
  void UserAttached(const std::string& userID, int64_t connectedUsers);
  void UserDetached(const std::string& userID, TimePoint lastSeen, int64_t connectedUsers);

  int64_t MaxEntries() const { return maxEntries_; }
  // The most values the event stream held unhandled at once.
  uint64_t MaxBacklog() const { return maxBacklog_.load(std::memory_order_relaxed); }

 private:
  Handler(std::shared_ptr<eventsource::Handler> es, std::string siteID, std::shared_ptr<httpproxy::Handler> proxy,
          Options options);
  void buildSystemLogEvents(const Context& ctx);
  void handleStoreEvent(const eventsource::Event& ev);
  void handleLogEntry(const eventsource::Event& ev);
  void appendAll(const std::vector<types::LogEntry>& entries);
  void prune();

  repositoryHandler repository_;
  const std::string siteID_;
  std::shared_ptr<httpproxy::Handler> proxyHandler_;
  std::shared_ptr<eventsource::Handler> es_;
  TimeSourcePtr time_;
  const int64_t maxEntries_;
  const Nanos prunePeriod_;
  const int64_t pruneBatch_;

  std::atomic<bool> started_{false};
  // Opened by Start, then read by the processing thread only.
  eventsource::EventStream events_;
  observable::Stream<httpproxy::ProxyEvent> proxyEvents_;
  std::atomic<uint64_t> maxBacklog_{0};
  Group routines_;
};

}  // namespace nw::systemlog

#pragma once
// The user-connection tracker: notices each user's first API request and
// first websocket connection since the process started and reports it,
// with the number of distinct users seen so far, to its Logger.
//
//   auto tracker = userconnection::New(std::make_shared<userconnection::LogOnlyLogger>());
//   tracker->Start(root);                // the reports run on its own worker
//   tracker->APIRequest(userID);         // every plain request of a user
//   tracker->WebsocketRequest(ctx, id);  // an authorized websocket; ctx ends with it
//
// Entries are added and updated, never removed: the count is the number of
// distinct user IDs this tracker has seen. The IDs come from validated
// permission tokens only, so the map grows with the organisation's users,
// not with what a client sends.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/sync.hpp"
#include "util/timeutil.hpp"
#include "util/clock.hpp"
#include "util/workerpool.hpp"

namespace nw::userconnection {

// Where the tracker reports; the system log implements it.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void UserAttached(const std::string& user, int count) = 0;
  virtual void UserDetached(const std::string& user, TimePoint lastSeen, int count) = 0;
};

// Stands in for the system log until it is part of the build: one INFO line
// per report.
class LogOnlyLogger : public Logger {
 public:
  void UserAttached(const std::string& user, int count) override;
  void UserDetached(const std::string& user, TimePoint lastSeen, int count) override;
};

// One tracked user.
struct UserConn {
  // The context of the user's most recent websocket connection while it is
  // open.
  std::optional<Context> websocketContext;
  TimePoint lastSeen{};
};

struct Options {
  TimeSourcePtr Time = SystemTime();
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<Logger> l, Options o);
  ~Handler();

  // Starts the worker the reports run on, so a request never waits for the
  // system log; they end with ctx or Stop.
  Result<void> Start(const Context& ctx);
  void Stop(Nanos bound = Nanos::max());

  // A plain API request of `userID`: the first one is reported.
  void APIRequest(const std::string& userID);
  // An authorized websocket connection of `userID` whose context `ctx`
  // ends with the connection: the user's first contact is reported; the
  // end clears the stored context and reports nothing.
  void WebsocketRequest(const Context& ctx, const std::string& userID);

  // Copies of the entries (tests, diagnostics).
  std::map<std::string, UserConn> Users() const;
  size_t Count() const;
  // Waits until the reports handed to the worker have been made (tests).
  Result<void> WaitForReports(const Context& ctx);

 private:
  void report(const std::string& user, int count);
  void websocketUnsubscribe(const std::string& userID, uint64_t id);

  const std::shared_ptr<Logger> l_;
  const Options o_;
  WorkerPool reports_;

  mutable Mutex connectionMutex_;
  std::map<std::string, UserConn> userConnections_ NW_GUARDED_BY(connectionMutex_);
  // The done registrations of the open websocket connections.
  std::map<uint64_t, DoneRegistration> watches_ NW_GUARDED_BY(connectionMutex_);
  uint64_t nextWatch_ NW_GUARDED_BY(connectionMutex_) = 0;
};

std::shared_ptr<Handler> New(std::shared_ptr<Logger> l, Options o = {});

}  // namespace nw::userconnection

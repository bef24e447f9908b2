#include "api/userconnection/userconnection.hpp"

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw {
namespace fmtx {
template <>
struct Printer<userconnection::UserConn> {
  static void Print(std::string& out, const Spec& spec, const userconnection::UserConn& u) {
    RecordWriter w(out, spec);
    w.Field("websocketContext", u.websocketContext ? std::string("open") : std::string("<nil>"));
    w.Field("lastSeen", u.lastSeen);
  }
};
}  // namespace fmtx

namespace userconnection {

void LogOnlyLogger::UserAttached(const std::string& user, int) {
  nw::log::Infof("user %s attached (system log not in this build)", user);
}

void LogOnlyLogger::UserDetached(const std::string& user, TimePoint, int) {
  nw::log::Infof("user %s detached (system log not in this build)", user);
}

Handler::Handler(std::shared_ptr<Logger> l, Options o)
    : l_(std::move(l)), o_(std::move(o)), reports_({.Name = "user-reports", .Workers = 1, .QueueCapacity = 1024}) {}

Handler::~Handler() {
  Stop();
  // Unregister before the map goes: a callback may not outlive the handler.
  std::map<uint64_t, DoneRegistration> watches;
  {
    MutexLock l(connectionMutex_);
    watches.swap(watches_);
  }
}

Result<void> Handler::Start(const Context& ctx) { return reports_.Start(ctx); }

void Handler::Stop(Nanos bound) { (void)reports_.Stop(bound); }

std::shared_ptr<Handler> New(std::shared_ptr<Logger> l, Options o) {
  return std::make_shared<Handler>(std::move(l), std::move(o));
}

void Handler::report(const std::string& user, int count) {
  // The system log writes to the database: never on the request's path.
  auto task = [l = l_, user, count](const Context&) { l->UserAttached(user, count); };
  if (auto r = reports_.TrySubmit(task); !r) {
    // A full queue means more new users at once than the log keeps up with;
    // the report is still owed, so it waits its turn here.
    if (auto s = reports_.Submit(Context::Background(), task); !s)
      nw::log::Warnf("could not report user %s: %v", user, s.error());
  }
}

void Handler::APIRequest(const std::string& userID) {
  int count = 0;
  {
    MutexLock l(connectionMutex_);
    auto it = userConnections_.find(userID);
    if (it != userConnections_.end()) {
      it->second.lastSeen = o_.Time->Now();
      return;
    }
    nw::log::Debugf("User has NOT been active before the api request %v %v", UserConn{},
                    Sprintf("tracker of %d users", userConnections_.size()));
    userConnections_[userID] = UserConn{std::nullopt, o_.Time->Now()};
    count = static_cast<int>(userConnections_.size());
  }
  report(userID, count);
}

void Handler::WebsocketRequest(const Context& ctx, const std::string& userID) {
  int count = 0;
  uint64_t id = 0;
  {
    MutexLock l(connectionMutex_);
    auto it = userConnections_.find(userID);
    if (it != userConnections_.end()) {
      nw::log::Debugf("User %q has been active before the websocket request %v", userID, it->second);
      it->second.websocketContext = ctx;
      it->second.lastSeen = o_.Time->Now();
    } else {
      nw::log::Debugf("User %q has NOT been active before the websocket request %v", userID, UserConn{});
      userConnections_[userID] = UserConn{ctx, o_.Time->Now()};
      count = static_cast<int>(userConnections_.size());
    }
    id = ++nextWatch_;
  }
  if (count > 0) report(userID, count);
  // The end of the connection is noticed by its context, not by a thread
  // that waits for it. OnDone runs the callback at once when the context
  // has already ended, so it is registered outside the lock.
  std::weak_ptr<Handler> self = weak_from_this();
  auto reg = ctx.OnDone([self, userID, id] {
    if (auto h = self.lock()) h->websocketUnsubscribe(userID, id);
  });
  MutexLock l(connectionMutex_);
  if (!ctx.Done()) watches_.emplace(id, std::move(reg));
}

void Handler::websocketUnsubscribe(const std::string& userID, uint64_t id) {
  nw::log::Debugf("Websocket connection closed by userID: %q", userID);
  DoneRegistration done;  // released after the lock
  MutexLock l(connectionMutex_);
  if (auto w = watches_.find(id); w != watches_.end()) {
    done = std::move(w->second);
    watches_.erase(w);
  }
  if (auto it = userConnections_.find(userID); it != userConnections_.end()) {
    it->second.websocketContext.reset();
    it->second.lastSeen = o_.Time->Now();
  }
}

std::map<std::string, UserConn> Handler::Users() const {
  MutexLock l(connectionMutex_);
  return userConnections_;
}

size_t Handler::Count() const {
  MutexLock l(connectionMutex_);
  return userConnections_.size();
}

Result<void> Handler::WaitForReports(const Context& ctx) { return reports_.Wait(ctx); }

}  // namespace userconnection
}  // namespace nw

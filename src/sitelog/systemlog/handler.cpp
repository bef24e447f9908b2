#include "sitelog/systemlog/handler.hpp"

#include <cstdlib>

#include "log/log.hpp"
#include "observable/select.hpp"
#include "sitelog/systemlog/translate.hpp"
#include "util/format.hpp"
#include "util/version.hpp"

namespace nw::systemlog {

using types::LogEntry;
using types::LogEntryWhy;
using types::LogLevel;

int64_t MaxEntriesFromEnviron() {
  const char* v = std::getenv(kMaxEntriesVariable);
  if (!v) return kDefaultMaxEntries;
  auto n = Atoi(v);
  if (!n || *n <= 0) Raise("%s must be a positive number of entries, not %q", kMaxEntriesVariable, std::string(v));
  return *n;
}

std::shared_ptr<Handler> Handler::New(std::shared_ptr<eventsource::Handler> es, std::string siteID,
                                      std::shared_ptr<httpproxy::Handler> proxy, Options options) {
  if (!options.Time) options.Time = SystemTime();
  if (options.MaxEntries <= 0) options.MaxEntries = MaxEntriesFromEnviron();
  if (options.PruneBatch <= 0) options.PruneBatch = 1000;
  return std::shared_ptr<Handler>(new Handler(std::move(es), std::move(siteID), std::move(proxy), std::move(options)));
}

Handler::Handler(std::shared_ptr<eventsource::Handler> es, std::string siteID,
                 std::shared_ptr<httpproxy::Handler> proxy, Options options)
    : repository_(es),
      siteID_(std::move(siteID)),
      proxyHandler_(std::move(proxy)),
      es_(std::move(es)),
      time_(std::move(options.Time)),
      maxEntries_(options.MaxEntries),
      prunePeriod_(options.PrunePeriod),
      pruneBatch_(options.PruneBatch) {}

Handler::~Handler() { (void)Stop(); }

Result<void> Handler::Start(const Context& ctx) {
  if (started_.exchange(true)) return {};
  // Every change published from here on is recorded; nothing earlier.
  events_ = es_->ObserveRealtime();
  if (proxyHandler_) proxyEvents_ = proxyHandler_->Observe();
  if (auto r = routines_.Go(ctx, "systemlog", [this](const Context& c) { buildSystemLogEvents(c); }); !r) return r;
  return routines_.Go(ctx, "systemlog-prune",
                      [this](const Context& c) { RunEvery(c, *time_, prunePeriod_, [this] { prune(); }); });
}

Result<void> Handler::Stop(Nanos bound) { return routines_.Stop(bound); }

// --- the processing thread ------------------------------------------------------

void Handler::buildSystemLogEvents(const Context& ctx) {
  nw::log::Debugf("Start building system log routine");
  observable::Select sel;
  const size_t store = sel.Add(events_);
  if (proxyHandler_) sel.Add(proxyEvents_);
  while (auto which = sel.Wait(ctx)) {
    if (*which == store) {
      const uint64_t backlog = events_.Backlog();
      if (backlog > maxBacklog_.load(std::memory_order_relaxed)) maxBacklog_.store(backlog, std::memory_order_relaxed);
      handleStoreEvent(events_.Next());
    } else {
      repository_.Append(proxyUpdateEvent(proxyEvents_.Next()));
    }
  }
}

void Handler::appendAll(const std::vector<LogEntry>& entries) {
  for (const auto& e : entries) repository_.Append(e);
}

void Handler::handleStoreEvent(const eventsource::Event& ev) {
  const std::string& type = ev.EntityTypeName;
  if (type == "Site")
    appendAll(handleSite(ev));
  else if (type == "Device")
    appendAll(handleDevice(ev));
  else if (type == "Policy")
    appendAll(handlePolicy(ev));
  else if (type == "LogEntry")
    handleLogEntry(ev);
}

void Handler::handleLogEntry(const eventsource::Event& ev) {
  const LogEntry* entry = ev.AfterAs<LogEntry>();
  if (!entry) Raise("a LogEntry change whose new value is no log entry");
  // The difference is built only when it is written: this runs for every
  // stored entry.
  if (auto h = nw::log::Default(); h && h->Enabled(nw::log::LogLevel::Debug)) {
    if (ev.EventOperation == eventsource::eventOperation::Created)
      nw::log::Debugf("New log entry: %s, %s", types::String(entry->EntityTypeName), ev.PrettyDiff());
    else if (ev.EventOperation == eventsource::eventOperation::Updated)
      nw::log::Debugf("Changed log entry: %s, %s", entry->ID, ev.PrettyDiff());
  }
  if (entry->Why != LogEntryWhy::USER_DETACHED_FROM_NW && entry->Why != LogEntryWhy::USER_ATTACHED_TO_NW) return;
  if (!entry->What) return;
  auto it = entry->What->find("connectedUsersCount");
  if (it == entry->What->end()) return;
  auto count = Atoi(it->second);
  if (!count) return;
  repository_.setUserConnection(siteID_, *count);
}

// --- calls from outside -----------------------------------------------------------

void Handler::NWUpdateFailed(const std::string& errorText) {
  nw::log::Warnf("NW update failed: %v!", errorText);
  repository_.Append(MakeEntry(LogEntryWhy::NODEWARD_UPDATE_FAILED, LogLevel::WARNING, "Site", WhoSystem(),
                               {{"errorText", errorText}}, time_->Now()));
}

void Handler::UserAttached(const std::string& userID, int64_t connectedUsers) {
  nw::log::Debugf("User Attached %v", userID);
  repository_.Append(MakeEntry(LogEntryWhy::USER_ATTACHED_TO_NW, LogLevel::INFO, "User", WhoUser(userID),
                               {{"connectedUsersCount", std::to_string(connectedUsers)}}, time_->Now()));
}

void Handler::UserDetached(const std::string& userID, TimePoint lastSeen, int64_t connectedUsers) {
  nw::log::Debugf("User Detached %v, last seen %v", userID, lastSeen);
  repository_.Append(MakeEntry(LogEntryWhy::USER_DETACHED_FROM_NW, LogLevel::INFO, "User", WhoUser(userID),
                               {{"connectedUsersCount", std::to_string(connectedUsers)},
                                {"lastSeen", FormatRFC3339(lastSeen)}},
                               time_->Now()));
}

// --- retention -------------------------------------------------------------------

void Handler::prune() {
  auto n = repository_.prune(maxEntries_, pruneBatch_);
  if (!n) {
    // Tried again at the next run; the appends go on meanwhile.
    nw::log::Errorf("could not remove old system log entries: %v", n.error());
    return;
  }
  if (*n > 0) nw::log::Infof("Removed the %d oldest system log entries, keeping the newest %d", *n, maxEntries_);
}

}  // namespace nw::systemlog

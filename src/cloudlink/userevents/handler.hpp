#pragma once
// The user-event handler: stores every registered event in the local
// database at once, and sends the stored events to the cloud's user-event
// registry every 30 s over mutual TLS, deleting each batch once the
// registry has taken it.
//
//   auto h = userevents::Handler::New(db, siteID, orgID);
//   h->RegisterUserEventsLogError({userevents::NewSiteUpdatedUserEvent(user)});
//   h->SetMTLSPublisher(publisher->MTLSPublisher());
//   h->Start(ctx);
//
// A send takes the stored events oldest first, at most 500 a request
// (newest first inside it); a request refused as too large is halved, and
// a single event refused on its own is dropped with a WARN naming its row.
// A tick goes on with the next batch until the table is empty or a send
// fails; what failed stays for the next tick, which comes later while the
// sends keep failing (after the first, the pause doubles up to MaxBackoff). The events are
// read a page of at most MaxBatch at a time; a row that cannot be decoded
// is kept and passed over, with one ERROR naming it.

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cloudlink/cloud/publisher.hpp"
#include "cloudlink/userevents/event.hpp"
#include "storage/database/db.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::userevents {

// A stored event with its row.
struct userEventWithID {
  int64_t eventID = 0;
  Event event;
};

struct HandlerOptions {
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds Period{std::chrono::seconds(30)};
  size_t MaxBatch = 500;
  // The longest pause while sends keep failing (the period doubles).
  std::chrono::nanoseconds MaxBackoff{std::chrono::minutes(10)};
  // The registry's URL; "" takes it from the publisher's endpoint table.
  std::string RegistryURL{};
};

class Handler {
 public:
  using Options = HandlerOptions;

  static std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::string siteID, std::string orgID,
                                      Options opts = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // All or none: one write transaction for the lot.
  Result<void> RegisterUserEvents(std::span<const Event> events);
  // As RegisterUserEvents; a failure is only logged.
  void RegisterUserEventsLogError(std::span<const Event> events);
  Result<void> RegisterUserEvents(std::initializer_list<Event> events) {
    return RegisterUserEvents(std::span<const Event>(events.begin(), events.size()));
  }
  void RegisterUserEventsLogError(std::initializer_list<Event> events) {
    RegisterUserEventsLogError(std::span<const Event>(events.begin(), events.size()));
  }

  void SetMTLSPublisher(cloud::MTLSPublisher p);
  // The sender thread; the first send one period after Start.
  Result<void> Start(const Context& ctx);
  // Ends the sender after a send in progress.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Every stored event, newest first.
  Result<std::vector<userEventWithID>> getAllUserEvents();
  // One tick: the number of events the registry took.
  Result<size_t> sendAndDeleteAllEvents(const Context& ctx);

 private:
  Handler() = default;
  Result<int> sendBatch(std::span<const userEventWithID> batch, const Context& ctx);
  void deleteRows(const std::vector<int64_t>& ids);
  // Where a page ends: its last event's time and row.
  struct PageKey {
    int64_t Timestamp = std::numeric_limits<int64_t>::min();
    int64_t RowID = std::numeric_limits<int64_t>::min();
  };
  // The readable events of one page, oldest first, and where it ended.
  struct Page {
    std::vector<userEventWithID> Events;
    size_t Read = 0;  // rows read, the unreadable ones included
    PageKey End;
  };
  Result<Page> readPage(PageKey after, size_t limit);
  // True the first time a row is found unreadable.
  bool firstUnreadable(int64_t id);
  static constexpr size_t kMaxUnreadableLogged = 4096;

  std::shared_ptr<database::DB> db_;
  std::string siteID_, orgID_;
  Options opts_;
  std::mutex mu_;
  std::optional<cloud::MTLSPublisher> mtlsPublisher_;  // guarded by mu_
  std::set<int64_t> unreadable_;                       // guarded by mu_
  Group group_;
};

}  // namespace nw::userevents

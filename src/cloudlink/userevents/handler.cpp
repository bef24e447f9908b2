#include "cloudlink/userevents/handler.hpp"

#include <algorithm>

#include "host/cloudenv/table.hpp"
#include "log/log.hpp"
#include "record/msgpack.hpp"
#include "util/strings.hpp"

namespace nw::userevents {

std::shared_ptr<Handler> Handler::New(std::shared_ptr<database::DB> db, std::string siteID, std::string orgID,
                                      Options opts) {
  std::shared_ptr<Handler> h(new Handler());
  h->db_ = std::move(db);
  h->siteID_ = std::move(siteID);
  h->orgID_ = std::move(orgID);
  h->opts_ = std::move(opts);
  if (!h->opts_.Time) h->opts_.Time = SystemTime();
  if (h->opts_.MaxBatch == 0) h->opts_.MaxBatch = 1;
  return h;
}

Handler::~Handler() { (void)group_.Stop(); }

Result<void> Handler::RegisterUserEvents(std::span<const Event> events) {
  auto tx = db_->Begin(true);
  if (!tx) return Err("failed to start transaction: %w", tx.error());
  record::Codec codec;
  for (const auto& e : events) {
    nw::log::Debugf("Registering user event with action %q", e.Operation);
    auto data = codec.Encode(record::Describe<Data>(), &e.Data);
    if (!data) {
      (void)tx->Rollback();
      return Err("unable to encode data field: %w", data.error());
    }
    if (auto r = tx->InsertUserEvent(e.UserID, e.Operation, e.Timestamp, *data); !r) {
      (void)tx->Rollback();
      return Err("failed to insert user event: %w", r.error());
    }
  }
  return tx->Commit();
}

void Handler::RegisterUserEventsLogError(std::span<const Event> events) {
  if (auto r = RegisterUserEvents(events); !r) nw::log::Warnf("Failed to register user events: %v", r.error());
}

void Handler::SetMTLSPublisher(cloud::MTLSPublisher p) {
  std::lock_guard l(mu_);
  mtlsPublisher_.emplace(std::move(p));
}

Result<void> Handler::Start(const Context& ctx) {
  return group_.Go(ctx, "userevents", [this](const Context& c) {
    // The first try after a failure comes one period later, and each
    // further one twice as late, up to MaxBackoff; a send that goes brings
    // back the period.
    Nanos wait = opts_.Period;
    Nanos afterFailure = opts_.Period;
    while (opts_.Time->Sleep(c, wait)) {
      if (auto r = sendAndDeleteAllEvents(c); !r) {
        nw::log::Warnf("Failed to send user events to cloud: %v", r.error());
        wait = afterFailure;
        afterFailure = std::min<Nanos>(afterFailure * 2, std::max<Nanos>(opts_.MaxBackoff, opts_.Period));
        continue;
      }
      wait = afterFailure = opts_.Period;
    }
  });
}

Result<void> Handler::Stop(Nanos bound) { return group_.Stop(bound); }

Result<std::vector<userEventWithID>> Handler::getAllUserEvents() {
  auto read = [&]() -> Result<std::vector<userEventWithID>> {
    auto tx = db_->Begin(false);
    if (!tx) return Err("failed to start transaction: %w", tx.error());
    auto rows = tx->AllUserEvents();
    if (!rows) {
      (void)tx->Rollback();
      return Unexpected(rows.error());
    }
    record::Codec codec;
    std::vector<userEventWithID> out;
    Result<void> failed;
    while (rows->Next()) {
      userEventWithID e;
      e.eventID = rows->Int(0);
      e.event.UserID = rows->Text(1);
      e.event.Operation = rows->Text(2);
      e.event.Timestamp = TimePoint(std::chrono::microseconds(rows->Int(3)));
      if (auto d = codec.Decode(record::Describe<Data>(), &e.event.Data, rows->Text(4)); !d) {
        failed = Unexpected(Errorf("failed to decode data field: %w", d.error()));
        break;
      }
      out.push_back(std::move(e));
    }
    if (failed) {
      if (auto r = rows->Err(); !r) failed = Unexpected(Errorf("failed to scan row: %w", r.error()));
    }
    (void)rows->Close();
    (void)tx->Rollback();
    if (!failed) return Unexpected(failed.error());
    return out;
  };
  auto r = read();
  if (!r) return Err("failed to get all user events: %w", r.error());
  return r;
}

void Handler::deleteRows(const std::vector<int64_t>& ids) {
  auto tx = db_->MustBegin(true);
  if (auto r = tx.DeleteUserEventsByID(ids); !r) {
    tx.MustRollback();
    throw MustError(Errorf("failed to delete user events: %w", r.error()));
  }
  tx.MustCommit();
}

Result<int> Handler::sendBatch(std::span<const userEventWithID> batch, const Context& ctx) {
  std::optional<cloud::MTLSPublisher> pub;
  {
    std::lock_guard l(mu_);
    pub = mtlsPublisher_;
  }
  if (!pub) return Err("failed to do request: %w", Errorf("no mutual-TLS publisher"));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : batch) list.push_back(EventJSON(e.event));
  std::string text;
  try {
    text = JSONText(list);
  } catch (const std::exception& e) {
    return Err("failed to marshal user events: %w", Errorf("%s", std::string(e.what())));
  }
  nw::log::Debugf("Sending user events %s", text);
  std::string url = opts_.RegistryURL.empty() ? pub->publisher()->ServiceURL(cloudenv::service::UserEvents)
                                              : opts_.RegistryURL;
  cloud::PublishData d{.Data = std::move(text), .URL = std::move(url), .HTTPRequestMethod = "POST",
                       .ContentType = "", .ContentEncoding = false, .Ctx = ctx};
  auto resp = pub->PublishAndReturnBody(d);
  if (!resp) return Err("failed to do request: %w", resp.error());
  const int status = resp->StatusCode;
  if (status == 413) {
    resp->Body->Close();
    return status;
  }
  if (status < 200 || status > 299) {
    std::string body = cloud::ReadBodyPrefix(*resp);
    return Err("got non-200 status: %d, error: %s", status, body);
  }
  resp->Body->Close();
  return status;
}

Result<Handler::Page> Handler::readPage(PageKey after, size_t limit) {
  auto tx = db_->Begin(false);
  if (!tx) return Err("failed to start transaction: %w", tx.error());
  auto rows = tx->QueryRows(
      "SELECT rowid, user_id, user_operation, timestamp, data FROM user_events WHERE (timestamp, rowid) > ($1, $2) "
      "ORDER BY timestamp ASC, rowid ASC LIMIT $3",
      {after.Timestamp, after.RowID, static_cast<int64_t>(limit)});
  if (!rows) {
    (void)tx->Rollback();
    return Err("failed to get user events: %w", rows.error());
  }
  record::Codec codec;
  Page page;
  page.End = after;
  while (rows->Next()) {
    userEventWithID e;
    e.eventID = rows->Int(0);
    e.event.UserID = rows->Text(1);
    e.event.Operation = rows->Text(2);
    page.End = {rows->Int(3), e.eventID};
    ++page.Read;
    e.event.Timestamp = TimePoint(std::chrono::microseconds(rows->Int(3)));
    if (auto d = codec.Decode(record::Describe<Data>(), &e.event.Data, rows->Text(4)); !d) {
      // Kept, and passed over: one row nobody can read must not hold up
      // the others.
      if (firstUnreadable(e.eventID))
        nw::log::Errorf("user event %d (%q) cannot be read, left out: failed to decode data field: %v", e.eventID,
                        e.event.Operation, d.error());
      continue;
    }
    page.Events.push_back(std::move(e));
  }
  auto err = rows->Err();
  (void)rows->Close();
  (void)tx->Rollback();
  if (!err) return Err("failed to get user events: failed to scan row: %w", err.error());
  return page;
}

bool Handler::firstUnreadable(int64_t id) {
  std::lock_guard l(mu_);
  if (unreadable_.size() >= kMaxUnreadableLogged && !unreadable_.count(id)) unreadable_.clear();
  return unreadable_.insert(id).second;
}

Result<size_t> Handler::sendAndDeleteAllEvents(const Context& ctx) {
  // A page of the oldest events at a time, so that a backlog, however
  // large it grew while the registry was away, is never read whole.
  PageKey after;
  size_t limit = opts_.MaxBatch, sent = 0;
  while (!ctx.Done()) {
    auto page = readPage(after, opts_.MaxBatch);
    if (!page) return Unexpected(page.error());
    if (page->Read == 0) break;
    after = page->End;
    // Newest first: the oldest batch is at the end.
    std::reverse(page->Events.begin(), page->Events.end());
    std::span<const userEventWithID> left(page->Events);
    while (!left.empty()) {
      if (ctx.Done()) return sent;
      const size_t take = std::min(limit, left.size());
      auto batch = left.subspan(left.size() - take);
      auto status = sendBatch(batch, ctx);
      if (!status) return Unexpected(status.error());
      if (*status == 413) {
        if (take > 1) {
          limit = take / 2;
          continue;
        }
        nw::log::Warnf("the user-event registry refuses event %d (%q) as too large; it is dropped", batch[0].eventID,
                       batch[0].event.Operation);
        deleteRows({batch[0].eventID});
        left = left.first(left.size() - 1);
        continue;
      }
      std::vector<int64_t> ids;
      ids.reserve(batch.size());
      for (const auto& e : batch) ids.push_back(e.eventID);
      deleteRows(ids);
      nw::log::Debugf("Sent and deleted %d user events", ids.size());
      sent += ids.size();
      left = left.first(left.size() - take);
    }
  }
  return sent;
}

}  // namespace nw::userevents

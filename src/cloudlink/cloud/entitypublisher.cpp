#include "cloudlink/cloud/entitypublisher.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "cloudlink/cloud/heartbeat.hpp"
#include "host/cloudenv/table.hpp"
#include "log/log.hpp"
#include "observable/select.hpp"
#include "record/json.hpp"
#include "storage/types/device.hpp"
#include "storage/types/policy.hpp"
#include "storage/types/site.hpp"
#include "util/signal.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace nw::cloud {

Connection ConnectionOf(std::shared_ptr<HeartbeatConnection> h) {
  return Connection{[h] { return h->Connected(); }, [h] { return h->StatusStream(); }};
}

Connection ConnectionOf(std::shared_ptr<observable::Property<bool>> p) {
  return Connection{[p] { return p->Value().value_or(false); }, [p] { return p->Observe(); }};
}

nlohmann::ordered_json EntityJSON(const Entity& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["EntityType"] = e.EntityType;
  j["EntityID"] = e.EntityID;
  if (e.Version != 0) j["Version"] = e.Version;
  j["Data"] = e.Data;
  if (e.Deleted) j["Deleted"] = true;
  return j;
}

std::string EntityListJSON(std::span<const Entity> entities) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entities) list.push_back(EntityJSON(e));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["Entities"] = std::move(list);
  return JSONText(body);
}

std::string EncodeEntityMark(TimePoint t) {
  const uint64_t v = static_cast<uint64_t>(UnixNano(t));
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (56 - 8 * i)) & 0xff);
  return out;
}

std::optional<TimePoint> DecodeEntityMark(std::string_view stored) {
  if (stored.size() < 8) return std::nullopt;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(stored[i]);
  return FromUnixNano(static_cast<int64_t>(v));
}

namespace {

bool IsLoopbackText(const std::string& ip) {
  in_addr a4{};
  if (inet_pton(AF_INET, ip.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, ip.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

// Sets the fields that must not reach the cloud to null: a plain name
// always, an "Outer/Inner" name inside the outer object or every element
// of the outer array where the inner entry is present and not null.
void NullLocalFields(nlohmann::ordered_json& data, const std::vector<std::string>& fields) {
  for (const auto& f : fields) {
    auto slash = f.find('/');
    if (slash == std::string::npos) {
      data[f] = nullptr;
      continue;
    }
    const std::string outer = f.substr(0, slash), inner = f.substr(slash + 1);
    auto it = data.find(outer);
    if (it == data.end()) continue;
    auto clear = [&](nlohmann::ordered_json& o) {
      if (!o.is_object()) return;
      auto in = o.find(inner);
      if (in != o.end() && !in->is_null()) *in = nullptr;
    };
    if (it->is_array()) {
      for (auto& el : *it) clear(el);
    } else {
      clear(*it);
    }
  }
}

// The entity of one stored record; absent when the record is not sent.
template <class R>
Result<std::optional<Entity>> Package(const std::string& key, const eventsource::ValueMapAllEntity<R>& row) {
  Entity e;
  e.EntityType = std::string(R::kTypeName);
  e.EntityID = key;
  e.Deleted = row.Deleted;
  e.Data = record::ToJSON(row.Entity);
  if constexpr (std::is_same_v<R, types::Policy>) {
    if (row.Entity.Hidden.value_or(false) && !row.Entity.SendToCloudDespiteHidden.value_or(false))
      return std::optional<Entity>();
    e.Data["DeviceConnections"] = nullptr;
  } else if constexpr (std::is_same_v<R, types::DevicePolicyConnectionSending>) {
    if (row.Deleted && !row.Entity.RemovedFromPolicy.value_or(false)) return std::optional<Entity>();
    e.EntityType = std::string(R::kCloudEntityName);
  } else if constexpr (std::is_same_v<R, types::Device>) {
    if (row.Entity.IP && row.Entity.ExternalIP && IsLoopbackText(*row.Entity.IP))
      e.Data["IP"] = *row.Entity.ExternalIP;
  }
  auto v = e.Data.find(row.VersionField);
  if (v == e.Data.end() || !v->is_number()) return Err("version is not present");
  e.Version = v->is_number_float() ? static_cast<int64_t>(v->template get<double>()) : v->template get<int64_t>();
  NullLocalFields(e.Data, row.LocalFields);
  return std::optional<Entity>(std::move(e));
}

}  // namespace

TimePoint NextMark(const database::DB& db) {
  // The store stamps a row with the system clock when it is written, not
  // when its transaction commits; the mark is compared with those stamps,
  // so it comes from the same clock (not the schedule's). Taken before the
  // read, and no later than the start of a write still open: whatever the
  // read cannot see yet was stamped at or after it.
  TimePoint mark = Clock::now();
  for (const auto& [n, e] : db.TxMapCopy())
    if (e.WriteLock) mark = std::min(mark, e.Time);
  return mark;
}

std::shared_ptr<EntityPublisher> EntityPublisher::New(std::shared_ptr<database::DB> db,
                                                      std::shared_ptr<eventsource::Handler> events,
                                                      TLSPublisher publisher, Connection connection, Options opts) {
  std::shared_ptr<EntityPublisher> p(new EntityPublisher());
  p->db_ = std::move(db);
  p->events_ = std::move(events);
  p->url_ = publisher.publisher()->ServiceURL(cloudenv::service::Ingestion) + "/entities";
  p->publisher_.emplace(std::move(publisher));
  p->connection_ = std::move(connection);
  p->opts_ = std::move(opts);
  if (p->opts_.MaxBatchSize == 0) p->opts_.MaxBatchSize = 1;
  if (!p->opts_.Time) p->opts_.Time = SystemTime();
  return p;
}

EntityPublisher::~EntityPublisher() { (void)group_.Stop(); }

Result<void> EntityPublisher::Start(const Context& ctx, std::chrono::nanoseconds interval) {
  nw::log::Debugf("Starting entity publishing");
  return group_.Go(ctx, "entitypublisher", [this, interval](const Context& c) { mainRoutine(c, interval); });
}

Result<void> EntityPublisher::Stop(Nanos bound) { return group_.Stop(bound); }

void EntityPublisher::mainRoutine(const Context& ctx, std::chrono::nanoseconds interval) {
  auto& time = *opts_.Time;
  auto stream = connection_.StatusStream();
  bool connected = connection_.Connected();

  auto fired = std::make_shared<Signal>();
  TimerHandle timer;
  auto arm = [&] {
    timer.Stop();
    fired->Take();
    timer = time.AfterFunc(interval, [fired] { fired->Raise(); });
  };
  auto restart = [&] {
    while (stream.HasNext()) connected = stream.Next();
    timer.Stop();
    fired->Take();
    if (connected) {
      nw::log::Debugf("Start publish routine");
      arm();
    }
  };

  observable::Select sel;
  const size_t streamIndex = sel.Add(stream);
  const size_t timerIndex = sel.Add(*fired);
  restart();
  while (auto i = sel.Wait(ctx)) {
    if (*i == streamIndex) {
      if (!stream.HasNext()) continue;
      nw::log::Infof("connection changed: %v", "{}");
      restart();
      continue;
    }
    if (*i != timerIndex || !fired->Take() || !connected) continue;
    // A change of the connection cancels the cycle before its next type.
    PublishCycle(ctx, [&] { return stream.HasNext(); });
    if (ctx.Done()) break;
    if (!stream.HasNext()) arm();
  }
  timer.Stop();
  nw::log::Debugf("publisher stopped");
}

bool EntityPublisher::PublishCycle(const Context& ctx, const std::function<bool()>& abandon) {
  const TimePoint started = NextMark(*db_);
  TimePoint mark = FromUnixNano(kEntityMarkEpochSeconds * 1000000000LL);
  {
    auto tx = db_->Begin(false);
    if (!tx) {
      nw::log::Warnf("could not start db transaction, %s", tx.error());
      return false;
    }
    auto v = tx->GetValue(kEntityMarkKey);
    tx->MustRollback();
    if (!v && !v.error().Is(database::ErrValueNotFound)) {
      nw::log::Warnf("could not get last published entity delta timestamp, %s", v.error());
      return false;
    }
    if (v) {
      if (auto m = DecodeEntityMark(*v)) {
        mark = *m;
      } else {
        nw::log::Warnf("the stored entity publishing mark has %d bytes instead of 8: every record is sent again",
                       v->size());
      }
    }
  }

  std::vector<Entity> all;
  bool complete = true;
  auto fetch = [&]<class R>(R*) -> bool {
    if (ctx.Done() || (abandon && abandon())) return false;
    if (auto r = fetchAfter<R>(mark, all); !r) {
      nw::log::Warnf("could not fetch data to publish for entity %v err:%s", std::string(R::kTypeName), r.error());
      complete = false;
    }
    return true;
  };
  if (!fetch(static_cast<types::Site*>(nullptr)) || !fetch(static_cast<types::Device*>(nullptr)) ||
      !fetch(static_cast<types::Policy*>(nullptr)) ||
      !fetch(static_cast<types::DevicePolicyConnectionSending*>(nullptr)))
    return false;
  if (opts_.AfterRead) opts_.AfterRead();
  if (all.empty()) return false;

  nw::log::Debugf("publishing %d entities", all.size());
  if (auto r = PublishBatch(all, opts_.MaxBatchSize, ctx); !r) {
    nw::log::Warnf("could not publish entities %s", r.error());
    return false;
  }
  // A type that could not be read keeps the mark where it was, so its
  // changes go with the next cycle.
  if (!complete) return false;

  auto tx = db_->Begin(true);
  if (!tx) {
    nw::log::Warnf("could not start db transaction, %s", tx.error());
    return false;
  }
  if (auto r = tx->SetValue(kEntityMarkKey, EncodeEntityMark(started)); !r) {
    nw::log::Warnf("could not write new last publish value to db, %s", r.error());
    tx->MustRollback();
    return false;
  }
  tx->MustCommit();
  return true;
}

Result<std::vector<Entity>> EntityPublisher::FetchAll(TimePoint mark) {
  std::vector<Entity> all;
  if (auto r = fetchAfter<types::Site>(mark, all); !r) return Unexpected(r.error());
  if (auto r = fetchAfter<types::Device>(mark, all); !r) return Unexpected(r.error());
  if (auto r = fetchAfter<types::Policy>(mark, all); !r) return Unexpected(r.error());
  if (auto r = fetchAfter<types::DevicePolicyConnectionSending>(mark, all); !r) return Unexpected(r.error());
  return all;
}

template <class R>
Result<void> EntityPublisher::fetchAfter(TimePoint mark, std::vector<Entity>& out) {
  auto tx = events_->Begin(false);
  if (!tx) {
    nw::log::Errorf("could not start a transaction %s", tx.error());
    return Unexpected(tx.error());
  }
  auto rows = tx->template ValueMapAllAfter<R>(mark);
  tx->MustRollback();
  if (!rows) return Unexpected(rows.error());
  std::vector<Entity> packaged;
  packaged.reserve(rows->size());
  for (const auto& [key, row] : *rows) {
    auto e = Package<R>(key, row);
    if (!e) return Unexpected(e.error());
    if (*e) packaged.push_back(std::move(**e));
  }
  out.insert(out.end(), std::make_move_iterator(packaged.begin()), std::make_move_iterator(packaged.end()));
  return {};
}

Result<void> EntityPublisher::PublishBatch(std::span<const Entity> list, size_t chunk, const Context& ctx) {
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < list.size(); at += chunk) {
    auto part = list.subspan(at, std::min(chunk, list.size() - at));
    auto r = PublishEntity(part, ctx);
    if (r) continue;
    if (!r.error().Is(ErrRequestTooLarge)) return r;
    if (part.size() == 1) {
      // Halving cannot go below one: this entity is left out, the others go.
      nw::log::Errorf("the ingestion service refused the %s entity %q as too large; it is left out",
                      part[0].EntityType, part[0].EntityID);
      continue;
    }
    nw::log::Debugf("cloud synchronization data too large, fragmenting");
    if (auto h = PublishBatch(part, part.size() / 2, ctx); !h) return h;
  }
  return {};
}

Result<void> EntityPublisher::PublishEntity(std::span<const Entity> chunk, const Context& ctx) {
  std::string body;
  try {
    body = EntityListJSON(chunk);
  } catch (const std::exception& e) {
    return Err("could not publish entity due to %v", std::string(e.what()));
  }
  return Upload(*publisher_, url_, "POST", "application/json", body,
                {"could not publish entity, err: %v", "could not publish entity, status code : %d returned"}, ctx);
}

}  // namespace nw::cloud

#include "storage/eventsource/store.hpp"

#include <algorithm>
#include <filesystem>

#include "log/log.hpp"
#include "storage/eventsource/sealing.hpp"

namespace nw::eventsource {

const Error ErrNotFound = Error::Sentinel("ErrNotFound");
const Error ErrOptimisticLock = Error::Sentinel("optimistic lock error");

using record::Kind;

namespace {

std::shared_ptr<void> NewShared(const record::TypeDesc& t) {
  return std::shared_ptr<void>(t.make(), [d = t.destroy](void* p) { d(p); });
}

const std::set<std::string> kRecordColumns = {"id", "serializedObj", "deleted", "lastUpdated"};

}  // namespace

std::string PointerTypeName(const record::RecordDesc& d) { return "*" + d.name; }

// --- Handler -------------------------------------------------------------------

std::shared_ptr<Handler> Handler::New(std::shared_ptr<database::DB> db, Options opts) {
  std::shared_ptr<Handler> h(new Handler());
  if (!opts.sealer) {
    std::filesystem::path folder = std::filesystem::path(db->Path()).parent_path();
    opts.sealer = std::make_shared<KeyFileSealer>((folder / kSealingKeyFileName).string());
  }
  h->db_ = std::move(db);
  h->sealer_ = std::move(opts.sealer);
  h->codecs_ = std::make_unique<CodecPool>(record::CodecOptions{h->sealer_.get()});
  h->statistics_ = eventstat::EventStatistics::New({.Time = opts.Time});
  h->lagLimit_ = opts.ObserverLagLimit;
  h->time_ = opts.Time ? opts.Time : SystemTime();
  h->eventsProperty_ = std::make_unique<observable::Property<Event>>("all stored types", h->lagLimit_);
  return h;
}

void Handler::MustAddEntityType(const record::TypeDesc& sample, ExpansionHook expand) {
  auto info = GetTypeInfoHelper(sample, 0);
  if (!info) throw MustError(info.error());
  auto table = MakeTableType(*info);
  if (!table) throw MustError(table.error());
  auto et = std::make_shared<EntityType>();
  et->table = std::move(*table);
  et->eventsProperty = std::make_unique<observable::Property<Event>>(et->table.name + " events", lagLimit_);
  et->expand = std::move(expand);
  for (const auto& [name, fi] : et->table.info.fields)
    if (fi.GDPR || fi.local) et->localFields.push_back(name);
  et->columns = kRecordColumns;
  for (const auto& c : et->table.columns) et->columns.insert(c.column);
  et->zero = RecordRef(&sample, NewShared(sample));
  {
    MutexLock l(registryMu_);
    entityMap_[info->record] = et;
  }
  if (auto r = EnsureCorrectDBModel(*db_, et->table, *codecs_); !r) throw MustError(r.error());
}

const EntityType* Handler::Entity(const record::RecordDesc* desc) const {
  MutexLock l(registryMu_);
  auto it = entityMap_.find(desc);
  return it == entityMap_.end() ? nullptr : it->second.get();
}

EventStream Handler::ObserveRealtime(const record::TypeDesc* sample) {
  if (!sample) return eventsProperty_->Observe();
  const EntityType* e = sample->kind == Kind::Record ? Entity(sample->record) : nullptr;
  if (!e) Raise("Unknown entity %s type in ObserveRealtime", sample->name);
  return e->eventsProperty->Observe();
}

Result<Transaction> Handler::Begin(bool write, std::source_location caller) {
  auto tx = db_->Begin(write, std::source_location::current(), caller);
  if (!tx) return Unexpected(tx.error());
  return Transaction(this, std::move(*tx));
}

Transaction Handler::MustBegin(bool write, std::source_location caller) { return Must(Begin(write, caller)); }

Result<void> Handler::PutOptimistic(std::vector<WriteItem> items) {
  auto tx = Begin(true);
  if (!tx) return Unexpected(tx.error());
  if (auto r = tx->Write(std::move(items), Transaction::Mode::MergeOptimistic); !r) {
    tx->MustRollback();
    return r;
  }
  return tx->Commit();
}

void Handler::Start(const Context& ctx) { statistics_->Start(ctx); }

void Handler::Stop() { statistics_->Stop(); }

Result<void> Handler::EnsureSnapshotTableIsRemoved() { return eventsource::EnsureSnapshotTableIsRemoved(*db_); }

Result<void> Handler::Close() { return db_->Close(); }

observable::LagReports Handler::Publish(const std::vector<std::vector<std::pair<Event, const EntityType*>>>& steps) {
  observable::LagReports reports;
  for (const auto& step : steps) {
    for (const auto& [ev, et] : step) {
      if (ev.EntityTypeName == kUnpublishedTypeName) continue;
      reports.Add(et->eventsProperty->Publish(ev));
      reports.Add(eventsProperty_->Publish(ev));
    }
  }
  return reports;
}

// --- Transaction: ending ---------------------------------------------------------

uint64_t Handler::PublishTurns::Take() {
  MutexLock l(mu_);
  return next_++;
}

void Handler::PublishTurns::WaitFor(uint64_t n) {
  MutexLock l(mu_);
  cv_.Wait(mu_, [&]() NW_REQUIRES(mu_) { return serving_ == n; });
}

void Handler::PublishTurns::Done() {
  {
    MutexLock l(mu_);
    ++serving_;
  }
  cv_.NotifyAll();
}

Result<void> Transaction::Commit() {
  // The publishing turn is taken while the writer lock is still held, so
  // the next writer's events cannot overtake these: observers see commits
  // in commit order. The writer lock is released before publishing, so the
  // next writer works meanwhile.
  std::optional<Handler::PublishTurns::Turn> turn;
  auto r = tx_.Commit([&] { turn.emplace(parent_->publishTurns_); });
  if (!turn) return r;
  isCommitted_ = true;
  auto steps = std::move(sendFuncs_);
  sendFuncs_.clear();
  turn->Wait();
  auto reports = parent_->Publish(steps);
  turn.reset();
  // Observers that fall behind are reported once the publisher holds no
  // turn and no lock: a slow log must never hold up the committing writers.
  reports.Report();
  return r;
}

Result<void> Transaction::Rollback() {
  if (isCommitted_) return {};
  sendFuncs_.clear();
  return tx_.Rollback();
}

// --- Transaction: reads ------------------------------------------------------------

Result<const EntityType*> Transaction::Lookup(const record::RecordDesc& d) const {
  const EntityType* e = parent_->Entity(&d);
  if (!e) return Err("unknown entity type while looking for a %s value", d.name);
  return e;
}

Result<void> Transaction::Decode(const record::RecordDesc& d, std::string_view data, void* target) {
  auto codec = parent_->Codecs().Get();
  return codec->DecodeRow(d, target, data);
}

Result<void> Transaction::GetInto(const record::RecordDesc& d, std::string_view key, void* target) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  auto row = tx_.GetSnapshot(key, (*e)->Name());
  if (!row) {
    if (row.error().Is(database::ErrValueNotFound)) return Unexpected(ErrNotFound);
    return Unexpected(row.error());
  }
  if (row->Deleted && (*e)->attributes().deletable) return Unexpected(ErrNotFound);
  if (auto r = Decode(d, row->Data, target); !r)
    return Err("could not unmarshal latest value while looking for value %s.%s. Error was: %v", PointerTypeName(d),
               std::string(key), r.error());
  return {};
}

Result<size_t> Transaction::SealClearSecretsCore(const record::RecordDesc& d) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  const std::string name = (*e)->Name();
  auto keys = tx_.GetKeysByType(name);
  if (!keys) return Unexpected(keys.error());
  size_t sealed = 0;
  auto codec = parent_->Codecs().Get();
  for (const auto& key : *keys) {
    auto row = tx_.GetSnapshot(key, name);
    if (!row) return Unexpected(row.error());
    std::shared_ptr<void> rec = NewShared(*d.type);
    if (auto r = codec->DecodeRow(d, rec.get(), row->Data); !r)
      return Err("could not unmarshal %s.%s: %v", PointerTypeName(d), key, r.error());
    if (codec->ClearSecrets() == 0) continue;
    auto data = codec->EncodeRow(d, rec.get());
    if (!data) return Err("could not seal %s.%s: %v", PointerTypeName(d), key, data.error());
    auto idx = IndexValues((*e)->table, rec.get());
    if (!idx) return Unexpected(idx.error());
    if (auto r = tx_.SaveSnapshot(key, name, *data, *idx, row->Deleted, false); !r) return Unexpected(r.error());
    ++sealed;
  }
  return sealed;
}

Result<bool> Transaction::ExistsCore(const record::RecordDesc& d, std::string_view key) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  auto row = tx_.GetSnapshot(key, (*e)->Name());
  if (!row) {
    if (row.error().Is(database::ErrValueNotFound)) return false;
    return Unexpected(row.error());
  }
  return !(row->Deleted && (*e)->attributes().deletable) && !row->Data.empty();
}

namespace {

// Checks the caller's pieces against the type's columns; the extra column
// may name an alias that the order and where pieces then use.
struct Pieces {
  database::Fragment extra, order, where;
};
Result<Pieces> CheckPieces(const EntityType& e, std::string_view extra, std::string_view order, std::string_view where) {
  Pieces p;
  auto ex = database::Fragment::Check(extra, e.columns);
  if (!ex) return Unexpected(ex.error());
  p.extra = std::move(*ex);
  std::set<std::string> withAliases = e.columns;
  for (const auto& a : p.extra.Aliases()) withAliases.insert(a);
  auto o = database::Fragment::Check(order, withAliases);
  if (!o) return Unexpected(o.error());
  p.order = std::move(*o);
  auto w = database::Fragment::Check(where, withAliases);
  if (!w) return Unexpected(w.error());
  p.where = std::move(*w);
  return p;
}

}  // namespace

Result<std::vector<std::string>> Transaction::KeysWhere(const record::RecordDesc& d, int64_t limit, int64_t offset,
                                                        std::string_view order, std::string_view where,
                                                        const Args& args) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  auto p = CheckPieces(**e, "", order, where);
  if (!p) return Unexpected(p.error());
  return tx_.GetKeysByTypeWhere((*e)->Name(), limit, offset, p->order, p->where, args);
}

Result<database::KeyedRows> Transaction::AllCore(const record::RecordDesc& d, int64_t limit, int64_t offset,
                                                 std::string_view extra, std::string_view order,
                                                 std::string_view where, const Args& args) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  auto p = CheckPieces(**e, extra, order, where);
  if (!p) return Unexpected(p.error());
  return tx_.GetAllByType((*e)->Name(), limit, offset, p->extra, p->order, p->where, args);
}

Result<database::Rows> Transaction::CursorCore(const record::RecordDesc& d, int64_t limit, int64_t offset,
                                               std::string_view extra, std::string_view order, std::string_view where,
                                               const Args& args) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  auto p = CheckPieces(**e, extra, order, where);
  if (!p) return Unexpected(p.error());
  return tx_.GetCursorByType((*e)->Name(), {}, limit, offset, p->extra, p->order, p->where, args);
}

Result<int64_t> Transaction::CountWhereCore(const record::RecordDesc& d, std::string_view where, const Args& args) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  auto p = CheckPieces(**e, "", "", where);
  if (!p) return Unexpected(p.error());
  return tx_.CountWhere((*e)->Name(), p->where, args);
}

Result<int64_t> Transaction::CountCore(const record::RecordDesc& d) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  return tx_.CountSnapshot((*e)->Name());
}

Result<void> Transaction::PruneByAgeCore(const record::RecordDesc& d, TimePoint t) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  auto all = tx_.CountSnapshot((*e)->Name());
  if (!all) return Unexpected(all.error());
  auto old = tx_.PruneCount((*e)->Name(), t);
  if (!old) return Unexpected(old.error());
  // Never empties a table.
  if (*old >= *all) return {};
  return tx_.PruneByAge((*e)->Name(), t);
}

Result<int64_t> Transaction::PurgeOldestCore(const record::RecordDesc& d, std::string_view column, int64_t keep,
                                             int64_t limit) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  const auto& cols = (*e)->table.columns;
  if (std::none_of(cols.begin(), cols.end(), [&](const IndexColumn& c) { return c.column == column; }))
    return Err("could not purge %s: %s is no index column", (*e)->Name(), std::string(column));
  return tx_.PurgeOldest((*e)->Name(), column, keep, limit, (*e)->attributes().autoIncrementKey);
}

Result<std::map<std::string, database::QueryRecord>> Transaction::AllAfterCore(const record::RecordDesc& d,
                                                                                std::optional<TimePoint> t,
                                                                                const EntityType** out) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  *out = *e;
  return tx_.GetAllByTypeAndAfterTime((*e)->Name(), t);
}

Result<std::vector<std::string>> Transaction::SkipTakeCore(const record::RecordDesc& d, uint64_t skip, int64_t take,
                                                           std::string_view column) {
  auto e = Lookup(d);
  if (!e) return Unexpected(e.error());
  return tx_.SkipTakeSnapshot(skip, take, (*e)->Name(), column);
}

// --- Transaction: the write path ---------------------------------------------------

Result<void> Transaction::Write(std::vector<WriteItem> items, Mode mode) {
  // Every record is followed by the rows derived from it; the whole list is
  // made before the first write.
  std::vector<WriteItem> list;
  list.reserve(items.size());
  for (auto& it : items) {
    const EntityType* e = parent_->Entity(it.desc);
    list.push_back(it);
    if (e && e->expand) {
      auto derived = e->expand(*this, it);
      if (!derived) return Unexpected(derived.error());
      for (auto& x : *derived) list.push_back(std::move(x));
    }
  }
  std::vector<CommittedObj> step;
  for (const auto& it : list)
    if (auto r = WriteOne(it, mode, step); !r) return r;
  sendFuncs_.push_back(std::move(step));
  return {};
}

Result<void> Transaction::WriteOne(const WriteItem& item, Mode mode, std::vector<CommittedObj>& step) {
  const bool replace = mode == Mode::Replace;
  const bool versionCheck = mode == Mode::Replace || mode == Mode::MergeOptimistic;
  const EntityType* e = parent_->Entity(item.desc);
  if (!e) return Err("you must register the type %v with a call to MustAddEntityType", item.desc->name);
  const TypeInfo& info = e->attributes();
  const record::RecordDesc& d = *item.desc;
  const record::FieldDesc* keyF = d.Field(info.primaryKeyName);
  const record::FieldDesc* versionF = d.Field(info.versionFieldName);
  const std::string& key = *static_cast<const std::string*>(keyF->In(item.rec));

  // The stored row, deleted or not.
  std::shared_ptr<void> old = NewShared(*d.type);
  bool isNew = true, rowFound = false;
  uint64_t oldVersion = 0;
  auto row = tx_.GetSnapshot(key, e->Name());
  if (!row) {
    if (!row.error().Is(database::ErrValueNotFound)) return Err("could not construct entityChange: %s", row.error());
  } else {
    if (auto r = Decode(d, row->Data, old.get()); !r)
      return Err("could not construct entityChange: %s",
                 Errorf("could not unmarshal latest value while looking for value %s.%s. Error was: %v",
                        PointerTypeName(d), key, r.error()));
    rowFound = true;
    oldVersion = versionF->type->getUint(versionF->In(old.get()));
    isNew = row->Deleted && info.deletable;
  }
  uint64_t specifiedVersion = rowFound ? versionF->type->getUint(versionF->In(item.rec)) : 0;

  std::string assignedKey = key;
  if (isNew && info.autoIncrementKey) {
    auto latest = tx_.LatestID(e->Name());
    if (!latest) return Unexpected(latest.error());
    auto n = DecNumSort(latest->empty() ? "a0" : *latest);
    if (!n) return Unexpected(n.error());
    assignedKey = EncNumSort(*n + 1);
  }
  if (assignedKey.empty()) return Err("you must supply a nonempty key");

  // The record as written: the caller's fields, absent ones taken from the
  // stored record in merge mode, the key and the next version.
  std::shared_ptr<void> merged = NewShared(*d.type);
  d.type->assign(merged.get(), item.rec);
  bool tracked = false;
  for (const auto& f : d.fields) {
    void* mv = f.In(merged.get());
    if (&f == keyF) {
      *static_cast<std::string*>(mv) = assignedKey;
      continue;
    }
    if (&f == versionF) {
      f.type->setUint(mv, oldVersion + 1);
      continue;
    }
    const FieldInfo& fi = info.fields.at(f.name);
    bool optional = f.type->kind == Kind::Optional;
    bool absent = optional && !f.type->has(mv);
    if ((isNew || replace) && fi.mandatory && absent) return Err("nil value supplied for mandatory field %s", f.name);
    if (!replace) {
      if (!optional) Raise("field %s.%s of a stored record type must be optional", d.name, f.name);
      if (absent) {
        f.type->assign(mv, f.In(old.get()));
        continue;
      }
    }
    if (!fi.GDPR && !fi.local && !record::Equal(*f.type, mv, f.In(old.get()))) tracked = true;
  }

  auto writeRow = [&](bool deleted, bool setTime) -> Result<void> {
    Result<std::string> data = [&] {
      auto codec = parent_->Codecs().Get();
      return codec->EncodeRow(d, merged.get());
    }();
    // Texts of the record never show secret or personal values.
    if (!data)
      return Unexpected(Error::Wrapping(
          Sprintf("could not marshal serializedObj field for %s", record::ValueText(*d.type, merged.get())),
          {data.error()}));
    auto idx = IndexValues(e->table, merged.get());
    if (!idx) return Unexpected(idx.error());
    if (auto r = tx_.SaveSnapshot(assignedKey, e->Name(), *data, *idx, deleted, setTime); !r)
      return Err("could not update snapshot for %s %v", record::ValueText(*d.type, merged.get()), r.error());
    return {};
  };

  Event ev;
  ev.EntityTypeName = e->Name();
  if (item.del) {
    if (!info.deletable) return Err("entity not deletable");
    if (auto r = writeRow(true, true); !r) return r;
    ev.EventOperation = eventOperation::Deleted;
    ev.Before = rowFound ? RecordRef(d.type, old) : e->zero;
    ev.After = e->zero;
  } else {
    if (versionCheck && !item.derived && !isNew && specifiedVersion != oldVersion) return Unexpected(ErrOptimisticLock);
    if (isNew) {
      if (auto r = writeRow(false, true); !r) return r;
      ev.EventOperation = eventOperation::Created;
      ev.Before = e->zero;
    } else {
      bool same = true;
      for (const auto& f : d.fields) {
        if (&f == versionF) continue;
        if (!record::Equal(*f.type, f.In(merged.get()), f.In(old.get()))) {
          same = false;
          break;
        }
      }
      // Nothing but the version differs: nothing is written, counted or
      // published.
      if (same) return {};
      if (auto r = writeRow(false, tracked); !r) return r;
      ev.EventOperation = eventOperation::Updated;
      ev.Before = RecordRef(d.type, old);
    }
    // The record as written, as its stored form gives it back.
    record::ClearSkipped(*d.type, merged.get());
    ev.After = RecordRef(d.type, merged);
  }
  ev.ID = NewUUID();
  ev.Timestamp = parent_->time_->Now();
  parent_->statistics_->AddEvent();
  step.emplace_back(std::move(ev), e);
  return {};
}

}  // namespace nw::eventsource

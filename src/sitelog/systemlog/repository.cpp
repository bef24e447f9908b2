/*
 * Keeps the system log in the event store, with a transaction of its own for each call and for
 * each batch of a prune. Appending and setting the connection count write and commit, while the
 * two reads roll back, as they have nothing to keep. Paging passes each row through convertLog,
 * but All hands out the IDs in the store's sortable form. prune reports a failed transaction in
 * its result where the other calls raise.
 */
#include "sitelog/systemlog/repository.hpp"

#include "log/log.hpp"
#include "storage/types/site.hpp"

namespace nw::systemlog {

using types::LogEntry;

namespace {
constexpr std::string_view kWhenColumn = "When";
}

void repositoryHandler::Append(const LogEntry& entry) {
  LogEntry e = entry;
  e.ID.clear();  // the store numbers it
  e.Version = 0;
  auto tx = es->MustBegin(true);
  tx.MustPut(e);
  tx.MustCommit();
}

LogPage repositoryHandler::SkipAndTakeLogs(int64_t skip, int64_t take) {
  LogPage page;
  // A raise on the way out leaves the transaction to its destructor, which
  // rolls it back.
  auto tx = es->MustBegin(false);
  page.Total = tx.Count<LogEntry>();
  // A negative skip, read as unsigned, is beyond any total.
  if (static_cast<uint64_t>(skip) < static_cast<uint64_t>(page.Total)) {
    if (take <= 0) take = kDefaultTake;
    auto rows = tx.SkipAndTake<LogEntry>(static_cast<uint64_t>(skip), take, kWhenColumn);
    if (!rows) {
      nw::log::Warnf("could not get snapshots %v", rows.error());
    } else {
      page.Entries.reserve(rows->size());
      for (auto& row : *rows) {
        auto e = convertLog(std::move(row));
        if (!e) break;
        page.Entries.push_back(std::move(*e));
      }
    }
  }
  tx.MustRollback();
  return page;
}

std::vector<LogEntry> repositoryHandler::All() {
  auto tx = es->MustBegin(false);
  auto m = tx.ValueMap<LogEntry>();
  // Rolled back before the result is looked at, so that a failed read ends its transaction here
  // too.
  tx.MustRollback();
  std::vector<LogEntry> out;
  if (!m) return out;
  out.reserve(m->size());
  for (auto& [key, e] : *m) out.push_back(std::move(e));
  return out;
}

void repositoryHandler::setUserConnection(const std::string& siteID, int64_t count) {
  types::Site s;
  s.ID = siteID;
  s.NbrOfConnectedClients = count;
  auto tx = es->MustBegin(true);
  tx.MustPut(s);
  tx.MustCommit();
}

Result<LogEntry> repositoryHandler::convertLog(LogEntry stored) {
  auto n = eventsource::DecNumSort(stored.ID);
  if (!n) return Unexpected(n.error());
  stored.ID = std::to_string(*n);
  return stored;
}

Result<int64_t> repositoryHandler::prune(int64_t keep, int64_t batch) {
  int64_t removed = 0;
  for (;;) {
    auto tx = es->Begin(true);
    if (!tx) return Unexpected(tx.error());
    auto n = tx->PurgeOldest<LogEntry>(kWhenColumn, keep, batch);
    if (!n) {
      (void)tx->Rollback();
      return Unexpected(n.error());
    }
    if (auto r = tx->Commit(); !r) return Unexpected(r.error());
    removed += *n;
    // A short batch means nothing is left to remove: with 120 entries to go and a batch of 50, the
    // rounds remove 50, 50 and 20, and the third ends the loop. With exactly 100 to go, a third
    // round removes 0 and ends it.
    if (*n < batch) return removed;
  }
}

}  // namespace nw::systemlog

#pragma once
// The stored system log: entries appended one write transaction each, paged
// newest first, and bounded by retention.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/eventsource/store.hpp"
#include "storage/types/logentry.hpp"
#include "util/error.hpp"

namespace nw::systemlog {

// One page of entries and the number stored in all.
struct LogPage {
  std::vector<types::LogEntry> Entries;
  int64_t Total = 0;
};

// A page holds this many entries when the caller asks for none or fewer.
inline constexpr int64_t kDefaultTake = 50;

class repositoryHandler {
 public:
  explicit repositoryHandler(std::shared_ptr<eventsource::Handler> es) : es(std::move(es)) {}

  // Stores one entry in its own write transaction; the store gives it the
  // next number as its ID. A storage failure raises (MustError).
  void Append(const types::LogEntry& entry);

  // The entries by When, newest first: `skip` left out, at most `take` (50
  // for 0 or less). A skip that is negative or not below the total gives an
  // empty page. IDs are handed out as plain decimal numbers; a stored ID
  // that does not decode ends the page before it. Counting and rolling back
  // raise on failure; a failed read logs and gives an empty page.
  LogPage SkipAndTakeLogs(int64_t skip, int64_t take);

  // Every stored entry, as stored, in no defined order; empty when the read
  // fails.
  std::vector<types::LogEntry> All();

  // Sets the site record's connected-clients count (the store keeps its
  // other fields). A storage failure raises.
  void setUserConnection(const std::string& siteID, int64_t count);

  // The entry as handed out: its ID decoded from the store's sortable form
  // to a plain decimal number ("b12" becomes "12").
  static Result<types::LogEntry> convertLog(types::LogEntry stored);

  // Retention: removes the oldest entries by When beyond the newest `keep`,
  // for good, `batch` per write transaction (other writers get the store
  // between them). Returns how many went, or the failure that ended the run
  // (the batches before it stay removed).
  Result<int64_t> prune(int64_t keep, int64_t batch);

 private:
  std::shared_ptr<eventsource::Handler> es;
};

}  // namespace nw::systemlog

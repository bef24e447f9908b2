#pragma once
// What the service could not upload before it stopped, kept on disk until
// the next start sends it first; and the small state files that must
// outlive a restart (the day's core-dump uploads).
//
//   Spool spool(dataDir + "/qmx-spool", 32 << 20, log);
//   spool.Put("documents", payload);           // at the stop, on a failed send
//   spool.Drain("documents", [&](const json& p) { ...; return Spool::Outcome::Sent; });
//
// Every file is written whole (temp file, fsync, rename), mode 0600, in a
// folder of mode 0700: a crash leaves the old file or the new, never a
// part. The folder's files stay under a byte bound: a Put that would pass
// it is refused, so a gateway that stays away cannot fill the disk. A file
// that does not parse is renamed to "<name>.bad" and logged once; it never
// fails a start. The files hold what the uploads hold (documents, log
// lines), never a credential: the gateway headers are added at each send.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devicemetrics/metrics/logger.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/sync.hpp"

namespace nw::metrics {

// A small JSON state file: nullopt when there is none. One that does not
// parse is set aside ("<path>.bad") with one warning, and read as absent.
std::optional<nlohmann::json> ReadStateFile(const std::string& path, Logger* log);
// Replaces a state file whole, mode 0600.
Result<void> WriteStateFile(const std::string& path, const nlohmann::json& value);

class Spool {
 public:
  Spool(std::string dir, int64_t maxBytes, std::shared_ptr<Logger> log);

  // One file of `kind` (a fixed word of the caller, part of the file name):
  // "the spool is full: %d bytes of %d held, %d more refused".
  Result<void> Put(const std::string& kind, const nlohmann::json& payload) NW_EXCLUDES(mu_);

  enum class Outcome { Sent, Failed, Malformed };
  // Hands the files of `kind` to `send`, oldest first. A file sent is
  // removed; a malformed one is set aside; the first failure ends the drain
  // and leaves that file and the later ones for the next. One drain runs at
  // a time: a call while another runs returns at once.
  void Drain(const std::string& kind, const std::function<Outcome(const nlohmann::json&)>& send);

  // Bytes of the folder's files.
  int64_t Bytes() const;
  const std::string& Dir() const { return dir_; }

 private:
  const std::string dir_;
  const int64_t maxBytes_;
  const std::shared_ptr<Logger> log_;
  Mutex mu_;
  uint64_t next_ NW_GUARDED_BY(mu_) = 1;
  std::atomic<bool> draining_{false};
};

// The time the service's stop has to send what it still holds. The first
// Final() (the stop has begun) starts it; every later call shares its end,
// so the flushes of the rounds, the core-dump collection and the cloud log
// take no longer than the budget together.
class StopBudget {
 public:
  StopBudget(TimeSourcePtr time, Nanos budget) : time_(std::move(time)), budget_(budget) {}
  ~StopBudget();
  StopBudget(const StopBudget&) = delete;
  StopBudget& operator=(const StopBudget&) = delete;
  Context Final() NW_EXCLUDES(mu_);
  Nanos Budget() const { return budget_; }

 private:
  const TimeSourcePtr time_;
  const Nanos budget_;
  Mutex mu_;
  std::optional<Context> final_ NW_GUARDED_BY(mu_);
  std::optional<CancelFunc> cancel_ NW_GUARDED_BY(mu_);
};

}  // namespace nw::metrics

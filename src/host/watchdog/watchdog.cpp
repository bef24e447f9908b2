/*
 * Runs the self-checks that end in a service restart, plus a few start-up helpers. In the resource
 * routine, SystemResourceSource::Read takes a snapshot, Evaluate turns it into an optional reason,
 * and a reason leads to profiles and then the restart callback. The wake-up routine compares
 * successive clock values instead. Both routines block their caller, sleep before each check and
 * return after calling restart once.
 */
#include "host/watchdog/watchdog.hpp"

#include <fstream>

#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::watchdog {

// Rounds down, so a heap one byte over a 2048 MiB limit is reported as 2048 MiB against a
// threshold of 2048 MiB.
uint64_t toMiB(uint64_t bytes) { return bytes / kMiB; }

// The two branches meet at 4 GiB, where half is exactly 2 GiB. A 3 GiB machine gets 1.5 GiB, an 8
// GiB machine 2 GiB.
uint64_t calculateHeapLimit(uint64_t total) {
  constexpr uint64_t four_gib = 4ULL * 1024 * kMiB;
  return total > four_gib ? 2'147'483'648ULL : total / 2;
}

uint64_t calculateStackLimit(uint64_t total) {
  return total > 629'145'600ULL ? 314'572'800ULL : total / 2;
}

// A negative count is raised to 0 before the cast, which would otherwise wrap it to a huge
// unsigned value. Ten devices give 19,398,656 bytes here and 17,432,576 at the early-warning
// level.
uint64_t walFileWatchdogLimit(int64_t devices) {
  return 16'777'216ULL + static_cast<uint64_t>(std::max<int64_t>(devices, 0)) * 262'144ULL;
}

uint64_t oldWalFileWatchdogLimit(int64_t devices) {
  return 16'777'216ULL + static_cast<uint64_t>(std::max<int64_t>(devices, 0)) * 65'536ULL;
}

std::optional<std::string> Evaluate(const Readings& r, TimePoint now) {
  // Each check that fires overwrites the reason, so with several findings the last one in code
  // order is returned, while the log holds a line for each.
  std::optional<std::string> reason;
  constexpr uint64_t four_gib = 4ULL * 1024 * kMiB;
  if (r.TotalMemory && r.HeapInUse > calculateHeapLimit(*r.TotalMemory)) {
    nw::log::Warnf("Detected high heap memory usage (%dMiB) - Will now pprof and then restart the service", toMiB(r.HeapInUse));
    // Dividing by 2,097,152 halves the total and converts it to MiB in one step: 1 GiB gives 512.
    // It must stay in line with calculateHeapLimit, or the message shows a threshold other than
    // the one applied.
    uint64_t limit = *r.TotalMemory > four_gib ? 2048 : *r.TotalMemory / 2'097'152;
    reason = Sprintf("high heap memory usage detected, currently use (%dMiB), threshold is (%dMiB)", toMiB(r.HeapInUse), limit);
  }
  if (r.TotalMemory && r.StackInUse > calculateStackLimit(*r.TotalMemory)) {
    nw::log::Warnf("Detected high stack memory usage (%dMiB) - Will now pprof and then restart the service", toMiB(r.StackInUse));
    uint64_t limit = *r.TotalMemory > 629'145'600ULL ? 300 : *r.TotalMemory / 2'097'152;
    reason = Sprintf("high stack memory usage detected, currently use (%dMiB), threshold is (%dMiB)", toMiB(r.StackInUse), limit);
  }
  if (r.LongTransaction && *r.LongTransaction > kTransactionLimit) {
    nw::log::Warnf("Detected long running database transaction (%s) - Will now pprof and then restart the service",
                   *r.LongTransaction);
    reason = Sprintf("long database transaction detected, currently running time (%s), threshold is (%s), profile taken at (%s)",
                     *r.LongTransaction, Nanos(kTransactionLimit), FormatStdTime(now, true));
  }
  // The lower level is tested first and only logs; a reason needs the higher one too. With ten
  // devices, 18,000,000 bytes gives a warning but no restart. With no devices both levels are 16
  // MiB, so the warning-only branch can't be reached. Sizes are printed in units of 1,000,000
  // bytes, not MiB.
  if (r.WalFileSize > oldWalFileWatchdogLimit(r.Devices)) {
    double mb = static_cast<double>(r.WalFileSize) / 1e6;
    if (r.WalFileSize > walFileWatchdogLimit(r.Devices)) {
      double limit = static_cast<double>(walFileWatchdogLimit(r.Devices)) / 1e6;
      nw::log::Warnf("Detected large WAL file size (%.2fMB), threshold is (%.2fMB) with %d devices - Will now pprof and then restart the service",
                     mb, limit, r.Devices);
      reason = Sprintf("large WAL file size detected, currently use (%.2fMB), threshold is (%.2fMB) with %d devices", mb, limit,
                       r.Devices);
    } else {
      nw::log::Warnf("Detected possibly large WAL file size (%.2fMB), old threshold is (%.2fMB) with %d devices", mb,
                     static_cast<double>(oldWalFileWatchdogLimit(r.Devices)) / 1e6, r.Devices);
    }
  }
  return reason;
}

void RestartOnExcessiveResourceUsageRoutine(const Context& ctx, ResourceSource& source, Profiler* profiler,
                                            const std::function<void()>& restart, ResourceWatchdogOptions o) {
  nw::log::Debugf("Started high resource usage detection routine");
  bool memoryUnreadableLogged = false;
  for (;;) {
    if (!o.Time->Sleep(ctx, o.Period)) return;
    auto readings = source.Read();
    // Logs once per outage, not every period; a successful reading resets the flag so that a later
    // outage is logged again.
    if (!readings.TotalMemory && !memoryUnreadableLogged) {
      memoryUnreadableLogged = true;
      nw::log::Warnf("could not read the total memory: the heap and stack checks are skipped until it can be read");
    } else if (readings.TotalMemory) {
      memoryUnreadableLogged = false;
    }
    auto reason = Evaluate(readings, o.Time->Now());
    if (!reason) continue;
    if (profiler) {
      // A failed publish is only logged, so the restart below still happens.
      if (auto r = profiler->GenerateAndPublishProfiles(*reason); !r) nw::log::Warnf("%s", r.error().Message());
    } else {
      nw::log::Warnf("diagnostic profiles are not sent: no profile publisher was given");
    }
    restart();
    return;
  }
}

void RestartOnWakeupFromSleepRoutine(const Context& ctx, const std::function<Nanos()>& clock,
                                     const std::function<void()>& restart, WakeWatchdogOptions o) {
  nw::log::Debugf("Started wake up detection routine");
  Nanos last = clock();
  for (;;) {
    if (!o.Time->Sleep(ctx, o.Poll)) return;
    Nanos now = clock();
    // Since last moves forward with every poll, the difference is one poll's sleep plus any
    // suspension. With 1 s polls, a 30 s suspension passes and a two-minute one restarts. The
    // clock is separate from the time source that paces the loop.
    if (now - last > std::chrono::seconds(60)) {
      nw::log::Debugf("Detected wake up from sleep. %v has passed since last poll - Restarting", now - last);
      restart();
      return;
    }
    last = now;
  }
}

Result<void> PortsFree(const std::vector<int>& ports, const std::function<bool(int)>& isFree) {
  for (int p : ports)
    if (!isFree(p)) return Err("port %d is not free", p);
  return {};
}

Result<std::string> GetDSDCloudBaseURL(const std::string& env, const cloudenv::Table& table) {
  return cloudenv::GetDSDCloudBaseURL(env, table);
}

// Scans for the first APPNAME assignment whose value is in matching quotes. Escaped quotes are
// unescaped first, so APPNAME="x" and APPNAME=\"x\" both give x, while an unquoted APPNAME=x is
// passed over and the scan goes on. A line above 65,536 bytes ends the scan with the fallback
// name.
std::string AppName(bool onDevice, const std::string& packageConfPath) {
  if (!onDevice) return "";
  std::ifstream in(packageConfPath);
  if (!in) return "unknown APPNAME";
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > 65536) return "unknown APPNAME";
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string l(TrimSpace(line));
    l = ReplaceAll(ReplaceAll(l, "\\'", "'"), "\\\"", "\"");
    size_t eq = l.find('=');
    if (eq == std::string::npos || eq < 2 || !std::isalpha(static_cast<unsigned char>(l[0]))) continue;
    bool ok = true;
    for (size_t i = 1; i < eq; ++i)
      if (!std::isalnum(static_cast<unsigned char>(l[i])) && l[i] != '_') ok = false;
    if (!ok || l.substr(0, eq) != "APPNAME") continue;
    std::string v = l.substr(eq + 1);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) return v.substr(1, v.size() - 2);
  }
  return "unknown APPNAME";
}

}  // namespace nw::watchdog

#include "host/platform/sysinfo.hpp"
#include "storage/database/db.hpp"

namespace nw::watchdog {

Readings SystemResourceSource::Read() {
  Readings r;
  r.HeapInUse = platform::HeapInUse();
  r.StackInUse = platform::StackInUse().value_or(0);
  // A total of 0 counts as unreadable, because it would make both memory limits 0.
  if (auto total = platform::TotalMemory(); total && *total > 0) r.TotalMemory = *total;
  std::string wal = dataDir_ + "/nodeward.sqlite3-wal";
  // On failure the size stays 0, which is below either WAL level, so that check doesn't fire.
  if (auto size = platform::FileSize(wal))
    r.WalFileSize = *size;
  else
    nw::log::Warnf("could not get size of WAL file %s: %v", wal, size.error());
  r.Devices = siteDevices_ ? siteDevices_() : 0;
  if (db_) {
    auto [age, over] = db_->TxRunningLong();
    if (over) r.LongTransaction = age;
  }
  return r;
}

}  // namespace nw::watchdog

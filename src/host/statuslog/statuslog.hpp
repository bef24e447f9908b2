#pragma once
// The nodeward's state in the log: a banner once the site is known, and a
// status report at start and every 600 s that ends with one METRIC entry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/cloudenv/table.hpp"
#include "host/config/config.hpp"
#include "host/platform/sysinfo.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"
#include "util/timeutil.hpp"

namespace nw::statuslog {

// The consolidated endpoint and the TLS test object of the built-in cloud
// endpoint table; the start-up passes those of the run's table.
inline std::string DefaultConsolidatedEndpoint() {
  return cloudenv::Table::Defaults().MustFixed(cloudenv::fixed::ConnectivityProbe);
}
inline std::string DefaultTLSTestObject() {
  return cloudenv::Table::Defaults().MustFixed(cloudenv::fixed::TLSTestObject);
}

// The site facts the reports print (from the site record).
struct SiteFacts {
  std::string ID, Name, Comment, OrgID, OrgName;
  std::string GQLVersion, Hostname, MachineID;
  std::string OS, Architecture, OSVersion, ARMLEVEL;
  std::optional<TimePoint> ProvisionTime, StartTime, PreviousLastAliveTime;
  int64_t StartCount = 0;
};

// One GET through the cloud client: the status code, or the failure.
using HTTPGet = std::function<Result<int>(const std::string& url)>;

struct DeviceCounts {
  int64_t Discovered = 0;        // reachable, not part of the site
  int64_t PartOfSite = 0;        // S
  int64_t Reachable = 0;         // of S, online
  int64_t ValidCredentials = 0;  // of S, online with valid credentials
};

struct PolicySummary {
  std::string Name;
  int64_t DeviceConnections = 0;
};

// What the status report reads from the system itself. Each reading may
// fail; the report then says N/A or leaves the value out.
class SystemReaders {
 public:
  virtual ~SystemReaders() = default;
  virtual Result<platform::MemoryFigures> Memory() = 0;
  virtual Result<platform::DiskStats> Disk(const std::string& path) = 0;
  virtual Result<uint64_t> FileSize(const std::string& path) = 0;
  // The processor load of the whole computer since the previous reading;
  // the first reading compares with the moment the readers were made.
  // Absent when unreadable.
  virtual std::optional<double> AvgCPU() = 0;
  // Seconds since 1970.
  virtual Result<int64_t> BootTime() = 0;
};

// The system's readers, from /proc and /sys. Made at program start, so that
// the first processor-load figure covers the program's run, not the time
// since boot.
// `cpuTimes` reads the processors' busy and total times (the platform's by
// default); the first reading is taken here.
std::shared_ptr<SystemReaders> NewSystemReaders(std::function<Result<platform::CPUTimes>()> cpuTimes = {});

// What the status report reads from the other components.
struct Sources {
  std::function<std::optional<DeviceCounts>()> devices;
  std::function<std::vector<PolicySummary>()> policies;
  std::function<std::optional<int64_t>()> dbAllocatedBytes;  // page size times page count
  std::function<std::optional<int64_t>()> journalSizeLimit;
  std::function<std::optional<int64_t>()> walAutocheckpoint;
  std::function<std::string()> eventCounts;  // "%d:%d:%d" over 1, 5 and 15 minutes
  HTTPGet get;
  std::string dataDir = ".";
  std::string programDir;  // the disk that holds it is reported
  // Null: readers made when the report starts.
  std::shared_ptr<SystemReaders> system;
  // From the cloud endpoint table of the run.
  std::string consolidatedEndpoint = DefaultConsolidatedEndpoint();
};

void LogNwInfo(const config::Handler& cfg, const std::string& track, const SiteFacts& site,
               const std::vector<std::string>& adapters, const std::string& programDir);

// One round of the status report; `running` is the time since the routine
// started.
void LogPeriodicInfo(const Sources& s, const std::string& trackName, const SiteFacts& site, Nanos running,
                     int64_t bootTime);

struct StatusReportOptions {
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds Period = std::chrono::seconds(600);
};

// Rounds at start and then every period (from the end of the previous
// round) until ctx ends: the body of the status report's loop.
void LogPeriodicInfoRoutine(const Context& ctx, Sources s, std::string trackName, SiteFacts site,
                            StatusReportOptions o = {});

// The status report as a component: Start runs the routine on a thread of
// its own until the context ends or Stop.
class StatusReport {
 public:
  StatusReport(Sources s, std::string trackName, SiteFacts site, StatusReportOptions o = {});
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max()) { return group_.Stop(bound); }

 private:
  Sources sources_;
  std::string trackName_;
  SiteFacts site_;
  StatusReportOptions options_;
  Group group_;
};

// The TLS check of `url`, once, on a thread of `group`.
Result<void> LogAWSPKIInfo(Group& group, const Context& ctx, HTTPGet get, std::string url = DefaultTLSTestObject());

// A GET of `url`: 0 when the request fails, 2 on status 200, 1 otherwise.
int consolidatedEndpointReachable(const HTTPGet& get, const std::string& url = DefaultConsolidatedEndpoint());

}  // namespace nw::statuslog

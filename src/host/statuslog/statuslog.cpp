#include "host/statuslog/statuslog.hpp"

#include <unistd.h>

#include <map>
#include <mutex>

#include "host/mode/mode.hpp"
#include "host/platform/sysinfo.hpp"
#include "log/log.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::statuslog {

namespace {

std::string TimeText(const std::optional<TimePoint>& t) { return t ? FormatStdTime(*t) : "N/A"; }

class ProcReaders final : public SystemReaders {
 public:
  explicit ProcReaders(std::function<Result<platform::CPUTimes>()> cpuTimes) : cpuTimes_(std::move(cpuTimes)) {
    if (!cpuTimes_) cpuTimes_ = platform::ReadCPUTimes;
    if (auto t = cpuTimes_()) prev_ = *t;
  }
  Result<platform::MemoryFigures> Memory() override { return platform::ReadMemoryFigures(); }
  Result<platform::DiskStats> Disk(const std::string& path) override { return platform::DiskUsage(path); }
  Result<uint64_t> FileSize(const std::string& path) override { return platform::FileSize(path); }
  Result<int64_t> BootTime() override { return platform::BootTime(); }
  std::optional<double> AvgCPU() override {
    auto now = cpuTimes_();
    std::lock_guard l(mu_);
    if (!now) return std::nullopt;
    auto before = prev_;
    prev_ = *now;
    // Without a base to compare with, a figure would be the load since
    // boot: none is given until the next reading.
    if (!before) return std::nullopt;
    return platform::CPULoadPercent(*before, *now);
  }

 private:
  std::function<Result<platform::CPUTimes>()> cpuTimes_;
  std::mutex mu_;
  std::optional<platform::CPUTimes> prev_;
};

}  // namespace

std::shared_ptr<SystemReaders> NewSystemReaders(std::function<Result<platform::CPUTimes>()> cpuTimes) {
  return std::make_shared<ProcReaders>(std::move(cpuTimes));
}

int consolidatedEndpointReachable(const HTTPGet& get, const std::string& url) {
  if (!get) return 0;
  auto r = get(url);
  if (!r) {
    nw::log::Warnf("Could not reach consolidated endpoint: %s", RedactURL(url));
    return 0;
  }
  return *r == 200 ? 2 : 1;
}

void LogNwInfo(const config::Handler& cfg, const std::string& track, const SiteFacts& site,
               const std::vector<std::string>& adapters, const std::string& programDir) {
  nw::log::Infof("Starting ...");
  if (auto exe = ExecutablePath())
    nw::log::Infof("ExecutablePath: %s", *exe);
  else
    nw::log::Warnf("ExecutablePath: Could not retrieve");
  if (auto d = platform::DiskUsage(programDir.empty() ? "." : programDir)) {
    nw::log::Infof("Total disk: %d", d->Total);
    nw::log::Infof("Free disk: %d", d->Free);
    nw::log::Infof("Used disk: %.2f%%", d->UsedPercent);
  } else {
    nw::log::Warnf("could not retrieve disk information: %s", d.error());
    nw::log::Infof("Total disk: Could not retrieve");
    nw::log::Infof("Free disk: Could not retrieve");
    nw::log::Infof("Used disk: Could not retrieve");
  }
  nw::log::Infof("Update track: %q", track);
  nw::log::Infof("ID: %s", site.ID);
  nw::log::Infof("Name: %s", site.Name);
  nw::log::Infof("Comment: %s", site.Comment);
  nw::log::Infof("OrgID: %s", site.OrgID);
  nw::log::Infof("Org name: %s", site.OrgName);
  nw::log::Infof("Version: %s", mode::kVersion);
  nw::log::Infof("GQL Version: %s", site.GQLVersion);
  nw::log::Infof("Hostname: %s", site.Hostname);
  nw::log::Infof("MachineId: %s", site.MachineID);
  nw::log::Infof("OS: %s_%s v%s (ARMLEVEL=%q)", site.OS, site.Architecture, site.OSVersion, site.ARMLEVEL);
  nw::log::Infof("NumCPU: %d", platform::NumCPU());
  nw::log::Infof("TotalMemory: %d", platform::TotalMemory().value_or(0));
  nw::log::Infof("Adapter: %v", Join(adapters, "Adapter: "));
  nw::log::Infof("ProvisionTime: %s", TimeText(site.ProvisionTime));
  nw::log::Infof("StartTime: %s", TimeText(site.StartTime));
  nw::log::Infof("StartCount: %d", site.StartCount);
  nw::log::Infof("PreviousLastAliveTime: %s", TimeText(site.PreviousLastAliveTime));
  nw::log::Infof("FileConfig: %+v", cfg.GetFileConfig());  // the proxy password is masked by its text form
  if (auto wd = Getwd()) nw::log::Infof("Current working directory : %s", *wd);
}

void LogPeriodicInfo(const Sources& s, const std::string& trackName, const SiteFacts& site, Nanos running,
                     int64_t bootTime) {
  constexpr uint64_t MB = 1'048'576;
  auto system = s.system ? s.system : NewSystemReaders();
  auto mem = system->Memory().value_or(platform::MemoryFigures{});
  int64_t allocated = s.dbAllocatedBytes ? s.dbAllocatedBytes().value_or(0) : 0;
  uint64_t db = system->FileSize(s.dataDir + "/nodeward.sqlite3").value_or(0);
  uint64_t wal = system->FileSize(s.dataDir + "/nodeward.sqlite3-wal").value_or(0);
  std::string events = s.eventCounts ? s.eventCounts() : "0:0:0";
  int cep = consolidatedEndpointReachable(s.get, s.consolidatedEndpoint);
  TimePoint boot = TimePoint(std::chrono::seconds(bootTime));
  nw::log::Debugf(
      "MemoryUsed: Sys:%dMB HeapSys:%dMB HeapAlloc:%dMB HeapIdle:%dMB HeapReleased:%dMB OtherSys:%dMB StackSys:%dMB "
      "StackInuse:%dMB Routines:%d NumGC:%d GCCPUFraction:%.2f%% DB_allocated:%dMB DB:%dMB DB-WAL:%dMB Events:%s "
      "CEP:%d HostBoot:'%s' NWTime:%s",
      mem.SysBytes / MB, mem.HeapSysBytes / MB, mem.HeapAllocBytes / MB, mem.HeapIdleBytes / MB,
      mem.HeapReleasedBytes / MB, mem.OtherSysBytes / MB, mem.StackSysBytes / MB, mem.StackInuseBytes / MB, mem.Threads,
      0, 0.0, static_cast<uint64_t>(allocated) / MB, db / MB, wal / MB, events, cep, FormatStdTime(boot), running);

  std::map<std::string, std::string> metric;
  if (auto d = system->Disk(s.programDir.empty() ? "." : s.programDir))
    nw::log::Debugf("TotalDisk:%d FreeDisk:%d UsedDisk:%.2f%%", d->Total, d->Free, d->UsedPercent);
  else
    nw::log::Debugf("TotalDisk:N/A FreeDisk:N/A UsedDisk:N/A");
  if (auto cpu = system->AvgCPU()) {
    nw::log::Debugf("Avg CPU:%.2f%%", *cpu);
    metric["CPU"] = Sprintf("%.2f", *cpu);
  } else {
    nw::log::Debugf("Avg CPU:N/A");
  }
  DeviceCounts dc = s.devices ? s.devices().value_or(DeviceCounts{}) : DeviceCounts{};
  nw::log::Debugf("%d total devices, %d of them added to the NW, %d of added devices currently reachable, have access to %d devices",
                  dc.Discovered + dc.PartOfSite, dc.PartOfSite, dc.Reachable, dc.ValidCredentials);
  if (s.policies) {
    auto policies = s.policies();
    if (!policies.empty()) {
      std::string text = "Policies and device connections: ";
      for (const auto& p : policies)
        if (!p.Name.empty() && p.DeviceConnections > 0) text += Sprintf("%s, %d devices connected. ", p.Name, p.DeviceConnections);
      nw::log::Debugf("%s", text);
    }
  }
  if (trackName == "nightly") {
    if (s.journalSizeLimit)
      if (auto v = s.journalSizeLimit()) nw::log::Debugf("Sqlite journal_size_limit = %d", *v);
    if (s.walAutocheckpoint)
      if (auto v = s.walAutocheckpoint()) nw::log::Debugf("Sqlite wal_autocheckpoint = %d", *v);
  }
  metric["RAM_MB"] = std::to_string(mem.HeapAllocBytes / MB);
  metric["DiscoveredDevices"] = std::to_string(dc.Discovered);
  metric["DevicesPartOfSite"] = std::to_string(dc.PartOfSite);
  metric["ReachableDevices"] = std::to_string(dc.Reachable);
  metric["DevicesWithValidCredentials"] = std::to_string(dc.ValidCredentials);
  metric["DatabaseSize_MB"] = std::to_string(db / MB);
  metric["OS_Name"] = site.OS;
  metric["OS_Version"] = site.OSVersion;
  metric["Architecture"] = site.Architecture;
  nw::log::Metric(metric);
}

void LogPeriodicInfoRoutine(const Context& ctx, Sources s, std::string trackName, SiteFacts site,
                            StatusReportOptions o) {
  if (!s.system) s.system = NewSystemReaders();
  auto start = o.Time->Steady();
  int64_t boot = 0;
  if (auto b = s.system->BootTime())
    boot = *b;
  else
    nw::log::Warnf("Could not extract boot time from host OS: %s", b.error());
  RunEvery(ctx, *o.Time, o.Period, [&] { LogPeriodicInfo(s, trackName, site, o.Time->Since(start), boot); });
}

StatusReport::StatusReport(Sources s, std::string trackName, SiteFacts site, StatusReportOptions o)
    : sources_(std::move(s)), trackName_(std::move(trackName)), site_(std::move(site)), options_(std::move(o)) {
  // The readers are made now, so the first load figure covers the time
  // from here on.
  if (!sources_.system) sources_.system = NewSystemReaders();
}

Result<void> StatusReport::Start(const Context& ctx) {
  return group_.Go(ctx, "status-report", [this](const Context& c) {
    LogPeriodicInfoRoutine(c, sources_, trackName_, site_, options_);
  });
}

Result<void> LogAWSPKIInfo(Group& group, const Context& ctx, HTTPGet get, std::string url) {
  return group.Go(ctx, "tls-check", [get = std::move(get), url = std::move(url)](const Context&) {
    if (!get) {
      nw::log::Warnf("Could not build request for AWS TLS check: %s", "no cloud HTTP client in this build");
      return;
    }
    auto r = get(url);
    if (!r)
      nw::log::Warnf("AWS TLS check failed: %s", r.error());
    else if (*r == 200)
      nw::log::Debugf("AWS TLS check was successful");
    else
      nw::log::Warnf("AWS TLS check failed with error code %d", *r);
  });
}

}  // namespace nw::statuslog

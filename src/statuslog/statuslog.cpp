#include "statuslog/statuslog.hpp"

#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "log/log.hpp"
#include "mode/mode.hpp"
#include "platform/sysinfo.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::statuslog {

namespace {

std::string TimeText(const std::optional<TimePoint>& t) { return t ? FormatStdTime(*t) : "N/A"; }

// CPU load since the previous reading (the first one: since program start).
std::optional<double> AvgCPU() {
  static std::mutex mu;
  static std::optional<platform::CPUTimes> prev;
  std::lock_guard l(mu);
  auto now = platform::ReadCPUTimes();
  if (!now) return std::nullopt;
  platform::CPUTimes before = prev ? *prev : platform::CPUTimes{};
  prev = *now;
  return platform::CPULoadPercent(before, *now);
}

}  // namespace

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

void LogPeriodicInfo(const Sources& s, const std::string& trackName, const SiteFacts& site, TimePoint routineStart,
                     int64_t bootTime) {
  constexpr uint64_t MB = 1'048'576;
  auto mem = platform::ReadMemoryFigures().value_or(platform::MemoryFigures{});
  int64_t allocated = s.dbAllocatedBytes ? s.dbAllocatedBytes().value_or(0) : 0;
  uint64_t db = platform::FileSize(s.dataDir + "/nodeward.sqlite3").value_or(0);
  uint64_t wal = platform::FileSize(s.dataDir + "/nodeward.sqlite3-wal").value_or(0);
  std::string events = s.eventCounts ? s.eventCounts() : "0:0:0";
  int cep = consolidatedEndpointReachable(s.get, s.consolidatedEndpoint);
  TimePoint boot = TimePoint(std::chrono::seconds(bootTime));
  nw::log::Debugf(
      "MemoryUsed: Sys:%dMB HeapSys:%dMB HeapAlloc:%dMB HeapIdle:%dMB HeapReleased:%dMB OtherSys:%dMB StackSys:%dMB "
      "StackInuse:%dMB Routines:%d NumGC:%d GCCPUFraction:%.2f%% DB_allocated:%dMB DB:%dMB DB-WAL:%dMB Events:%s "
      "CEP:%d HostBoot:'%s' NWTime:%s",
      mem.SysBytes / MB, mem.HeapSysBytes / MB, mem.HeapAllocBytes / MB, mem.HeapIdleBytes / MB,
      mem.HeapReleasedBytes / MB, mem.OtherSysBytes / MB, mem.StackSysBytes / MB, mem.StackInuseBytes / MB, mem.Threads,
      0, 0.0, static_cast<uint64_t>(allocated) / MB, db / MB, wal / MB, events, cep, FormatStdTime(boot),
      std::chrono::duration_cast<Nanos>(Clock::now() - routineStart));

  std::map<std::string, std::string> metric;
  if (auto d = platform::DiskUsage(s.programDir.empty() ? "." : s.programDir))
    nw::log::Debugf("TotalDisk:%d FreeDisk:%d UsedDisk:%.2f%%", d->Total, d->Free, d->UsedPercent);
  else
    nw::log::Debugf("TotalDisk:N/A FreeDisk:N/A UsedDisk:N/A");
  if (auto cpu = AvgCPU()) {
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
                            std::chrono::nanoseconds period) {
  TimePoint start = Clock::now();
  int64_t boot = 0;
  if (auto b = platform::BootTime())
    boot = *b;
  else
    nw::log::Warnf("Could not extract boot time from host OS: %s", b.error());
  do {
    LogPeriodicInfo(s, trackName, site, start, boot);
  } while (Sleep(ctx, period));
}

void LogAWSPKIInfo(HTTPGet get, std::string url) {
  std::thread([get = std::move(get), url = std::move(url)] {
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
  }).detach();
}

}  // namespace nw::statuslog

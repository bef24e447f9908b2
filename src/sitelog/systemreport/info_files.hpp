#pragma once
// The files that describe the machine in a system report: the process
// list, the hardware and network summary, the configuration sheet and the
// output of the host's diagnostic tools. None of them fails its caller: a
// source that cannot be read is logged and its fields stay empty, a file
// that cannot be written is logged and left out.

#include <cstdint>
#include <string>
#include <vector>

#include "host/platform/netif.hpp"
#include "host/platform/process.hpp"
#include "sitelog/systemreport/facts.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::systemreport {

struct SystemProcess {
  int32_t PID = 0;
  std::string ProcessName, ProcessPath, Memory, CPUPercent, Uptime;
};

struct HardwareInformation {
  std::string OS, Platform;
  uint64_t TotalMem = 0, FreeMem = 0;
  double PercentMemUsed = 0;
  uint64_t TotDiskSpace = 0, UsedDiskSpace = 0, FreeDiskSpace = 0;
  double PercentUsedDisk = 0;
  std::string CPUVendor, CPUFamily, CPUModel;
  double CPUSpeed = 0;
  std::vector<double> CPUUtilization;
  std::string Hostname;
  Nanos Uptime{0};
  uint64_t NumProcs = 0;
  std::string HostID;
  std::vector<platform::NetInterface> NetworkInterfaces;
};

// Logs WARN "%s: %v" (text, error) when `err` holds one; true then.
bool warnOnError(const Result<void>& err, std::string_view text);

// Every process, sorted by name in descending byte order. `now` is the
// time the uptimes count to.
std::vector<SystemProcess> GatherProcessInfo(Facts& facts, TimePoint now);
// The CSV (mode 0644); processes without a name are left out.
void CreateProcessInformationFile(const std::vector<SystemProcess>& processes, const std::string& path);
std::string ProcessInformationText(const std::vector<SystemProcess>& processes);

// Each source once; the processor sample takes `cpuSample` (2 s).
HardwareInformation GatherHardwareInfo(const Context& ctx, Facts& facts, Nanos cpuSample = std::chrono::seconds(2));
// The text file (mode 0644); `now` is the "Generated" time.
void CreateHardwareInformationFile(const HardwareInformation& hw, const std::string& path, TimePoint now);
std::string HardwareInformationText(const HardwareInformation& hw, TimePoint now);
// "up|broadcast|loopback|pointtopoint|multicast|running" of the set flags,
// or "0".
std::string InterfaceFlagsText(unsigned flags);

// "ServerConfigurationSheet.xml" in `dir` (mode 0600). `installPath` is the
// folder of the running program, or the failure to find it.
void CreateServerConfigurationSheetFile(const HardwareInformation& hw, const std::string& dir, const std::string& version,
                                        const Result<std::string>& installPath);
std::string ServerConfigurationSheetText(const HardwareInformation& hw, const std::string& version,
                                         const Result<std::string>& installPath);

// The diagnostic tools of the host, each run by absolute path with a time
// limit; an output is written (mode 0600) only when its tool succeeded.
struct ToolRun {
  platform::CommandRunner& runner;
  Nanos limit;
};
// "ip.txt": addresses with details, then routes.
void CreateIPFile(const ToolRun& run, const std::string& dir);
// "ss.txt": TCP and UDP sockets.
void CreateSocketsFile(const ToolRun& run, const std::string& dir);
// "timesync.txt": the time synchronisation state.
void CreateTimeInformationFile(const ToolRun& run, const std::string& dir);
// The folder "EventLogs" with "system-journal.txt" and
// "service-journal.txt" (`service` is the unit's name).
void GetSystemAndServiceJournalFiles(const ToolRun& run, const std::string& dir, const std::string& service);

inline constexpr const char* kProcessInformationFile = "process_information.csv";
inline constexpr const char* kHardwareInformationFile = "hardware_information.txt";
inline constexpr const char* kServerConfigurationSheetFile = "ServerConfigurationSheet.xml";
inline constexpr const char* kIPFile = "ip.txt";
inline constexpr const char* kSocketsFile = "ss.txt";
inline constexpr const char* kTimeInformationFile = "timesync.txt";
inline constexpr const char* kEventLogsFolder = "EventLogs";
inline constexpr const char* kSystemJournalFile = "EventLogs/system-journal.txt";
inline constexpr const char* kServiceJournalFile = "EventLogs/service-journal.txt";

}  // namespace nw::systemreport

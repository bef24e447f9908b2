#pragma once
// Facts about the host and its processes for diagnostics, read from /proc,
// /etc and libc. Each reader can fail on its own; a caller reports the
// failure and goes on with what the others gave.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/sysinfo.hpp"
#include "util/error.hpp"

namespace nw::platform {

// One process; a field that cannot be read is absent.
struct ProcessFacts {
  int32_t PID = 0;
  std::optional<std::string> Name;        // the kernel's command name
  std::optional<std::string> Executable;  // full path of its program file
  std::optional<uint64_t> ResidentBytes;
  std::optional<double> CPUPercent;        // average use since it started
  std::optional<int64_t> CreateTimeMs;     // Unix time in milliseconds
};

// Every process listed under `proc` (normally "/proc"); one that ends while
// it is read keeps only what was read.
Result<std::vector<ProcessFacts>> ListProcesses(const std::string& proc = "/proc");

struct MemoryStats {
  uint64_t Total = 0, Free = 0, Available = 0;
  double UsedPercent = 0;  // (Total - Available) / Total
};
Result<MemoryStats> ReadMemoryStats(const std::string& meminfo = "/proc/meminfo");

struct CPUInfo {
  std::string VendorID, Family, ModelName;
  double Mhz = 0;
};
// One entry per processor of /proc/cpuinfo, in its order.
Result<std::vector<CPUInfo>> ReadCPUInfo(const std::string& cpuinfo = "/proc/cpuinfo");

struct HostFacts {
  std::string Hostname;
  std::string HostID;    // /etc/machine-id in UUID form
  std::string Platform;  // PRETTY_NAME of /etc/os-release
  uint64_t UptimeSeconds = 0;
  uint64_t Procs = 0;    // processes running
};
Result<HostFacts> ReadHostFacts();

// "0123456789abcdef0123456789abcdef" as "01234567-89ab-cdef-0123-456789abcdef";
// an error for anything but 32 hexadecimal digits (blanks around ignored).
Result<std::string> MachineIDAsUUID(std::string_view text);
// The value of `key` in os-release text (quotes removed), or "".
std::string OSReleaseValue(std::string_view text, std::string_view key);

}  // namespace nw::platform

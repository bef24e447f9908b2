#pragma once
// Facts about this machine and process, read from /proc, /sys and libc.
// Every reader can fail; callers report N/A or 0 and go on.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace nw::platform {

struct MemoryFigures {
  uint64_t SysBytes = 0;        // obtained from the system (resident set)
  uint64_t HeapSysBytes = 0;    // heap arena obtained from the system
  uint64_t HeapAllocBytes = 0;  // live heap allocations
  uint64_t HeapIdleBytes = 0;   // heap held but not in use
  uint64_t HeapReleasedBytes = 0;
  uint64_t OtherSysBytes = 0;
  uint64_t StackSysBytes = 0;    // reserved for thread stacks
  uint64_t StackInuseBytes = 0;  // thread stacks in use
  int Threads = 1;
};

Result<MemoryFigures> ReadMemoryFigures();
// Live heap allocations (malloc in use), bytes.
uint64_t HeapInUse();
// Memory of the thread stacks in use: the resident part of every stack
// mapping of the process, bytes.
Result<uint64_t> StackInUse();
// Physical memory, bytes.
Result<uint64_t> TotalMemory();
int NumCPU();
// Seconds since 1970 at which the machine booted.
Result<int64_t> BootTime();

// Busy and total jiffies of all processors, for load between two readings.
struct CPUTimes {
  uint64_t busy = 0, total = 0;
};
Result<CPUTimes> ReadCPUTimes();
// The times of each logical processor ("cpuN" lines of /proc/stat), in
// processor order.
Result<std::vector<CPUTimes>> ReadPerCPUTimes(const std::string& stat = "/proc/stat");
// Load in percent between two readings.
double CPULoadPercent(const CPUTimes& before, const CPUTimes& after);

struct DiskStats {
  uint64_t Total = 0, Free = 0;  // Free: what an unprivileged user may still use
  uint64_t Used = 0;
  double UsedPercent = 0;
};
Result<DiskStats> DiskUsage(const std::string& path);

struct OSFacts {
  std::string OS;            // "linux"
  std::string Architecture;  // "amd64", "arm64", ...
  std::string OSVersion;     // kernel release
  std::string ARMLEVEL;      // "" except on 32-bit ARM
};
OSFacts ReadOSFacts();

// A clock that keeps counting while the machine sleeps.
std::chrono::nanoseconds BootClock();

// Size of a file, or an error.
Result<uint64_t> FileSize(const std::string& path);

}  // namespace nw::platform

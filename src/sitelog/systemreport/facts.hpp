#pragma once
// Where the system report's host facts come from: the platform's readers,
// behind one interface so that a test can make any of them fail.

#include <memory>
#include <string>
#include <vector>

#include "host/platform/hostfacts.hpp"
#include "host/platform/netif.hpp"
#include "host/platform/sysinfo.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::systemreport {

class Facts {
 public:
  virtual ~Facts() = default;
  virtual Result<std::vector<platform::ProcessFacts>> Processes() = 0;
  virtual Result<platform::MemoryStats> Memory() = 0;
  virtual Result<platform::DiskStats> Disk(const std::string& path) = 0;
  virtual Result<std::vector<platform::CPUInfo>> CPUs() = 0;
  // The use of each logical processor, in percent, over `interval` (the
  // call takes that long, or ends early with ctx).
  virtual Result<std::vector<double>> CPUPercent(const Context& ctx, Nanos interval) = 0;
  virtual Result<platform::HostFacts> Host() = 0;
  virtual Result<std::vector<platform::NetInterface>> Interfaces() = 0;
};

// The running machine's facts; the processor sample waits on `time`.
std::shared_ptr<Facts> SystemFacts(TimeSourcePtr time);

}  // namespace nw::systemreport

/*
 * Answers the report's questions about the running machine by passing them straight to the
 * platform's readers. The processor load is the exception: it reads the counters of each
 * processor, waits on the given time source, reads them again and works out the load between the
 * two readings.
 */
#include "sitelog/systemreport/facts.hpp"

#include "util/format.hpp"

namespace nw::systemreport {

namespace {

class System : public Facts {
 public:
  explicit System(TimeSourcePtr time) : time_(std::move(time)) {}

  Result<std::vector<platform::ProcessFacts>> Processes() override { return platform::ListProcesses(); }
  Result<platform::MemoryStats> Memory() override { return platform::ReadMemoryStats(); }
  Result<platform::DiskStats> Disk(const std::string& path) override { return platform::DiskUsage(path); }
  Result<std::vector<platform::CPUInfo>> CPUs() override { return platform::ReadCPUInfo(); }
  Result<std::vector<double>> CPUPercent(const Context& ctx, Nanos interval) override {
    auto before = platform::ReadPerCPUTimes();
    if (!before) return Unexpected(before.error());
    // A wait that ends early gives an error and no figures, since the sample would not cover the
    // interval.
    if (!time_->Sleep(ctx, interval)) return Err("processor sample cut short");
    auto after = platform::ReadPerCPUTimes();
    if (!after) return Unexpected(after.error());
    std::vector<double> out;
    // Bounded by the shorter reading, in case the number of processors changed during the wait: 8
    // before and 6 after give 6 figures.
    for (size_t i = 0; i < before->size() && i < after->size(); ++i)
      out.push_back(platform::CPULoadPercent((*before)[i], (*after)[i]));
    return out;
  }
  Result<platform::HostFacts> Host() override { return platform::ReadHostFacts(); }
  Result<std::vector<platform::NetInterface>> Interfaces() override { return platform::ListInterfaces(); }

 private:
  TimeSourcePtr time_;
};

}  // namespace

std::shared_ptr<Facts> SystemFacts(TimeSourcePtr time) { return std::make_shared<System>(std::move(time)); }

}  // namespace nw::systemreport

#pragma once
// The nodeward watches itself: a wake-up watchdog restarts the service after
// the machine has slept, a resource watchdog restarts it (after sending
// diagnostic profiles) when memory, a database transaction or the
// write-ahead log grows too large.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/cloudenv/table.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/timeutil.hpp"

namespace nw::watchdog {

inline constexpr uint64_t kMiB = 1'048'576;

uint64_t toMiB(uint64_t bytes);
// Half of the physical memory, at most 2 GiB.
uint64_t calculateHeapLimit(uint64_t total);
// Half of the physical memory, at most 300 MiB.
uint64_t calculateStackLimit(uint64_t total);
// 16 MiB plus 256 KiB per site device; the early-warning level 64 KiB per device.
uint64_t walFileWatchdogLimit(int64_t devices);
uint64_t oldWalFileWatchdogLimit(int64_t devices);
inline constexpr std::chrono::seconds kTransactionLimit{900};

// What one check of the resource watchdog measures.
struct Readings {
  uint64_t HeapInUse = 0;
  uint64_t StackInUse = 0;
  // Absent when it could not be read: the heap and stack checks, whose
  // limits follow from it, are skipped (a limit of 0 would restart the
  // service at every check).
  std::optional<uint64_t> TotalMemory;
  uint64_t WalFileSize = 0;  // 0 when unreadable
  int64_t Devices = 0;       // site devices; 0 when the count fails
  // How long the longest transaction has been running, when it is over the
  // limit.
  std::optional<Nanos> LongTransaction;
};

// The measurements, each from the component that owns it.
class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  virtual Readings Read() = 0;
};

// Sends the diagnostic profiles to the cloud.
class Profiler {
 public:
  virtual ~Profiler() = default;
  virtual Result<void> GenerateAndPublishProfiles(const std::string& reason) = 0;
};

// The reason to restart, or nothing; logs what it finds.
std::optional<std::string> Evaluate(const Readings& r, TimePoint now);

struct ResourceWatchdogOptions {
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds Period = std::chrono::seconds(600);
};

// Checks every period (the first check one period after the start) and, on
// a finding, publishes the profiles (when a profiler is given) and calls
// `restart`, which does not return in production. Returns when ctx ends or
// after `restart` returned (tests).
void RestartOnExcessiveResourceUsageRoutine(const Context& ctx, ResourceSource& source, Profiler* profiler,
                                            const std::function<void()>& restart, ResourceWatchdogOptions o = {});

struct WakeWatchdogOptions {
  // Paces the polls; the gap is measured on `clock`.
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds Poll = std::chrono::seconds(1);
};

// Polls `clock`, a clock that keeps counting while the computer sleeps,
// every poll period; a gap above 60 s since the previous poll restarts the
// service.
void RestartOnWakeupFromSleepRoutine(const Context& ctx, const std::function<Nanos()>& clock,
                                     const std::function<void()>& restart, WakeWatchdogOptions o = {});

// "port %d is not free" for the first busy port of the list.
Result<void> PortsFree(const std::vector<int>& ports, const std::function<bool(int)>& isFree);

// The base URL of the device-software-delivery service of a cloud
// environment ("dev", "stage", "prod") in the cloud endpoint table; other
// environments: "invalid cloudEnvironment %s".
Result<std::string> GetDSDCloudBaseURL(const std::string& env,
                                       const cloudenv::Table& table = cloudenv::Table::Defaults());

// The on-device application name: "" when not on a device (always here).
std::string AppName(bool onDevice, const std::string& packageConfPath = "");

}  // namespace nw::watchdog

namespace nw::database {
class DB;
}

namespace nw::watchdog {

// The readings from this process, the database handle and its files in
// `dataDir`; `siteDevices` counts the site's devices (0 on failure).
class SystemResourceSource : public ResourceSource {
 public:
  SystemResourceSource(std::shared_ptr<database::DB> db, std::function<int64_t()> siteDevices, std::string dataDir = ".")
      : db_(std::move(db)), siteDevices_(std::move(siteDevices)), dataDir_(std::move(dataDir)) {}
  Readings Read() override;

 private:
  std::shared_ptr<database::DB> db_;
  std::function<int64_t()> siteDevices_;
  std::string dataDir_;
};

}  // namespace nw::watchdog

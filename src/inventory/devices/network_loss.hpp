#pragma once
// The daily network-loss counter: how often, within the last 24 hours, the
// nodeward lost each site device from the network. Every change of a site
// device's NetworkStatus to lost is counted in the projection table under
// its hour (one row per device and hour), the device's DailyNetworkLoss is
// the sum over the 24 hours that end with the current hour, every site
// device is recounted hourly and old rows go daily.
//
// One clock for all of it: hour keys, the window and the cut-off are UTC
// hours ("2024031509" is 09:00 to 10:00 UTC on 15 March 2024), so a loss
// counts for 24 hours wherever the process's zone is.

#include <functional>
#include <memory>
#include <string>

#include "inventory/devices/repository.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "util/clock.hpp"
#include "util/group.hpp"

namespace nw::devices {

// The hour key of a time: its UTC year, month, day and hour, ten digits.
std::string HourKey(TimePoint t);

struct NetworkLossOptions {
  TimeSourcePtr Time = SystemTime();
  std::chrono::nanoseconds RecountPeriod = std::chrono::hours(1);
  std::chrono::nanoseconds CleanUpPeriod = std::chrono::hours(24);
  // What ends the process when the counter's loop raises (a transaction
  // that cannot begin or commit): by default the log's panic path.
  std::function<void(const std::string& message)> Fatal;
};

class dailyNetworkLossHandler {
 public:
  dailyNetworkLossHandler(std::shared_ptr<database::DB> db, std::shared_ptr<repositoryHandler> deviceRepository,
                          std::shared_ptr<eventsource::Handler> eventSource, NetworkLossOptions options = {});
  ~dailyNetworkLossHandler();
  dailyNetworkLossHandler(const dailyNetworkLossHandler&) = delete;
  dailyNetworkLossHandler& operator=(const dailyNetworkLossHandler&) = delete;

  // Subscribes to Device changes, drops old rows and recounts every site
  // device on the caller's thread, then starts the loop; returns after the
  // first recount.
  Result<void> Start(const Context& ctx);
  Result<void> Stop(Nanos bound = Nanos::max());

  // Counts a loss when the event shows one and recounts that device.
  Result<void> handle(const eventsource::Event& event);
  void updateDevices();
  void updateDevice(const std::string& serial);
  int64_t dailyNetworkLossCounter(const std::string& serial);
  void deleteOldRecords();

  // Events handled by the loop so far (tests wait for it).
  uint64_t Handled() const { return handled_.load(); }

 private:
  void loop(const Context& ctx, eventsource::EventStream& events);
  // Steps 2 and 3 of the recount on a record already read.
  void recount(const types::Device& device);
  std::string windowStart();

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<repositoryHandler> deviceRepository_;
  std::shared_ptr<eventsource::Handler> eventSource_;
  NetworkLossOptions options_;
  std::atomic<uint64_t> handled_{0};
  Group group_;
};

}  // namespace nw::devices

#pragma once
// How the inspection runs: its clock, resolver, probe client, retries,
// factory credentials, the addresses of this machine, and what ends the
// process when a job raises. Separate from the jobs handler, so that the
// registry can carry them into the scheduler it makes.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "httpclient/http.hpp"
#include "inventory/devices/probes.hpp"
#include "storage/types/loopback.hpp"
#include "util/clock.hpp"

namespace nw::devices {

struct InspectionOptions {
  TimeSourcePtr Time = SystemTime();
  // The reverse lookups; none: the system resolver (started with Start).
  std::shared_ptr<ReverseResolver> Resolver;
  // The client of the anonymous probes; none: InspectionProbeClient().
  std::optional<httpclient::Client> ProbeClient;
  // A retried step runs at most Retries + 1 times, RetryPause apart.
  int Retries = 10;
  Nanos RetryPause = std::chrono::seconds(1);
  // The devices' factory credentials, tried on every device that gets that
  // far (a setting, so that no password is built in).
  std::string FactoryUsername = "root";
  std::string FactoryPassword = "wolk";
  // The addresses of this machine; none: types::LoopbackDeviceAddresses().
  std::optional<types::AddressBlocks> LocalAddresses;
  // What ends the process when a job raises (a failed save): by default the
  // log's panic path and exit code 2, so that the service manager restarts.
  std::function<void(const std::string& message)> Fatal;
};

}  // namespace nw::devices

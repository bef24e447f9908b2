#pragma once
// The fleet file: how many devices, their addresses and ports, serials,
// models, firmware versions, initial state and variants. See README.md for
// the format.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicesim/device.hpp"
#include "util/error.hpp"

namespace nw::devicesim {

struct FleetPlan {
  std::vector<DeviceSpec> devices;
  bool shared_key = false;  // one TLS key for every device
};

struct PlanOptions {
  // Any unicast IPv4 address, not only loopback: only for a simulator in a
  // network namespace of its own, where nobody but the test reaches it.
  bool any_address = false;
};

// Reads a fleet from its JSON document. Every device's state and variants
// are checked here, so that a bad fleet file fails before anything listens.
Result<FleetPlan> PlanFromJSON(const nlohmann::json& fleet, PlanOptions options = {});
Result<FleetPlan> PlanFromFile(const std::string& path, PlanOptions options = {});

// The fleet of the command line: count devices from the first address with
// the root password set and the default plan.
nlohmann::json CommandLineFleet(int count, const std::string& first_address, const std::string& root_password,
                                int http_port, int https_port);

// The serial of the n-th device of a serial plan (12 upper-case
// hexadecimal digits).
std::string PlannedSerial(const std::string& prefix, uint64_t n);
bool ValidSerial(const std::string& s);

}  // namespace nw::devicesim

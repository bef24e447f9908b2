#pragma once
// The control endpoint: a small JSON API on its own loopback port through
// which tests set the simulated cloud up, read what it received and make
// its services fail. See README.md for the calls.

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloudsim/module.hpp"
#include "cloudsim/record.hpp"

namespace nw::cloudsim {

// What the control endpoint reaches of the running simulator.
class SimState {
 public:
  virtual ~SimState() = default;
  virtual Recorder& Requests() = 0;
  virtual Faults& FaultTable() = 0;
  virtual const std::vector<std::unique_ptr<Module>>& Modules() const = 0;
  virtual Expected<nlohmann::json> AddOrganization(const nlohmann::json& j) = 0;
  virtual nlohmann::json Organizations() const = 0;
  // Null when there is no such organisation.
  virtual std::shared_ptr<const Organization> FindOrganization(const std::string& id) const = 0;
  // Ports and CAs (the --info-file content).
  virtual nlohmann::json InfoJSON() const = 0;
  // The nodeward's "settings.json" for this simulator.
  virtual nlohmann::json SettingsJSON() const = 0;
};

Answer HandleControl(SimState& sim, const Request& r);

// The settings file: every module's entries and the trust anchor.
nlohmann::json SettingsFor(const std::vector<std::unique_ptr<Module>>& modules, const std::string& caPEM);

}  // namespace nw::cloudsim

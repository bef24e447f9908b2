#pragma once
// What the one-shot commands need of subsystems that come later: device
// discovery (mDNS, SSDP), the LAN listing of nodewards, and the system
// report. Until a subsystem is there its command says so and fails.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::app {

struct MDNSService {
  std::string SerialNumber;
  std::string Type;      // its name
  std::string Location;  // URL
};

struct SSDPDevice {
  std::string SerialNumber;
  std::string ModelName;
  std::string Location;
};

class DeviceDiscovery {
 public:
  virtual ~DeviceDiscovery() = default;
  // Listens until ctx ends (or 5 s); serial -> services.
  virtual Result<std::map<std::string, std::vector<MDNSService>>> DiscovermDNS(const Context& ctx, int candidates,
                                                                              const std::string& network) = 0;
  // At most 10 s; serial -> device.
  virtual Result<std::map<std::string, SSDPDevice>> DiscoverSSDP(const Context& ctx, int candidates,
                                                                 const std::string& network) = 0;
};

class NodewardListing {
 public:
  virtual ~NodewardListing() = default;
  // Prints announcements until an interrupt or termination signal.
  virtual void Nodewards() = 0;
};

class SystemReport {
 public:
  virtual ~SystemReport() = default;
  // The archive's absolute path.
  virtual Result<std::string> Generate(const std::string& userText, int64_t sizeLimit, bool includeDB) = 0;
};

// The system report in the working folder (system_report.cpp).
std::shared_ptr<SystemReport> NewSystemReport();
// The key/value rows of every component that hold key material or a secret,
// from the lists beside their definitions: the report's database snapshot
// erases them.
std::vector<std::string> SecretBucketKeys();

// The LAN listings by mDNS and SSDP, and the nodeward finder
// (device_discovery.cpp).
std::shared_ptr<DeviceDiscovery> NewDeviceDiscovery();
std::shared_ptr<NodewardListing> NewNodewardListing();

struct LaterServices {
  std::shared_ptr<DeviceDiscovery> discovery;
  std::shared_ptr<NodewardListing> nodewards;
  std::shared_ptr<SystemReport> report;
};

// The one-shot commands of these services; a missing service is a command
// that says it is not available and exits 1.
int RunDiscovermDNS(DeviceDiscovery* d);
int RunDiscoverSSDP(DeviceDiscovery* d);

}  // namespace nw::app

#pragma once
// The metrics service's device records and work units.
//
// Device is what the wiring reads from the device registry (every site
// device that is reachable with accepted credentials and a complete
// record). The DeviceAdapter keeps the devices the service may collect
// from (device type "VEXO", firmware at least 6.50.1) as TranslatedDevice
// records, read afresh at every call so that credentials and eligibility
// stay current. NwDeviceToWorkUnit turns them, with the site's
// organisation data, into work units: one device and one collection, a
// value that is copied into every task and never changed.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devicemetrics/metrics/logger.hpp"
#include "devicemetrics/metrics/semver.hpp"
#include "util/error.hpp"
#include "util/format.hpp"
#include "util/sync.hpp"

namespace nw::metrics {

struct Device {
  std::string SerialNumber;
  std::string URI;
  std::string HTTPSStatus;  // "UNKNOWN", "NOT_SUPPORTED", "SUPPORTED"
  std::string FirmwareVersion;
  std::string Username;
  std::string Password;
  std::string DeviceType;  // "VEXO" or "ONVIF"
  std::string DeviceProfileID;
};

struct TranslatedDevice {
  std::string Serial;
  std::string Address;
  std::string Status;
  std::string HTTPSStatus;
  std::string FirmwareVersion;
  std::string Username;
  std::string Password;
  std::string DeviceType;
  std::string DeviceProfileID;  // the resource ID of the profile's name
};

// Integration points whose tracks the device app knows.
inline constexpr const char* kPlatformDovrane = "dovrane";
inline constexpr const char* kPlatformVexoConnect = "vexo-connect";

struct Location {
  std::string country;
  std::string usState;

  // The value and whether it is not empty.
  std::pair<std::string, bool> GetCountry() const { return {country, !country.empty()}; }
  std::pair<std::string, bool> GetUsState() const { return {usState, !usState.empty()}; }
};

class WorkUnit {
 public:
  struct Fields {
    std::string address;
    std::string correlationID;
    std::string agentID;
    std::string serialNumber;
    std::string siteID;
    bool isHTTPS = false;
    std::string organizationID;
    std::string endpoint;
    std::vector<std::string> clientIDs;
    std::string track;
    std::string platform;
    std::string firmwareVersion;
    std::string deviceProfileID;
    metrics::Location location;
  };
  WorkUnit() = default;
  explicit WorkUnit(Fields f) : f_(std::move(f)) {}

  const std::string& GetAddress() const { return f_.address; }
  const std::string& GetCorrelationID() const { return f_.correlationID; }
  const std::string& GetAgentID() const { return f_.agentID; }
  const std::string& GetSerialNumber() const { return f_.serialNumber; }
  const std::string& GetSiteID() const { return f_.siteID; }
  bool IsHTTPS() const { return f_.isHTTPS; }
  const std::string& GetOrganizationID() const { return f_.organizationID; }
  const std::string& GetEndpoint() const { return f_.endpoint; }
  const std::vector<std::string>& GetClientIDs() const { return f_.clientIDs; }
  const std::string& GetDeploymentTrack() const { return f_.track; }
  const std::string& GetPlatform() const { return f_.platform; }
  const std::string& GetFirmwareVersion() const { return f_.firmwareVersion; }
  const std::string& GetDeviceProfileID() const { return f_.deviceProfileID; }
  const metrics::Location& GetLocation() const { return f_.location; }
  std::pair<std::string, bool> GetCountry() const { return f_.location.GetCountry(); }
  std::pair<std::string, bool> GetUsState() const { return f_.location.GetUsState(); }
  // "https" or "http".
  std::string GetRequestScheme() const { return f_.isHTTPS ? "https" : "http"; }
  // The track text for the device app: "dv-stable", "vc-beta", or "" for
  // an unknown platform.
  std::string FormatTrackForUvro() const;

 private:
  Fields f_;
};

// "NOT_SUPPORTED", "UNKNOWN", "": false; "SUPPORTED": true; else false and
// "Invalid https status: %s".
Result<bool> parseHttpsStatus(std::string_view text);

// The resource ID of a device profile's resource name; "" for "".
Result<std::string> parseARN(std::string_view text);

// One work unit per device, in order; an empty list (never an absent one)
// for no devices.
std::vector<WorkUnit> NwDeviceToWorkUnit(const std::string& siteID, const std::string& organizationID,
                                         const std::string& endpoint, const std::vector<std::string>& clientIDs,
                                         const std::vector<TranslatedDevice>& devices, const std::string& track,
                                         const std::string& country, const std::string& usState,
                                         Logger* logger = nullptr);

// The lowest firmware the service collects from.
const Semver& MinimumFirmware();

class DeviceAdapter {
 public:
  using Fetcher = std::function<std::vector<Device>()>;
  DeviceAdapter(Fetcher fetcher, std::shared_ptr<Logger> logger)
      : fetcher_(std::move(fetcher)), logger_(std::move(logger)) {}

  // Reads the list (once per round) and keeps it for GetDevice.
  std::vector<TranslatedDevice> GetDevices() NW_EXCLUDES(mu_);
  // The device as the last list had it, so that a round's requests do not
  // read the whole list again each; read anew only for a serial the list
  // lacks. "device with serial number '%s' not found".
  Result<TranslatedDevice> GetDevice(const std::string& serial) NW_EXCLUDES(mu_);

 private:
  std::vector<TranslatedDevice> translateFilterDevices() NW_EXCLUDES(mu_);

  const Fetcher fetcher_;
  const std::shared_ptr<Logger> logger_;
  Mutex mu_;
  std::set<std::string> deviceFirmwareViolationLogged_ NW_GUARDED_BY(mu_);
  std::map<std::string, TranslatedDevice, std::less<>> round_ NW_GUARDED_BY(mu_);
};

}  // namespace nw::metrics

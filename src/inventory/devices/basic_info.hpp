#pragma once
// The answer of a device's basic-information CGI (method
// "getAllProperties"), and the fixed values the inspection shares with the
// registry.

#include <chrono>
#include <string>
#include <string_view>

#include "httpclient/http.hpp"
#include "util/error.hpp"

namespace nw::devices {

// The properties under "data" and "propertyList" (JSON names in quotes).
struct BasicDeviceInfo {
  std::string Brand;          // "Brand"
  std::string BuildDate;      // "BuildDate"
  std::string HardwareID;     // "HardwareID"
  std::string ProdFullName;   // "ProdFullName"
  std::string ProdNbr;        // "ProdNbr"
  std::string ProdShortName;  // "ProdShortName"
  std::string ProdType;       // "ProdType"
  std::string SerialNumber;   // "SerialNumber"
  std::string SystemOnChip;   // "Soc"
  std::string Version;        // "Version"
  std::string WebURL;         // "WebURL"

  bool operator==(const BasicDeviceInfo&) const = default;
};

// The request body, exactly these 51 bytes.
inline constexpr std::string_view kBasicDeviceInfoBody = R"({"apiVersion": "1.0", "method": "getAllProperties"})";
// The answer is read up to this size.
inline constexpr size_t kMaxBasicDeviceInfoSize = 1u << 20;

// Reads the answer: "failed to parse response: %v" when it is not the
// JSON of the CGI, "cgi response error: %d, %s" when it carries an error
// object (code, message).
Result<BasicDeviceInfo> ParseBasicDeviceInfo(std::string_view body);

// The errors the inspection returns and its callers test by identity.
extern const Error ErrUnexpected401;         // "unexpected 401 status code"
extern const Error ErrServiceAccount401;     // "401 when checking if the service account works"
extern const Error ErrLacksCGIUnsupported;  // "the device lacks this CGI - Unsupported"

// The client of the inspection's reachability and anonymous probes: no
// certificate check, no kept connections, 10 s in all.
httpclient::Client InspectionProbeClient();

}  // namespace nw::devices

#pragma once
// What every way of finding devices on the LAN reports, and the two small
// seams between the discovery methods and the rest: the report operation and
// the source of the address ranges to scan.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/format.hpp"

namespace nw::discovery {

// The method that made a report. A site device that the registry hands to
// the inspection on its own schedule is reported as "Internal".
namespace protocol {
inline constexpr std::string_view Bonjour = "Bonjour";
inline constexpr std::string_view SSDP = "SSDP";
inline constexpr std::string_view HTTPScan = "HTTPScan";
inline constexpr std::string_view Internal = "Internal";
}  // namespace protocol

// The device type every discovery method reports.
inline constexpr std::string_view kDeviceTypeVexo = "VEXO";

// One device as one method saw it; passed and kept by value. What the
// method did not learn stays empty (texts) or 0 (ports).
struct DiscoveredDevice {
  std::string Serial;  // as read; twelve of 0-9 and A-F once the handler has filtered it
  std::string IP;      // dotted IPv4; empty when only link-local addresses were heard
  int HTTPPort = 0;
  int HTTPSPort = 0;
  std::string Protocol;
  std::string DeviceType;
  std::string ModelName;

  bool operator==(const DiscoveredDevice&) const = default;
};

// Takes one report. Each method calls it once per device answer it accepts,
// from several of its own threads at once.
using DiscoverCallback = std::function<void(DiscoveredDevice)>;

// The address ranges to scan, in the forms of the address-range parser.
class ScanRanger {
 public:
  virtual ~ScanRanger() = default;
  virtual std::vector<std::string> ScanRanges() = 0;
};

}  // namespace nw::discovery

// "{0A1B2C3D4E5F 192.168.1.20 80 0 Bonjour VEXO VEXO P7101}": the fields in
// declaration order (with names under %+v).
template <>
struct nw::fmtx::Printer<nw::discovery::DiscoveredDevice> {
  static void Print(std::string& out, const Spec& spec, const nw::discovery::DiscoveredDevice& d) {
    RecordWriter(out, spec)
        .Field("Serial", d.Serial)
        .Field("IP", d.IP)
        .Field("HTTPPort", d.HTTPPort)
        .Field("HTTPSPort", d.HTTPSPort)
        .Field("Protocol", d.Protocol)
        .Field("DeviceType", d.DeviceType)
        .Field("ModelName", d.ModelName);
  }
};

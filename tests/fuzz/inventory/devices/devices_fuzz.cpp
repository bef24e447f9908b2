// What reaches the device registry from outside: a device's basic
// information answer, and the API's device filters and sort keys, matched
// and sorted over a few fixed devices. The first byte picks the part; the
// rest is the input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/devices/basic_info.hpp"
#include "inventory/devices/filter.hpp"
#include "inventory/devices/probes.hpp"
#include "inventory/devices/sorting.hpp"
#include "unicode/lower.hpp"

namespace {

// Runs the registry's parsers, filters and sorters over four fixed devices that differ in which
// fields are set, so that both present and absent values are met. The devices and the empty policy
// map are built once and shared by later inputs, so a case that changes devices works on a copy.
// Parts cuts the input into the texts a filter needs; results are dropped.
std::vector<nw::types::DeviceWithModel> Devices() {
  std::vector<nw::types::DeviceWithModel> out(4);
  out[0].Device.DeviceID = "ACCC8E000001";
  out[0].Device.Name = "lobby-cam";
  out[0].Device.DailyNetworkLoss = 3;
  out[0].Device.Warranty = nw::types::Warranty{"", "2025-06-30"};
  out[0].Device.Users = std::vector<nw::types::User>{{"root", "Administrator"}};
  out[0].Device.InstalledApplications = std::vector<nw::types::InstalledApplication>(2);
  out[1].Device.DeviceID = "ACCC8E000002";
  out[1].Device.FirmwareVersion = "10.12.1";
  out[1].Device.IP = "10.0.0.2";
  out[1].Device.FirmwareInformation.emplace();
  out[1].ModelInfoBySalesUnit.emplace();
  out[1].ModelInfoBySalesUnit->EndOfLife = "2030-01-01";
  // The name starts with a two-byte UTF-8 letter, so matching and sorting also meet text outside
  // ASCII.
  out[2].Device.Name = "\xc3\x84rger";
  out[2].Device.IP = "fe80::1";
  // Day first, unlike the year-first date of the first device, so both forms reach the code that
  // reads dates.
  out[3].Device.Warranty = nw::types::Warranty{"", "31/12/2026"};
  return out;
}

// Splits at the first two line feeds.
std::vector<std::string> Parts(std::string_view in, size_t n) {
  std::vector<std::string> out;
  // At most n - 1 cuts are made: with n = 4, "a\nb\nc\nd\ne" gives "a", "b", "c" and "d\ne".
  while (out.size() + 1 < n) {
    size_t p = in.find('\n');
    if (p == std::string_view::npos) break;
    out.emplace_back(in.substr(0, p));
    in.remove_prefix(p + 1);
  }
  // The remainder is added even when empty, and the list is then filled up to n, so callers may
  // index every part unchecked.
  out.emplace_back(in);
  while (out.size() < n) out.emplace_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const auto devices = Devices();
  static const nw::devices::PolicyMap policies;
  switch (data[0] % 7) {
    case 0: (void)nw::devices::ParseBasicDeviceInfo(in); break;
    case 1: {
      auto p = Parts(in, 4);
      std::vector<nw::devices::PropertyFilter> filters{{p[0], p[1], p[2]}, {"serial", "=", p[3]}};
      for (const auto& d : devices)
        for (const char* logical : {"AND", "OR"}) (void)nw::devices::matchFilter("", {}, filters, &policies, d, logical);
      break;
    }
    case 2: {
      auto p = Parts(in, 2);
      for (const auto& d : devices) (void)nw::devices::matchFilter(p[0], {p[1]}, {}, &policies, d, "OR");
      (void)nw::devices::ParseDate(in);
      break;
    }
    case 3: {
      auto list = devices;
      // At most 16 devices are added, for a list of 20 at most. Each byte picks the device to
      // copy, 5 giving index 1, and the text from that position on becomes its maker and address;
      // substr shortens these near the end.
      for (size_t i = 0; i < in.size() && i < 16; ++i) {
        auto d = devices[static_cast<unsigned char>(in[i]) % devices.size()];
        d.Device.Manufacturer = std::string(in.substr(i, 3));
        d.Device.IP = std::string(in.substr(i, 9));
        list.push_back(std::move(d));
      }
      // One list is sorted by key after key, so each sort starts from the order the last one left.
      for (const auto& [key, op] : nw::devices::SortTable()) nw::devices::SortDevices(list, nw::devices::SortFuncByName(key));
      break;
    }
    // The second half of the input is searched for in the whole, so the search has a match to
    // find.
    case 4: (void)nw::unicode::ContainsFold(in, in.substr(in.size() / 2)); break;
    case 5: (void)nw::devices::ParseParamList(in); break;
    case 6: {
      // The anonymous model-name answers and the address setting.
      auto obj = nlohmann::json::parse(in, nullptr, false);
      // Valid JSON may also be an array or a number, and the lookups are given objects only.
      if (!obj.is_discarded() && obj.is_object()) {
        (void)nw::devices::fetchJSONMapVal(obj, "Brand.ProdShortName");
        (void)nw::devices::fetchJSONMapVal(obj, "data.propertyList.ProdShortName");
      }
      // The same text serves as the block list and, cut to its first half, as the address looked
      // up.
      if (auto blocks = nw::types::AddressBlocks::Parse(in)) (void)blocks->Contains(in.substr(0, in.size() / 2));
      break;
    }
  }
  return 0;
}

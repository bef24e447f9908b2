/*
 * Turns API sort keys into device orderings, as in-memory comparisons and as SQL order texts.
 * SortFuncByName looks a key up in a table of comparisons built on first use, and SortDevices
 * applies the result to a list. Small factories make the comparisons from a direction and, for
 * plain text fields, an accessor, with serial comparisons to settle ties. SortTable is the
 * separate database side, so a key meant for both sides needs an entry in each table.
 */
#include "inventory/devices/sorting.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "unicode/lower.hpp"
#include "util/version.hpp"

namespace nw::devices {

using types::DeviceWithModel;

namespace {


// Ties go to the smaller serial; an empty serial goes last.
bool SerialFirst(const DeviceWithModel& a, const DeviceWithModel& b) {
  const std::string& x = a.Device.DeviceID;
  const std::string& y = b.Device.DeviceID;
  // Past this test exactly one serial is empty, and a goes first when it is the one with text.
  // Plain string order would put the empty one first.
  if (x.empty() != y.empty()) return !x.empty();
  return x < y;
}
// Ties go to the larger serial (the descending date and status keys).
bool SerialLast(const DeviceWithModel& a, const DeviceWithModel& b) {
  const std::string& x = a.Device.DeviceID;
  const std::string& y = b.Device.DeviceID;
  if (x.empty() != y.empty()) return !x.empty();
  return x > y;
}

using TieBreak = bool (*)(const DeviceWithModel&, const DeviceWithModel&);

// Texts compared lower-cased: equal ones go to the tie-break, an empty one
// after a non-empty one in both directions.
SortFunc LowerText(std::string_view (*value)(const DeviceWithModel&), bool asc) {
  return [value, asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    std::string x = unicode::ToLower(value(a)), y = unicode::ToLower(value(b));
    // Equality is tested after lower-casing, so "Cam" and "cam" tie and their serials decide. Two
    // empty texts tie here as well, so the checks below meet at most one empty text.
    if (x == y) return SerialFirst(a, b);
    if (x.empty()) return false;
    if (y.empty()) return true;
    return asc ? x < y : x > y;
  };
}

// Texts compared as stored, case-sensitive: equal ones go to the tie-break,
// an empty one last.
SortFunc StoredText(std::string_view (*value)(const DeviceWithModel&), bool asc, TieBreak tie) {
  // The caller picks the tie-break because it turns with the direction: the descending date keys
  // pass SerialLast, the ascending ones SerialFirst.
  return [value, asc, tie](const DeviceWithModel& a, const DeviceWithModel& b) {
    std::string_view x = value(a), y = value(b);
    if (x == y) return tie(a, b);
    if (x.empty()) return false;
    if (y.empty()) return true;
    // This is text order, so it follows the calendar only for dates written year first:
    // "2024-12-31" goes before "2025-01-01".
    return asc ? x < y : x > y;
  };
}

// "Vexo" stands for a device without a manufacturer.
std::string_view DeviceType(const DeviceWithModel& d) {
  return d.Device.Manufacturer ? std::string_view(*d.Device.Manufacturer) : std::string_view("Vexo");
}

// Orders by the text DeviceType gives, with letter case kept, while the tie check lower-cases the
// stored manufacturers. So "acme" and "ACME" go to their serials, but "Zeta" goes before "acme"
// ascending, because capitals have smaller byte values.
SortFunc DeviceTypeSort(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    if (unicode::ToLower(types::StringView(a.Device.Manufacturer)) == unicode::ToLower(types::StringView(b.Device.Manufacturer)))
      return SerialFirst(a, b);
    std::string_view x = DeviceType(a), y = DeviceType(b);
    if (x.empty() != y.empty()) return !x.empty();
    return asc ? x < y : x > y;
  };
}

// The address as 16 bytes (IPv4 in its IPv6-mapped form); none when the
// text is not an address.
std::optional<std::array<uint8_t, 16>> IPBytes(std::string_view text) {
  std::string s(text);
  std::array<uint8_t, 16> out{};
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    out[10] = out[11] = 0xff;
    std::memcpy(out.data() + 12, &v4, 4);
    return out;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(out.data(), &v6, 16);
    return out;
  }
  return std::nullopt;
}

// An address that does not parse goes first ascending, last descending.
SortFunc IPSort(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    std::string_view x = types::StringView(a.Device.IP), y = types::StringView(b.Device.IP);
    if (unicode::ToLower(x) == unicode::ToLower(y)) return SerialFirst(a, b);
    auto px = IPBytes(x), py = IPBytes(y);
    // Stays 0 when neither text parses, which puts neither device first. When just one parses,
    // that one counts as the larger.
    int cmp = 0;
    if (px && py)
      cmp = std::memcmp(px->data(), py->data(), 16);
    else if (px != py)
      cmp = px ? 1 : -1;
    return asc ? cmp < 0 : cmp > 0;
  };
}

// The flag as "t" or "f", unset as no text (last). Ascending puts true
// first, descending false first.
SortFunc CredentialsSort(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    auto text = [](const DeviceWithModel& d) -> std::string_view {
      if (!d.Device.CredentialsStatus) return "";
      return *d.Device.CredentialsStatus ? "t" : "f";
    };
    std::string_view x = text(a), y = text(b);
    if (x == y) return SerialFirst(a, b);
    if (x.empty()) return false;
    if (y.empty()) return true;
    // The character 't' is larger than 'f', so the ascending case needs > to put true first.
    return asc ? x > y : x < y;
  };
}

// Versions compare part by part; an unset version goes last.
SortFunc FirmwareSort(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    std::string_view x = types::StringView(a.Device.FirmwareVersion), y = types::StringView(b.Device.FirmwareVersion);
    if (unicode::ToLower(x) == unicode::ToLower(y)) return SerialFirst(a, b);
    if (x.empty()) return false;
    if (y.empty()) return true;
    // Only a result of exactly -1 or 1 orders the pair. On any other result neither device goes
    // first, and SortDevices keeps their incoming order.
    return CompareVersion(x, y) == (asc ? -1 : 1);
  };
}

// Orders by the numeric value of the status, so renumbering the status values changes this key's
// order. The tie-break turns with the direction, as it does for the dates.
SortFunc StatusSort(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    int x = static_cast<int>(a.Device.Status()), y = static_cast<int>(b.Device.Status());
    if (x == y) return asc ? SerialFirst(a, b) : SerialLast(a, b);
    return asc ? x < y : x > y;
  };
}

// No tie-break: equal counts keep no defined order.
SortFunc AppCountSort(bool asc) {
  return [asc](const DeviceWithModel& a, const DeviceWithModel& b) {
    // A device without an application list counts as 0, the same as one whose list is empty.
    auto n = [](const DeviceWithModel& d) { return d.Device.InstalledApplications ? d.Device.InstalledApplications->size() : 0; };
    return asc ? n(a) < n(b) : n(a) > n(b);
  };
}

// Serves the "name_*" keys; the "moniker_*" keys read Name instead.
std::string_view SSDPFriendlyName(const DeviceWithModel& d) { return types::StringView(d.Device.SSDPFriendlyName); }
std::string_view Name(const DeviceWithModel& d) { return types::StringView(d.Device.Name); }
std::string_view ModelName(const DeviceWithModel& d) { return types::StringView(d.Device.ModelName); }
std::string_view Manufacturer(const DeviceWithModel& d) { return types::StringView(d.Device.Manufacturer); }
std::string_view Hostname(const DeviceWithModel& d) { return types::StringView(d.Device.Hostname); }
std::string_view WarrantyDate(const DeviceWithModel& d) {
  return d.Device.Warranty ? std::string_view(d.Device.Warranty->WarrantyDate) : std::string_view();
}
// The date belongs to the model information, not to the device itself. Without that information
// the text is empty, which StoredText puts last in both directions.
std::string_view EndOfSupport(const DeviceWithModel& d) {
  return d.ModelInfoBySalesUnit ? types::StringView(d.ModelInfoBySalesUnit->EndOfSupport) : std::string_view();
}
std::string_view EndOfLife(const DeviceWithModel& d) {
  return d.ModelInfoBySalesUnit ? types::StringView(d.ModelInfoBySalesUnit->EndOfLife) : std::string_view();
}

bool noSorting(const DeviceWithModel&, const DeviceWithModel&) { return false; }

// The function static is initialized once even with concurrent callers, and the map is never
// freed, so it stays usable during program shutdown. std::less<> lets find take a string_view
// without building a string.
const std::map<std::string, SortFunc, std::less<>>& SortFuncs() {
  static const auto* table = new std::map<std::string, SortFunc, std::less<>>{
      {"serial_ASC", SerialFirst},
      {"serial_DESC", SerialLast},
      {"name_ASC", LowerText(SSDPFriendlyName, true)},
      {"name_DESC", LowerText(SSDPFriendlyName, false)},
      {"moniker_ASC", LowerText(Name, true)},
      {"moniker_DESC", LowerText(Name, false)},
      {"modelName_ASC", LowerText(ModelName, true)},
      {"modelName_DESC", LowerText(ModelName, false)},
      {"manufacturer_ASC", LowerText(Manufacturer, true)},
      {"manufacturer_DESC", LowerText(Manufacturer, false)},
      {"deviceType_ASC", DeviceTypeSort(true)},
      {"deviceType_DESC", DeviceTypeSort(false)},
      {"hostname_ASC", LowerText(Hostname, true)},
      {"hostname_DESC", LowerText(Hostname, false)},
      {"ip_ASC", IPSort(true)},
      {"ip_DESC", IPSort(false)},
      {"credentialsStatus_ASC", CredentialsSort(true)},
      {"credentialsStatus_DESC", CredentialsSort(false)},
      {"firmwareVersion_ASC", FirmwareSort(true)},
      {"firmwareVersion_DESC", FirmwareSort(false)},
      {"warrantyDate_ASC", StoredText(WarrantyDate, true, SerialFirst)},
      {"warrantyDate_DESC", StoredText(WarrantyDate, false, SerialLast)},
      {"endOfSupport_ASC", StoredText(EndOfSupport, true, SerialFirst)},
      {"endOfSupport_DESC", StoredText(EndOfSupport, false, SerialLast)},
      {"endOfLife_ASC", StoredText(EndOfLife, true, SerialFirst)},
      {"endOfLife_DESC", StoredText(EndOfLife, false, SerialLast)},
      {"status_ASC", StatusSort(true)},
      {"status_DESC", StatusSort(false)},
      {"uvroCount_ASC", AppCountSort(true)},
      {"uvroCount_DESC", AppCountSort(false)},
  };
  return *table;
}

}  // namespace

SortFunc SortFuncByName(std::string_view key) {
  const auto& funcs = SortFuncs();
  auto it = funcs.find(key);
  if (it == funcs.end()) return noSorting;
  return it->second;
}

std::vector<DeviceWithModel>& SortDevices(std::vector<DeviceWithModel>& list, const SortFunc& by) {
  // Stability matters where a comparison answers false both ways, as noSorting does for every pair
  // and AppCountSort for equal counts: those devices stay in their incoming order.
  std::stable_sort(list.begin(), list.end(), by);
  return list;
}

// Each order text names a column or an alias that the extra column defines, and the two must
// agree: "ip_ASC" sorts by ipnum, which exists only because its extra column creates it. The
// status keys depend on the alias in kStatusExpression in the same way. "uvroCount_ASC" names no
// direction because SQL sorts ascending by default. Entries with inMemory set leave the order text
// empty and rely on the comparison under the same key in SortFuncs.
const std::map<std::string, sortOperation, std::less<>>& SortTable() {
  static const auto* table = new std::map<std::string, sortOperation, std::less<>>{
      {"serial_ASC", {"id ASC", ""}},
      {"serial_DESC", {"id DESC", ""}},
      {"name_ASC", {"Name ASC", ""}},
      {"name_DESC", {"Name DESC", ""}},
      {"modelName_ASC", {"ModelName ASC", ""}},
      {"modelName_DESC", {"ModelName DESC", ""}},
      {"manufacturer_ASC", {"Manufacturer ASC", ""}},
      {"manufacturer_DESC", {"Manufacturer DESC", ""}},
      {"deviceType_ASC", {"Manufacturer ASC", ""}},
      {"deviceType_DESC", {"Manufacturer DESC", ""}},
      {"ip_ASC", {"ipnum ASC", "ip2int(IP) as ipnum"}},
      {"ip_DESC", {"ipnum DESC", "ip2int(IP) as ipnum"}},
      {"hostname_ASC", {"Hostname ASC", ""}},
      {"hostname_DESC", {"Hostname DESC", ""}},
      {"credentialsStatus_ASC", {"CredentialsStatus ASC", ""}},
      {"credentialsStatus_DESC", {"CredentialsStatus DESC", ""}},
      {"firmwareVersion_ASC", {"FirmwareVersion ASC", ""}},
      {"firmwareVersion_DESC", {"FirmwareVersion DESC", ""}},
      {"status_ASC", {"status ASC", std::string(kStatusExpression)}},
      {"status_DESC", {"status DESC", std::string(kStatusExpression)}},
      {"warrantyDate_ASC", {"Warranty_WarrantyDate ASC", ""}},
      {"warrantyDate_DESC", {"Warranty_WarrantyDate DESC", ""}},
      {"endOfSupport_ASC", {"", "", true}},
      {"endOfSupport_DESC", {"", "", true}},
      {"endOfLife_ASC", {"", "", true}},
      {"endOfLife_DESC", {"", "", true}},
      {"uvroCount_ASC", {"InstalledApplications_count", ""}},
      {"uvroCount_DESC", {"InstalledApplications_count DESC", ""}},
      {"", {"", ""}},
  };
  return *table;
}

}  // namespace nw::devices

#include "inventory/devices/filter.hpp"

#include <algorithm>

#include "unicode/lower.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"
#include "util/version.hpp"

namespace nw::devices {

using types::DeviceWithModel;

namespace {

// The optional text as a view into the record; empty when absent.

template <class T>
int Sign(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

// How a property's value compares with the comparand: the ordering of its
// kind, and for the kinds that have one (texts, versions, dates) the text
// that contains and does-not-contain look in.
struct Compared {
  int cmp = 0;
  bool textual = false;
  std::string_view value, comparand;
};

Result<bool> matchWithComparer(std::string_view property, std::string_view op, const Compared& c) {
  if (op == op::Contains || op == op::NotContains) {
    if (!c.textual) return Err("property %s is not a string and contains is not supported", property);
    bool contains = matchContainsString(c.value, c.comparand);
    return op == op::Contains ? contains : !contains;
  }
  if (op == op::Less) return c.cmp < 0;
  if (op == op::Equal) return c.cmp == 0;
  if (op == op::Greater) return c.cmp > 0;
  if (op == op::NotEqual) return c.cmp != 0;
  if (op == op::LessOrEqual) return c.cmp <= 0;
  if (op == op::GreaterOrEqual) return c.cmp >= 0;
  return Err("unsupported operator %s", op);
}

// An empty value holds exactly for an empty comparand, whatever the operator.
Result<bool> matchString(std::string_view property, std::string_view value, std::string_view op,
                         std::string_view comparand) {
  if (value.empty()) return comparand.empty();
  return matchWithComparer(property, op, {Sign(value, comparand), true, value, comparand});
}

Result<bool> matchInt(std::string_view property, std::optional<int64_t> value, std::string_view op,
                      std::string_view comparand) {
  auto c = Atoi(comparand);
  if (!c) return Err("failed to convert filter comperand to int, %v", c.error());
  if (!value) return false;
  return matchWithComparer(property, op, {Sign(*value, *c), false, {}, {}});
}

// True orders before false; an absent flag counts as false.
Result<bool> matchBool(std::string_view property, bool value, std::string_view op, std::string_view comparand) {
  auto c = ParseBool(comparand);
  if (!c) return Err("failed to convert filter comperand to bool, %v", c.error());
  int cmp = value == *c ? 0 : (value ? -1 : 1);
  return matchWithComparer(property, op, {cmp, false, {}, {}});
}

Result<bool> matchFirmware(std::string_view property, std::string_view value, std::string_view op,
                           std::string_view comparand) {
  return matchWithComparer(property, op, {CompareVersion(value, comparand), true, value, comparand});
}

// `value` null: the record that holds the date is absent.
Result<bool> matchWarrantyDate(std::string_view property, const std::string* value, std::string_view op,
                               std::string_view comparand) {
  if (value == nullptr || value->empty()) return false;
  auto v = ParseDate(*value);
  if (!v) return Err("failed to parse value %q, %v", *value, v.error());
  auto c = ParseDate(comparand);
  if (!c) return Err("failed to parse comperand %q, %v", comparand, c.error());
  return matchWithComparer(property, op, {Sign(*v, *c), true, *value, comparand});
}

// The first element that matches makes the filter hold; the first error
// ends it.
template <class List, class Match>
Result<bool> matchAny(const std::optional<List>& list, Match match) {
  if (!list) return false;
  for (const auto& item : *list) {
    auto r = match(item);
    if (!r || *r) return r;
  }
  return false;
}

Result<bool> matchUser(const types::Device& d, std::string_view op, std::string_view comparand, bool role) {
  if (!d.Users) return false;
  if (op != op::Equal) return Err("filter operator: %s not supported", op);
  for (const auto& u : *d.Users)
    if ((role ? std::string_view(u.Role) : std::string_view(u.Username)) == comparand) return true;
  return false;
}

const std::vector<std::shared_ptr<const types::Policy>>* PoliciesOf(const PolicyMap& m, const std::string& serial) {
  auto it = m.find(serial);
  return it == m.end() ? nullptr : &it->second;
}

Result<void> CheckPolicyOperator(std::string_view property, std::string_view op) {
  if (op != op::Contains && op != op::NotContains)
    return Err("property %s does not support operator %s", property, op);
  return {};
}

Result<bool> matchPolicyTag(const types::Device& d, std::string_view property, std::string_view op,
                            std::string_view comparand, const PolicyMap* policyMap) {
  if (auto r = CheckPolicyOperator(property, op); !r) return Unexpected(r.error());
  if (policyMap == nullptr) return false;
  bool has = false;
  if (const auto* policies = PoliciesOf(*policyMap, d.DeviceID))
    for (const auto& p : *policies)
      if (p->Tags && std::find(p->Tags->begin(), p->Tags->end(), comparand) != p->Tags->end()) has = true;
  return op == op::Contains ? has : !has;
}

// Hidden policies do not count.
Result<bool> matchPolicyStatus(const types::Device& d, std::string_view property, std::string_view op,
                               std::string_view comparand, const PolicyMap* policyMap) {
  if (auto r = CheckPolicyOperator(property, op); !r) return Unexpected(r.error());
  if (policyMap == nullptr) return false;
  auto status = Atoi(comparand);
  if (!status) return Err("failed to convert filter comperand to int, %v", status.error());
  bool has = false;
  if (const auto* policies = PoliciesOf(*policyMap, d.DeviceID))
    for (const auto& p : *policies) {
      if (types::IsTrue(p->Hidden) || !p->DeviceConnections) continue;
      for (const auto& c : *p->DeviceConnections)
        if (c.DeviceID == d.DeviceID && static_cast<int64_t>(c.Status) == *status) has = true;
    }
  return op == op::Contains ? has : !has;
}

// Every operator tests equality here.
Result<bool> ParseFlagComparand(std::string_view comparand) {
  auto c = ParseBool(comparand);
  if (!c) return Err("failed to convert filter comperand to bool: %v", c.error());
  return *c;
}

Result<bool> matchIsLatestFirmware(const types::Device& d, std::string_view comparand) {
  if (!d.FirmwareInformation) return false;
  auto c = ParseFlagComparand(comparand);
  if (!c) return c;
  if (d.FirmwareInformation->IsUnknown) return false;
  return d.FirmwareInformation->IsLatest == *c;
}

Result<bool> matchHasUnsupportedFirmware(const DeviceWithModel& d, std::string_view comparand) {
  auto c = ParseFlagComparand(comparand);
  if (!c) return c;
  return d.HasUnsupportedFirmware() == *c;
}

std::optional<int64_t> OptInt(const std::optional<int>& v) {
  if (!v) return std::nullopt;
  return *v;
}

Result<bool> matchWithPropertyFilters(const std::vector<PropertyFilter>& filters, const PolicyMap* policyMap,
                                      const DeviceWithModel& device, std::string_view logicalOperator) {
  for (const auto& f : filters) {
    bool holds = false;
    if (f.Operator == op::Between) {
      auto parts = Split(f.Comparand, ",");
      if (parts.size() != 2 || TrimSpace(parts[0]).empty() || TrimSpace(parts[1]).empty())
        return Err("invalid property filter %q", f.String());
      auto low = matchWithPropertyFilter(device, f.Property, op::GreaterOrEqual, parts[0], policyMap);
      if (!low) return Err("invalid property filter %q, %w", f.String(), low.error());
      auto high = matchWithPropertyFilter(device, f.Property, op::LessOrEqual, parts[1], policyMap);
      if (!high) return Err("invalid property filter %q, %w", f.String(), high.error());
      holds = *low && *high;
    } else {
      auto r = matchWithPropertyFilter(device, f.Property, f.Operator, f.Comparand, policyMap);
      if (!r) return Err("failed to use filter %q for device %s, %w", f.String(), device, r.error());
      holds = *r;
    }
    if (holds && logicalOperator == kOr) return true;
    if (!holds && logicalOperator == kAnd) return false;
  }
  return logicalOperator == kAnd;
}

// The layout the dates are written in, as the date parser names it.
constexpr std::string_view kDateLayout = "2006-01-02";

// The date parser's quoting: printable ASCII as it is (with \" and \\),
// every other byte as \xNN.
std::string DateQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

bool LeapYear(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int64_t month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && LeapYear(year)) return 29;
  return kDays[month - 1];
}

}  // namespace

std::string PropertyFilter::String() const { return Sprintf("%s %s %s", Property, Operator, Comparand); }

bool matchContainsString(std::string_view value, std::string_view part) { return unicode::ContainsFold(value, part); }

Result<int64_t> ParseDate(std::string_view text) {
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return Err("parsing time %s as %s: cannot parse %s as %s", DateQuote(text), DateQuote(kDateLayout),
               DateQuote(rest), DateQuote(elem));
  };
  auto outOfRange = [&](std::string_view what) { return Err("parsing time %s: %s out of range", DateQuote(text), what); };
  std::string_view rest = text;
  if (rest.size() < 4 || !IsDigit(rest, 0) || !IsDigit(rest, 1) || !IsDigit(rest, 2) || !IsDigit(rest, 3))
    return cannot(rest, "2006");
  int64_t year = std::stoi(std::string(rest.substr(0, 4)));
  rest.remove_prefix(4);
  int64_t parts[2] = {0, 0};
  const std::string_view elems[2] = {"01", "02"};
  for (int i = 0; i < 2; ++i) {
    if (rest.empty() || rest[0] != '-') return cannot(rest, "-");
    rest.remove_prefix(1);
    if (!IsDigit(rest, 0) || !IsDigit(rest, 1)) return cannot(rest, elems[i]);
    parts[i] = (rest[0] - '0') * 10 + (rest[1] - '0');
    rest.remove_prefix(2);
    if (i == 0 && (parts[0] < 1 || parts[0] > 12)) return outOfRange("month");
  }
  if (!rest.empty()) return Err("parsing time %s: extra text: %s", DateQuote(text), DateQuote(rest));
  if (parts[1] < 1 || parts[1] > DaysIn(parts[0], year)) return outOfRange("day");
  return year * 10000 + parts[0] * 100 + parts[1];
}

bool matchPropertyContains(std::string_view freeText, const std::vector<DeviceProperty>& properties,
                           const PolicyMap* policyMap, const DeviceWithModel& device) {
  if (freeText.empty()) return true;
  const std::string needle = unicode::ToLower(freeText);
  auto contains = [&](std::string_view value) {
    return !value.empty() && unicode::ToLower(value).find(needle) != std::string::npos;
  };
  auto searched = [&](std::string_view name) {
    return properties.empty() || std::find(properties.begin(), properties.end(), name) != properties.end();
  };
  const types::Device& d = device.Device;
  const std::pair<std::string_view, std::string_view> fields[] = {
      {"name", types::StringView(d.Name)},
      {"serial", d.DeviceID},
      {"address", types::StringView(d.IP)},
      {"modelName", types::StringView(d.ModelName)},
      {"hostname", types::StringView(d.Hostname)},
      {"firmwareVersion", types::StringView(d.FirmwareVersion)},
      {"SSDPFriendlyName", types::StringView(d.SSDPFriendlyName)},
  };
  for (const auto& [name, value] : fields)
    if (searched(name) && contains(value)) return true;
  if (d.Warranty && device.ModelInfoBySalesUnit) {
    const std::pair<std::string_view, std::string_view> dates[] = {
        {"endOfLife", types::StringView(device.ModelInfoBySalesUnit->EndOfLife)},
        {"endOfSupport", types::StringView(device.ModelInfoBySalesUnit->EndOfSupport)},
        {"warrantyDate", d.Warranty->WarrantyDate},
    };
    for (const auto& [name, value] : dates)
      if (searched(name) && contains(value)) return true;
  }
  if (policyMap != nullptr)
    if (const auto* policies = PoliciesOf(*policyMap, d.DeviceID))
      for (const auto& p : *policies)
        if (contains(types::StringView(p->Name))) return true;
  return false;
}

Result<bool> matchWithPropertyFilter(const DeviceWithModel& device, std::string_view property, std::string_view op,
                                     std::string_view comparand, const PolicyMap* policyMap) {
  const types::Device& d = device.Device;
  const auto* bySalesUnit = device.ModelInfoBySalesUnit ? &*device.ModelInfoBySalesUnit : nullptr;

  const std::pair<std::string_view, std::string_view> texts[] = {
      {"name", types::StringView(d.Name)},
      {"serial", d.DeviceID},
      {"address", types::StringView(d.IP)},
      {"hostname", types::StringView(d.Hostname)},
      {"modelName", types::StringView(d.ModelName)},
      {"SSDPFriendlyName", types::StringView(d.SSDPFriendlyName)},
  };
  for (const auto& [name, value] : texts)
    if (property == name) return matchString(property, value, op, comparand);

  if (property == "status") return matchInt(property, static_cast<int64_t>(d.Status()), op, comparand);
  if (property == "dailyNetworkLoss") return matchInt(property, OptInt(d.DailyNetworkLoss), op, comparand);
  if (property == "hasDefaultPassword") return matchBool(property, types::IsTrue(d.HasDefaultPassword), op, comparand);
  if (property == "isRootPasswordNotSet")
    return matchBool(property, types::IsTrue(d.IsRootPasswordNotSet), op, comparand);
  if (property == "firmwareVersion") return matchFirmware(property, types::StringView(d.FirmwareVersion), op, comparand);

  if (property == "endOfLife")
    return matchWarrantyDate(property, bySalesUnit && bySalesUnit->EndOfLife ? &*bySalesUnit->EndOfLife : nullptr, op,
                             comparand);
  if (property == "endOfSupport")
    return matchWarrantyDate(
        property, bySalesUnit && bySalesUnit->EndOfSupport ? &*bySalesUnit->EndOfSupport : nullptr, op, comparand);
  if (property == "warrantyDate")
    return matchWarrantyDate(property, d.Warranty ? &d.Warranty->WarrantyDate : nullptr, op, comparand);

  if (property == "devicePropertyAppID")
    return matchAny(d.InstalledApplications, [&](const types::InstalledApplication& a) {
      return matchInt(property, a.ID, op, comparand);
    });
  if (property == "devicePropertyAppName")
    return matchAny(d.InstalledApplications, [&](const types::InstalledApplication& a) {
      return matchString(property, a.Name, op, comparand);
    });
  if (property == "devicePropertyUserName") return matchUser(d, op, comparand, false);
  if (property == "devicePropertyUserRole") return matchUser(d, op, comparand, true);
  if (property == "devicePropertyPolicyTags") return matchPolicyTag(d, property, op, comparand, policyMap);
  if (property == "devicePropertyPolicyStatus") return matchPolicyStatus(d, property, op, comparand, policyMap);
  if (property == "devicePropertyIsLatestFirmware") return matchIsLatestFirmware(d, comparand);
  if (property == "devicePropertyHasUnsupportedFirmware") return matchHasUnsupportedFirmware(device, comparand);
  return Err("unsupported property filter");
}

Result<bool> matchFilter(std::string_view freeText, const std::vector<DeviceProperty>& properties,
                         const std::vector<PropertyFilter>& propertyFilters, const PolicyMap* policyMap,
                         const DeviceWithModel& device, std::string_view logicalOperator) {
  if (!propertyFilters.empty()) return matchWithPropertyFilters(propertyFilters, policyMap, device, logicalOperator);
  return matchPropertyContains(freeText, properties, policyMap, device);
}

}  // namespace nw::devices

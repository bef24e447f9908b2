// The device filter as tables: each row is a property, an operator, a
// stored value and a comparand, with the match or the error it gives; then
// the free-text search and the way filters combine.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "inventory/devices/filter.hpp"
#include "inventory/devices/fixture.hpp"
#include "util/format.hpp"

namespace dv = nw::devices;
using nw::types::DeviceWithModel;
using nw::types::PolicyStatus;

namespace {

constexpr const char* kDeviceText = "ACCC8E000001 http://10.0.0.5/";

DeviceWithModel Base() {
  auto d = nwtest::WithModel(nwtest::Dev("ACCC8E000001"));
  d.Device.Name = "lobby-cam";
  d.Device.ModelName = "VEXO P7101";
  d.Device.Hostname = "cam-1.local";
  d.Device.FirmwareVersion = "10.12.1";
  d.Device.SSDPFriendlyName = "Lobby Camera";
  return d;
}

std::shared_ptr<const nw::types::Policy> MakePolicy(const char* name, std::vector<std::string> tags,
                                                    PolicyStatus status, bool hidden) {
  nw::types::Policy p;
  p.ID = name;
  p.Name = name;
  p.Tags = std::move(tags);
  p.Hidden = hidden;
  p.DeviceConnections = std::vector<nw::types::DevicePolicyConnection>{nwtest::Conn("ACCC8E000001", status)};
  return std::make_shared<const nw::types::Policy>(std::move(p));
}

// The policies of the device in every row: a visible one in
// AppliedWithError tagged "lobby", a hidden one in Applied tagged "system".
dv::PolicyMap Policies() {
  return {{"ACCC8E000001",
           {MakePolicy("Lobby rules", {"lobby"}, PolicyStatus::AppliedWithError, false),
            MakePolicy("System", {"system"}, PolicyStatus::Applied, true)}}};
}

using Change = std::function<void(DeviceWithModel&)>;
void None(DeviceWithModel&) {}
void NoName(DeviceWithModel& d) { d.Device.Name.reset(); }
void NoFirmware(DeviceWithModel& d) { d.Device.FirmwareVersion.reset(); }
Change Loss(int n) {
  return [n](DeviceWithModel& d) { d.Device.DailyNetworkLoss = n; };
}
Change DefaultPassword(bool v) {
  return [v](DeviceWithModel& d) { d.Device.HasDefaultPassword = v; };
}
Change Warranty(const char* date) {
  return [date](DeviceWithModel& d) { d.Device.Warranty = nw::types::Warranty{"", date}; };
}
Change SalesUnit(const char* endOfLife, const char* endOfSupport) {
  return [=](DeviceWithModel& d) {
    d.ModelInfoBySalesUnit.emplace();
    d.ModelInfoBySalesUnit->EndOfLife = endOfLife;
    d.ModelInfoBySalesUnit->EndOfSupport = endOfSupport;
  };
}
void Apps(DeviceWithModel& d) {
  nw::types::InstalledApplication a, b;
  a.ID = 1;
  a.Name = "Storage";
  b.ID = 3;
  b.Name = "MotionGuard";
  d.Device.InstalledApplications = std::vector{a, b};
}
void Users(DeviceWithModel& d) {
  d.Device.Users = std::vector<nw::types::User>{{"viewer", "Viewer"}, {"root", "Administrator"}};
}
Change Online(bool credentials, bool own) {
  return [=](DeviceWithModel& d) {
    d.Device.NetworkStatus = nw::types::NetworkStatus::Reachable;
    d.Device.CredentialsStatus = credentials;
    d.Device.HasNwSpecificCredentials = own;
  };
}
Change Latest(bool latest, bool unknown) {
  return [=](DeviceWithModel& d) {
    d.Device.FirmwareInformation.emplace();
    d.Device.FirmwareInformation->IsLatest = latest;
    d.Device.FirmwareInformation->IsUnknown = unknown;
  };
}

struct Row {
  const char* property;
  const char* op;
  Change setup;
  const char* comparand;
  bool want;
  const char* err = nullptr;  // the cause after "failed to use filter ... for device ..., "
};

// The error text of a filter other than "[,]" on the base device.
std::string UseError(const Row& r) {
  return nw::Sprintf("failed to use filter %q for device %s, %s",
                     nw::Sprintf("%s %s %s", r.property, r.op, r.comparand), kDeviceText, r.err);
}

TEST(FilterTest, PropertyTable) {
  const Row rows[] = {
      // texts: byte order, case-sensitive; an empty value holds only for an empty comparand
      {"serial", "=", None, "ACCC8E000001", true},
      {"serial", "=", None, "accc8e000001", false},
      {"serial", "", None, "8e0000", true},
      {"serial", "!c", None, "8E0000", false},
      {"name", "!=", NoName, "x", false},
      {"name", "!=", None, "x", true},
      {"name", "=", NoName, "", true},
      {"name", "<", NoName, "", true},
      {"name", "bogus", NoName, "", true},
      {"name", "bogus", None, "x", false, "unsupported operator bogus"},
      {"name", "<", None, "m", true},
      {"name", ">", None, "Z", true},
      {"name", ">=", None, "lobby-cam", true},
      {"name", "<=", None, "lobby-ca", false},
      {"address", "", None, "10.0", true},
      {"hostname", "=", None, "cam-1.local", true},
      {"modelName", "", None, "p71", true},
      {"SSDPFriendlyName", "!c", None, "camera", false},
      // versions: part by part; an unset version is the empty text
      {"firmwareVersion", "!c", NoFirmware, "9", true},
      {"name", "!c", NoName, "9", false},
      {"firmwareVersion", ">", None, "10.9", true},
      {"firmwareVersion", "<", None, "10.9", false},
      {"firmwareVersion", "=", NoFirmware, "", true},
      {"firmwareVersion", "", None, "12.1", true},
      // integers
      {"dailyNetworkLoss", "[,]", Loss(1), "1,5", true},
      {"dailyNetworkLoss", "[,]", Loss(3), "1,5", true},
      {"dailyNetworkLoss", "[,]", Loss(5), "1,5", true},
      {"dailyNetworkLoss", "[,]", Loss(0), "1,5", false},
      {"dailyNetworkLoss", "[,]", Loss(6), "1,5", false},
      {"dailyNetworkLoss", "[,]", None, "1,5", false},
      {"dailyNetworkLoss", "", Loss(3), "3", false,
       "property dailyNetworkLoss is not a string and contains is not supported"},
      {"dailyNetworkLoss", "", None, "3", false},
      {"dailyNetworkLoss", "=", Loss(3), "abc", false,
       "failed to convert filter comperand to int, strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"dailyNetworkLoss", "=", None, "abc", false,
       "failed to convert filter comperand to int, strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"dailyNetworkLoss", ">", Loss(3), "-1", true},
      {"dailyNetworkLoss", "~", Loss(3), "1", false, "unsupported operator ~"},
      {"status", "=", None, "1", true},
      {"status", "=", Online(true, true), "4", true},
      {"status", "=", Online(true, false), "5", true},
      {"status", "<", Online(false, false), "4", true},
      // booleans: true orders before false; an unset flag is false
      {"hasDefaultPassword", "=", DefaultPassword(true), "TRUE", true},
      {"hasDefaultPassword", "=", DefaultPassword(false), "TRUE", false},
      {"hasDefaultPassword", "=", None, "f", true},
      {"hasDefaultPassword", "<", DefaultPassword(true), "false", true},
      {"hasDefaultPassword", "<", DefaultPassword(false), "true", false},
      {"hasDefaultPassword", ">", DefaultPassword(false), "1", true},
      {"hasDefaultPassword", "=", DefaultPassword(true), "yes", false,
       "failed to convert filter comperand to bool, strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"isRootPasswordNotSet", "!c", None, "true", false,
       "property isRootPasswordNotSet is not a string and contains is not supported"},
      // dates
      {"warrantyDate", ">=", Warranty("2025-06-30"), "2025-01-01", true},
      {"warrantyDate", "<", Warranty("2025-06-30"), "2025-01-01", false},
      {"warrantyDate", "=", Warranty("2025-06-30"), "2025-06-30", true},
      {"warrantyDate", "", Warranty("2025-06-30"), "2025-06-30", true},
      {"warrantyDate", "", Warranty("2025-06-30"), "2025", false,
       "failed to parse comperand \"2025\", parsing time \"2025\" as \"2006-01-02\": cannot parse \"\" as \"-\""},
      {"warrantyDate", "=", None, "2025", false},
      {"warrantyDate", "=", Warranty(""), "2025", false},
      {"warrantyDate", "=", Warranty("30.06.2025"), "2025-06-30", false,
       "failed to parse value \"30.06.2025\", parsing time \"30.06.2025\" as \"2006-01-02\": cannot parse "
       "\"30.06.2025\" as \"2006\""},
      {"warrantyDate", "=", Warranty("2025-06-30"), "2025-13-01", false,
       "failed to parse comperand \"2025-13-01\", parsing time \"2025-13-01\": month out of range"},
      {"warrantyDate", "=", Warranty("2025-06-30"), "2025-02-29", false,
       "failed to parse comperand \"2025-02-29\", parsing time \"2025-02-29\": day out of range"},
      {"warrantyDate", ">", Warranty("2024-02-29"), "2024-02-28", true},
      {"warrantyDate", "=", Warranty("2025-06-30"), "2025-6-30", false,
       "failed to parse comperand \"2025-6-30\", parsing time \"2025-6-30\" as \"2006-01-02\": cannot parse "
       "\"6-30\" as \"01\""},
      {"warrantyDate", "=", Warranty("2025-06-30"), "2025-06-30T00:00", false,
       "failed to parse comperand \"2025-06-30T00:00\", parsing time \"2025-06-30T00:00\": extra text: \"T00:00\""},
      {"endOfLife", "<", SalesUnit("2028-01-01", "2031-12-31"), "2030-01-01", true},
      {"endOfLife", "<", None, "2030-01-01", false},
      {"endOfSupport", "!c", SalesUnit("2028-01-01", "2031-12-31"), "2031-12-31", false},
      {"endOfSupport", "[,]", SalesUnit("2028-01-01", "2031-12-31"), "2031-01-01,2031-12-31", true},
      // any installed app
      {"devicePropertyAppID", "=", Apps, "3", true},
      {"devicePropertyAppID", "=", None, "3", false},
      {"devicePropertyAppID", "", Apps, "3", false,
       "property devicePropertyAppID is not a string and contains is not supported"},
      {"devicePropertyAppName", "", Apps, "motion", true},
      {"devicePropertyAppName", "=", Apps, "Motion", false},
      // any device user, "=" only
      {"devicePropertyUserName", "", Users, "root", false, "filter operator:  not supported"},
      {"devicePropertyUserName", "", None, "root", false},
      {"devicePropertyUserName", "=", Users, "root", true},
      {"devicePropertyUserName", "=", Users, "Root", false},
      {"devicePropertyUserRole", "=", Users, "Administrator", true},
      {"devicePropertyUserRole", "=", Users, "Operator", false},
      // policies: tags count hidden policies, statuses do not
      {"devicePropertyPolicyStatus", "", None, "2", true},
      {"devicePropertyPolicyStatus", "", None, "3", false},
      {"devicePropertyPolicyStatus", "!c", None, "3", true},
      {"devicePropertyPolicyStatus", "", None, "x", false,
       "failed to convert filter comperand to int, strconv.Atoi: parsing \"x\": invalid syntax"},
      {"devicePropertyPolicyStatus", "=", None, "2", false,
       "property devicePropertyPolicyStatus does not support operator ="},
      {"devicePropertyPolicyTags", "", None, "system", true},
      {"devicePropertyPolicyTags", "", None, "Lobby", false},
      {"devicePropertyPolicyTags", "!c", None, "garage", true},
      {"devicePropertyPolicyTags", "=", None, "lobby", false,
       "property devicePropertyPolicyTags does not support operator ="},
      // flags: every operator tests equality
      {"devicePropertyIsLatestFirmware", "!=", Latest(true, false), "true", true},
      {"devicePropertyIsLatestFirmware", "=", Latest(false, false), "true", false},
      {"devicePropertyIsLatestFirmware", "=", Latest(true, true), "true", false},
      {"devicePropertyIsLatestFirmware", "=", None, "yes", false},
      {"devicePropertyIsLatestFirmware", "=", Latest(true, false), "yes", false,
       "failed to convert filter comperand to bool: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"devicePropertyHasUnsupportedFirmware", "<", None, "false", true},
      {"devicePropertyHasUnsupportedFirmware", "=", None, "yes", false,
       "failed to convert filter comperand to bool: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"colour", "=", None, "red", false, "unsupported property filter"},
      {"Serial", "=", None, "ACCC8E000001", false, "unsupported property filter"},
  };
  const dv::PolicyMap policies = Policies();
  for (const auto& r : rows) {
    DeviceWithModel d = Base();
    r.setup(d);
    std::vector<dv::PropertyFilter> filters{{r.property, r.op, r.comparand}};
    auto got = dv::matchFilter("", {}, filters, &policies, d, "AND");
    std::string row = nw::Sprintf("%s %q %s", r.property, r.op, r.comparand);
    if (r.err == nullptr) {
      ASSERT_TRUE(got) << row << ": " << got.error().Message();
      EXPECT_EQ(*got, r.want) << row;
      continue;
    }
    ASSERT_FALSE(got) << row;
    if (std::string_view(r.op) == "[,]")
      EXPECT_EQ(got.error().Message(), nw::Sprintf("invalid property filter %q, %s",
                                                   nw::Sprintf("%s %s %s", r.property, r.op, r.comparand), r.err))
          << row;
    else
      EXPECT_EQ(got.error().Message(), UseError(r)) << row;
  }
}

TEST(FilterTest, BetweenNeedsTwoBounds) {
  struct Case {
    const char* comparand;
    const char* err;
  } cases[] = {
      {"1, 5",
       "invalid property filter \"dailyNetworkLoss [,] 1, 5\", failed to convert filter comperand to int, "
       "strconv.Atoi: parsing \" 5\": invalid syntax"},
      {"1,,5", "invalid property filter \"dailyNetworkLoss [,] 1,,5\""},
      {"1,", "invalid property filter \"dailyNetworkLoss [,] 1,\""},
      {" ,5", "invalid property filter \"dailyNetworkLoss [,]  ,5\""},
      {"15", "invalid property filter \"dailyNetworkLoss [,] 15\""},
  };
  for (const auto& c : cases) {
    DeviceWithModel d = Base();
    d.Device.DailyNetworkLoss = 0;  // the lower bound fails, so both bounds are read
    auto got = dv::matchFilter("", {}, {{"dailyNetworkLoss", "[,]", c.comparand}}, nullptr, d, "AND");
    ASSERT_FALSE(got) << c.comparand;
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

TEST(FilterTest, WithoutPolicyMapPolicyConditionsDoNotHold) {
  DeviceWithModel d = Base();
  for (const char* op : {"", "!c"}) {
    EXPECT_EQ(dv::matchFilter("", {}, {{"devicePropertyPolicyTags", op, "lobby"}}, nullptr, d, "AND").value(), false);
    EXPECT_EQ(dv::matchFilter("", {}, {{"devicePropertyPolicyStatus", op, "2"}}, nullptr, d, "AND").value(), false);
  }
  // A map without the device's entry: no policies.
  dv::PolicyMap empty;
  EXPECT_EQ(dv::matchFilter("", {}, {{"devicePropertyPolicyTags", "!c", "lobby"}}, &empty, d, "AND"), true);
}

TEST(FilterTest, HowFiltersCombine) {
  const DeviceWithModel d = Base();
  const dv::PropertyFilter yes{"serial", "=", "ACCC8E000001"}, no{"serial", "=", "X"};
  const dv::PropertyFilter broken{"dailyNetworkLoss", "=", "abc"};
  struct Case {
    std::vector<dv::PropertyFilter> filters;
    const char* logical;
    bool want;
    bool fails;
  } cases[] = {
      {{no, broken}, "AND", false, false},  // decided before the malformed filter
      {{yes, broken}, "OR", true, false},
      {{yes, broken}, "AND", false, true},
      {{no, broken}, "OR", false, true},
      {{yes, yes}, "AND", true, false},
      {{yes, no}, "AND", false, false},
      {{no, no}, "OR", false, false},
      {{no, yes}, "OR", true, false},
      {{yes}, "XOR", false, false},  // any other logical operator matches nothing
      {{yes}, "", false, false},
      {{yes}, "or", false, false},
  };
  for (const auto& c : cases) {
    auto got = dv::matchFilter("", {}, c.filters, nullptr, d, c.logical);
    EXPECT_EQ(!got, c.fails) << c.logical;
    if (got) {
      EXPECT_EQ(*got, c.want) << c.logical;
    }
  }
  // Property filters decide alone: the free text is ignored.
  EXPECT_EQ(dv::matchFilter("nothing like it", {}, {yes}, nullptr, d, "OR"), true);
  EXPECT_EQ(dv::matchFilter("lobby", {}, {no}, nullptr, d, "OR"), false);
}

TEST(FilterTest, FreeText) {
  const dv::PolicyMap policies = Policies();
  struct Case {
    const char* name;
    const char* text;
    std::vector<dv::DeviceProperty> properties;
    Change setup;
    bool want;
  } cases[] = {
      {"empty text matches all", "", {}, None, true},
      {"through the name, ignoring case", "CAM", {}, None, true},
      {"serial", "8e00", {}, None, true},
      {"address", "0.0.5", {}, None, true},
      {"host name", "1.LOCAL", {}, None, true},
      {"firmware version", "12.1", {}, None, true},
      {"SSDP friendly name", "lobby camera", {}, None, true},
      {"model name", "p7101", {}, None, true},
      {"nothing", "garage", {}, None, false},
      {"only the serial is searched", "cam", {"serial"}, None, false},
      {"policy names always count", "rules", {"serial"}, None, true},
      {"hidden policies' names too", "SYSTEM", {"serial"}, None, true},
      {"a name outside the list adds nothing", "cam", {"colour"}, None, false},
      {"a listed field", "cam", {"colour", "name"}, None, true},
      {"property names are exact", "cam", {"Name"}, None, false},
      {"end of life with warranty and sales unit", "2028",
       {},
       [](DeviceWithModel& d) {
         Warranty("2026-01-01")(d);
         SalesUnit("2028-01-01", "2031-12-31")(d);
       },
       true},
      {"end of life without warranty", "2028", {}, SalesUnit("2028-01-01", "2031-12-31"), false},
      {"warranty date without sales unit", "2026", {}, Warranty("2026-01-01"), false},
      {"end of support only when listed", "2031",
       {"endOfLife"},
       [](DeviceWithModel& d) {
         Warranty("2026-01-01")(d);
         SalesUnit("2028-01-01", "2031-12-31")(d);
       },
       false},
      {"letters outside ASCII", "\xc3\x84RGER", {}, [](DeviceWithModel& d) { d.Device.Name = "\xc3\xa4rger-cam"; },
       true},
      {"an unset field never contains text", "x", {"name"}, NoName, false},
  };
  for (const auto& c : cases) {
    DeviceWithModel d = Base();
    c.setup(d);
    EXPECT_EQ(dv::matchFilter(c.text, c.properties, {}, &policies, d, "OR"), c.want) << c.name;
  }
}

TEST(FilterTest, TextForms) {
  EXPECT_EQ((dv::PropertyFilter{"dailyNetworkLoss", "", "3"}.String()), "dailyNetworkLoss  3");
  EXPECT_EQ(nw::Sprintf("%q", dv::PropertyFilter{"name", "=", "a\"b"}), "\"name = a\\\"b\"");
}

}  // namespace

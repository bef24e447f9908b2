/*
 * Turns fleet descriptions in JSON into device plans and checks the serials, addresses, ports,
 * models, state and variants that come out, or the message when a plan is refused. No simulator is
 * started and no socket is opened: the tests call PlanFromJSON and the serial helpers directly. A
 * result is tested for success before its devices or its error are read, so a wrong outcome ends
 * the test instead of reading a value that is not there. Expected errors are matched as
 * substrings, so the text around them may change freely.
 */
#include "devicesim/fleet_plan.hpp"

#include <gtest/gtest.h>

namespace nw::devicesim {
namespace {

using nlohmann::json;

TEST(FleetPlan, CommandLineFleetFollowsTheDefaultPlan) {
  auto plan = PlanFromJSON(CommandLineFleet(300, "127.77.0.250", "pass", 80, 443));
  ASSERT_TRUE(plan) << plan.error().Message();
  // The size must hold before d[255] is indexed below, hence ASSERT and not EXPECT.
  ASSERT_EQ(plan->devices.size(), 300u);
  const auto& d = plan->devices;
  EXPECT_EQ(d[0].serial, "0A7700000001");
  // Serials count from 1 in hexadecimal: index 255 is number 256, which is 0x100.
  EXPECT_EQ(d[255].serial, "0A7700000100");
  EXPECT_EQ(d[0].address, "127.77.0.250");
  // .255 and .0 are skipped.
  EXPECT_EQ(d[4].address, "127.77.0.254");
  EXPECT_EQ(d[5].address, "127.77.1.1");
  EXPECT_EQ(d[0].model.prod_nbr, "P7101");
  EXPECT_EQ(d[1].model.prod_nbr, "M5102");
  EXPECT_EQ(d[0].firmware, "12.2.41");
  EXPECT_EQ(d[1].firmware, "11.11.73");
  EXPECT_EQ(d[0].http_port, 80);
  EXPECT_EQ(d[0].https_port, 443);
  EXPECT_EQ(d[7].state["rootPassword"], "pass");
}

// Settings for the whole fleet apply first, then the entry with index 2 is laid over its device
// member by member.
TEST(FleetPlan, DeviceEntriesOverrideThePlan) {
  json fleet = {{"count", 3},
                {"firstAddress", "127.80.0.1"},
                {"ports", {{"http", 8080}, {"https", 8443}}},
                {"serial", {{"prefix", "ABC"}, {"first", 16}}},
                {"models", {"Q9104", {{"base", "P7101"}, {"prodNbr", "P7199"}, {"hardwareId", "7A9.1"}}}},
                {"firmware", "9.80.3"},
                {"rootPassword", "pw"},
                {"variants", {{"auth", "digest,basic"}, {"delayMs", 5}}},
                {"devices",
                 {{{"index", 2},
                   {"serial", "FFFFFFFFFFFF"},
                   {"address", "127.80.9.9"},
                   {"ports", {{"https", 0}}},
                   {"state", {{"setup", true}}},
                   {"variants", {{"delayMs", nullptr}, {"profile", "older"}}}}}}};
  auto plan = PlanFromJSON(fleet);
  ASSERT_TRUE(plan) << plan.error().Message();
  const auto& d = plan->devices;
  // The first number, 16, is 0x10, padded to nine digits after the three-character prefix to make
  // twelve.
  EXPECT_EQ(d[0].serial, "ABC000000010");
  EXPECT_EQ(d[1].model.prod_nbr, "P7199");
  EXPECT_EQ(d[1].model.hardware_id, "7A9.1");
  // The model entry gives no resolutions, so this value comes from its base, P7101.
  EXPECT_EQ(d[1].model.resolutions.front(), "1920x1080");
  EXPECT_EQ(d[1].firmware, "9.80.3");
  EXPECT_EQ(d[1].http_port, 8080);
  EXPECT_EQ(d[2].serial, "FFFFFFFFFFFF");
  EXPECT_EQ(d[2].address, "127.80.9.9");
  // The entry names only https, so http keeps the fleet's 8080.
  EXPECT_EQ(d[2].http_port, 8080);
  EXPECT_EQ(d[2].https_port, 0);
  EXPECT_EQ(d[2].state, (json{{"rootPassword", "pw"}, {"setup", true}}));
  // A null in the entry removes the fleet's delayMs, while auth stays and profile is added.
  EXPECT_EQ(d[2].variants, (json{{"auth", "digest,basic"}, {"profile", "older"}}));
}

TEST(FleetPlan, RefusesFleetsThatCannotRun) {
  struct Case {
    json fleet;
    const char* error;
  };
  const Case cases[] = {
      {{{"count", 0}}, "count 0 must be from 1 to 65535"},
      {{{"cuont", 2}}, "unknown fleet member \"cuont\""},
      {{{"firstAddress", "10.0.0.1"}}, "not a loopback address"},
      {{{"firstAddress", "127.0.0.x"}}, "is not an IPv4 address"},
      {{{"count", 2}, {"devices", {{{"index", 1}, {"serial", "0A7700000001"}}}}}, "serial 0A7700000001 is used twice"},
      {{{"devices", {{{"serial", "0a7700000001"}}}}}, "is not 12 upper-case hexadecimal digits"},
      {{{"count", 2}, {"addresses", {"127.1.1.1", "127.1.1.1"}}}, "port 80 is used twice"},
      {{{"models", {"X1"}}}, "unknown model \"X1\""},
      {{{"variants", {{"auth", "ntlm"}}}}, "unknown authentication scheme \"ntlm\""},
      {{{"variants", {{"delyMs", 5}}}}, "unknown variant \"delyMs\""},
      {{{"state", {{"accounts", {{{"user", "a"}}}}}}}, "malformed device state"},
      {{{"ports", {{"http", 70000}}}}, "must be a number from 0 to 65535"},
  };
  for (const auto& c : cases) {
    auto plan = PlanFromJSON(c.fleet);
    ASSERT_FALSE(plan) << c.fleet.dump();
    EXPECT_NE(plan.error().Message().find(c.error), std::string::npos) << c.fleet.dump() << ": " << plan.error().Message();
  }
}

TEST(FleetPlan, OtherAddressesOnlyInANetworkNamespaceOfItsOwn) {
  const json fleet = {{"count", 2}, {"firstAddress", "10.77.8.254"}};
  auto host = PlanFromJSON(fleet);
  ASSERT_FALSE(host);
  EXPECT_NE(host.error().Message().find("only in a network namespace of its own"), std::string::npos);
  auto own = PlanFromJSON(fleet, {.any_address = true});
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(own->devices[1].address, "10.77.9.1");  // .255 and .0 are skipped
  // Lifting the loopback rule still leaves multicast, unspecified and broadcast addresses refused.
  for (const char* bad : {"224.0.0.251", "239.255.255.250", "0.0.0.0", "255.255.255.255"}) {
    auto p = PlanFromJSON({{"firstAddress", bad}}, {.any_address = true});
    ASSERT_FALSE(p) << bad;
    EXPECT_NE(p.error().Message().find("is not a unicast address"), std::string::npos) << p.error().Message();
  }
}

TEST(FleetPlan, SerialsAreTwelveUpperCaseHexDigits) {
  // Six digits after a six-character prefix fill the serial exactly, with no padding.
  EXPECT_EQ(PlannedSerial("0A7700", 0xABCDEF), "0A7700ABCDEF");
  EXPECT_TRUE(ValidSerial("0A1B2C3D4E5F"));
  EXPECT_FALSE(ValidSerial("0a1b2c3d4e5f"));
  EXPECT_FALSE(ValidSerial("0A1B2C3D4E5"));
}

}  // namespace
}  // namespace nw::devicesim

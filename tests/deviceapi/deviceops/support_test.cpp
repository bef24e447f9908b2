// API support detection on its own: version texts, the bit-set rules, the
// probes' failure rule, and hardware addresses.
#include <gtest/gtest.h>

#include "deviceapi/deviceops/fake_device.hpp"
#include "deviceapi/deviceops/hwaddr.hpp"
#include "deviceapi/deviceops/support.hpp"

namespace fetch = nw::deviceops::fetch;
namespace support = nw::deviceops::support;
namespace util = nw::deviceops::util;
namespace hc = nw::httpclient;
using deviceopstest::FakeDevice;

TEST(VexoOS, ParseAndCompare) {
  struct Case {
    std::string text;
    support::VexoOS want;
    std::string error;
  } cases[] = {
      {"10.12.220", {10, 12, 220}, ""},
      {"10.12.220.1", {10, 12, 220}, ""},
      {"4294967295.0.0", {4294967295u, 0, 0}, ""},
      {"10.12", {}, "failed to parse vexo os version"},
      {"", {}, "failed to parse vexo os version"},
      {"10.x.1", {}, "failed to parse vexo os minor version, strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"-1.0.0", {}, "failed to parse vexo os major version, strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"1.2. 3", {}, "failed to parse vexo os patch number, strconv.ParseUint: parsing \" 3\": invalid syntax"},
      {"4294967296.0.0", {}, "failed to parse vexo os major version, strconv.ParseUint: parsing \"4294967296\": value out of range"},
  };
  for (const auto& c : cases) {
    auto v = support::parseVexoOS(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(v) << c.text << ": " << v.error().Message();
    EXPECT_EQ(*v, c.want);
  }
  EXPECT_EQ(support::compareVexoOS({11, 10, 0}, {11, 5, 35}), 1);
  EXPECT_EQ(support::compareVexoOS({9, 80, 0}, {9, 80, 0}), 0);
  EXPECT_EQ(support::compareVexoOS({9, 79, 99}, {9, 80, 0}), -1);
}

TEST(QuiraCGISupport, Rules) {
  EXPECT_EQ(support::quiraCGISupport({9, 30, 0}, 1, 0), 506870u);
  EXPECT_EQ(support::quiraCGISupport({9, 79, 9}, 1, 1), 506870u);  // the capability counts from 9.80 only
  EXPECT_EQ(support::quiraCGISupport({8, 49, 0}, 1, 0), 506870u - 4352 - 65536);
  EXPECT_EQ(support::quiraCGISupport({8, 50, 0}, 1, 0), 506870u - 65536);
  EXPECT_EQ(support::quiraCGISupport({11, 10, 0}, 1, 0), (506870u | 1024) & ~32768u);
  EXPECT_EQ(support::quiraCGISupport({5, 0, 0}, 1, 0), 506870u - 64 - 32 - 2 - 4352 - 65536);
  for (int category : {2, 3, 4, 6}) EXPECT_EQ(support::quiraCGISupport({5, 0, 0}, category, 0), 329010u);
  EXPECT_EQ(support::quiraCGISupport({12, 4, 99}, 5, 0), 328994u);
  EXPECT_EQ(support::quiraCGISupport({4, 99, 0}, 7, 0), 0u);
  EXPECT_EQ(support::quiraCGISupport({12, 5, 0}, 0, 1), 0u);
  struct {
    const char* prod;
    int category;
  } categories[] = {{"F41", 1}, {"M51", 1}, {"P71", 1}, {"Q91", 1}, {"V1", 1}, {"X1", 1}, {"I71", 2}, {"S71", 3},
                    {"C71", 4}, {"A71", 5}, {"D71", 6}, {"T71", 7}, {"L71", 0}, {"p71", 0}, {"", 0}};
  for (const auto& c : categories) EXPECT_EQ(support::categoryOf(c.prod), c.category) << c.prod;
}

// Which probe failures end detection and which count as absence.
TEST(SupportsQuira, ProbeFailures) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    size_t remembered;  // 0: not supported, no error
  } cases[] = {
      {"absent everywhere", 404, "", 0},
      {"redirected", 302, "", 0},
      {"busy", 500, "", 4},
      {"forbidden", 403, "", 4},
      {"not JSON, not a parameter line", 200, "<html>", 4},
      // The brand document reads as one without a brand (absent); the
      // JSON-RPC calls fail; the parameter answer has no "=".
      {"JSON-RPC error", 200, R"({"error":{"code":1,"message":"m"}})", 3},
      {"empty brands", 200, R"({"data":{"propertyList":{}},"Brand":{}})", 1},
  };
  for (const auto& c : cases) {
    FakeDevice dev;
    dev.scheme = FakeDevice::Scheme::None;
    dev.answer = [&](const deviceopstest::Seen&) { return hc::MakeResponse(c.status, c.body); };
    fetch::Client client{.BaseURL = "http://192.0.2.9/", .Username = "root",
                         .AuthTransport = std::make_shared<fetch::AuthTransport>(dev.Transport())};
    auto ok = support::supportsQuira(nw::Context::Background(), client);
    EXPECT_EQ(dev.Requests().size(), 4u) << c.name;
    if (c.remembered > 0) {
      ASSERT_FALSE(ok) << c.name;
      EXPECT_EQ(ok.error().Causes().size(), c.remembered) << c.name << ": " << ok.error().Message();
    } else {
      ASSERT_TRUE(ok) << c.name << ": " << ok.error().Message();
      EXPECT_FALSE(*ok) << c.name;
    }
  }
  // A brand from a later probe ends the check at once.
  FakeDevice dev;
  dev.scheme = FakeDevice::Scheme::None;
  dev.answer = [](const deviceopstest::Seen& s) {
    if (s.URL.find("basicdeviceinfo") != std::string::npos)
      return hc::MakeResponse(200, R"({"data":{"propertyList":{"Brand":"VEXO"}}})");
    return hc::MakeResponse(503, "");
  };
  fetch::Client client{.BaseURL = "http://192.0.2.9/", .AuthTransport = std::make_shared<fetch::AuthTransport>(dev.Transport())};
  auto ok = support::supportsQuira(nw::Context::Background(), client);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(dev.Requests().size(), 2u);
}

TEST(HardwareAddr, ParseMAC) {
  struct Case {
    std::string text;
    int bits;
    std::string string;
  } cases[] = {
      {"02:00:5e:aa:bb:cc", 48, "02005EAABBCC"},
      {"0200.5eaa.bbcc", 48, "02005EAABBCC"},
      {"02-00-5e-aa-bb-cc", 48, "02005EAABBCC"},
      {"02005eaabbcc", 48, "02005EAABBCC"},
      {"02005EAABBCC", 48, "02005EAABBCC"},
      {"00:00:00:00:00:01", 48, "000000000001"},
      {"02:00:5e:ff:fe:aa:bb:cc", 64, "02005EFFFEAABBCC"},
      {"0200.5eff.feaa.bbcc", 64, "02005EFFFEAABBCC"},
      {"02005efffeaabbcc", 64, "02005EFFFEAABBCC"},
      {"02:00-5e:aa:bb:cc", 0, ""},
      {"02:00:5e:aa:bb", 0, ""},
      {"02:00:5e:aa:bb:cg", 0, ""},
      {"0200:5eaa:bbcc", 0, ""},
      {"0200.5eaa-bbcc", 0, ""},
      {"02005eaabbc", 0, ""},
      {"0200", 0, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    auto a = util::ParseMAC(c.text);
    EXPECT_EQ(a.Bits(), c.bits) << c.text;
    EXPECT_EQ(a.IsValid(), c.bits != 0) << c.text;
    EXPECT_EQ(a.String(), c.string) << c.text;
    EXPECT_EQ(a.MarshalJSON(), "\"" + c.string + "\"") << c.text;
  }
}

// The registry's own device requests against simulated devices: the
// credential check (working, wrong and unreachable), the basic-information
// request (its answers, refusals and malformed answers, the size bound, the
// caller's context), and what the devices recorded of both.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "httpclient/http.hpp"
#include "inventory/devices/fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace dv = nw::devices;
using nlohmann::json;
using nw::testing::DeviceSim;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// One simulated device per test, so that what one sends never shows among
// another's recorded requests.
enum Dev { kCredentials, kInfo, kExactBody, kJsonError, kStatus500, kNotJSON, kHuge, kHang, kBasic, kOffline, kCount };

constexpr std::string_view kProbe = "/vexo-cgi/admin/pwdgrp.cgi?action=get";

bool HasHeader(const json& rec, std::string_view name) {
  for (const auto& h : rec["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), name)) return true;
  return false;
}

json Answer(json a) {
  a["path"] = "vexo-cgi/basicdeviceinfo.cgi";
  return json::array({a});
}

class RegistryDeviceSim : public nwtest::RegistryStore {
 protected:
  static void SetUpTestSuite() {
    json devices = json::array();
    for (int i = 0; i < kCount; ++i) devices.push_back({{"model", "P7101"}});
    devices[kExactBody]["variants"] = {
        {"answers", Answer({{"method", "POST"},
                            {"bodyContains", std::string(dv::kBasicDeviceInfoBody)},
                            {"status", 200},
                            {"contentType", "application/json"},
                            {"body", R"({"apiVersion":"1.3","data":{"propertyList":{"Brand":"exact"}}})"}})}};
    devices[kJsonError]["variants"] = {{"jsonErrors", {{"getAllProperties", {{"code", 2001}, {"message", "x"}}}}}};
    devices[kStatus500]["variants"] = {{"answers", Answer({{"status", 500}, {"body", "Internal error"}})}};
    devices[kNotJSON]["variants"] = {
        {"answers", Answer({{"status", 200}, {"contentType", "text/html"}, {"body", "<html>no JSON here</html>"}})}};
    devices[kHuge]["variants"] = {
        {"answers", Answer({{"status", 200}, {"contentType", "application/json"},
                            {"body", R"({"apiVersion":"1.3","context":")" + std::string((1u << 20) + 10, 'a') + "\"}"}})}};
    devices[kHang]["variants"] = {{"hang", true}};
    devices[kBasic]["variants"] = {{"auth", "basic"}};
    devices[kOffline]["variants"] = {{"offline", true}};
    sim_ = new DeviceSim({.fleet = {{"count", kCount}, {"rootPassword", "pass"}, {"devices", devices}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }

  static const nw::testing::SimDevice& Sim(Dev d) { return sim_->Device(d); }
  // The stored record of the simulated device, with the root credentials.
  static nw::types::Device Record(Dev d) {
    nw::types::Device r = nwtest::Dev(Sim(d).serial, Sim(d).address);
    r.PresentationURL = Sim(d).HttpURL();
    r.Username = "root";
    r.Password = "pass";
    return r;
  }
  // The requests a device recorded after `seq`, other than the probes,
  // once at least `n` are there.
  static json Calls(Dev d, size_t n) {
    json got;
    DeviceSim::WaitFor(
        [&] {
          got = json::array();
          for (const auto& r : sim_->Requests(Sim(d).serial))
            if (r["target"] != kProbe || HasHeader(r, "Authorization")) got.push_back(r);
          return got.size() >= n;
        },
        5s);
    return got;
  }

  const nw::Context ctx = nw::Context::Background();
  static DeviceSim* sim_;
};

DeviceSim* RegistryDeviceSim::sim_ = nullptr;

TEST_F(RegistryDeviceSim, CredentialCheck) {
  auto device = Record(kCredentials);
  auto works = registry->CheckDeviceCredentials(ctx, "root", "pass", device);
  ASSERT_TRUE(works) << works.error().Message();
  EXPECT_TRUE(*works);
  auto wrong = registry->CheckDeviceCredentials(ctx, "root", "wrong", device);
  ASSERT_TRUE(wrong) << wrong.error().Message();
  EXPECT_FALSE(*wrong);
  EXPECT_EQ(registry->checkDeviceCredentials(ctx, "root", "wrong", device).value(), 401);
  EXPECT_EQ(registry->checkDeviceCredentials(ctx, "root", "pass", device).value(), 200);

  auto calls = Calls(kCredentials, 4);
  ASSERT_EQ(calls.size(), 4u) << calls.dump(1);
  for (const auto& c : calls) {
    EXPECT_EQ(c["method"], "GET");
    EXPECT_EQ(c["target"], kProbe);
    EXPECT_EQ(c["bodySize"], 0);
    EXPECT_FALSE(HasHeader(c, "Vexo-Orig-sw")) << c.dump();
  }

  // A device that refuses connections: the transport failure.
  auto refused = registry->CheckDeviceCredentials(ctx, "root", "pass", Record(kOffline));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr(Sim(kOffline).address));
}

TEST_F(RegistryDeviceSim, BasicInformation) {
  auto info = registry->getBasicDeviceInfo(ctx, Record(kInfo));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->SerialNumber, Sim(kInfo).serial);
  EXPECT_EQ(info->HardwareID, "7A1.1");
  EXPECT_EQ(info->ProdNbr, "P7101");
  EXPECT_EQ(info->ProdShortName, "VEXO P7101");
  EXPECT_EQ(info->Brand, "VEXO");
  EXPECT_FALSE(info->Version.empty());
  EXPECT_FALSE(info->SystemOnChip.empty());

  auto calls = Calls(kInfo, 1);
  ASSERT_EQ(calls.size(), 1u) << calls.dump(1);
  EXPECT_EQ(calls[0]["method"], "POST");
  EXPECT_EQ(calls[0]["target"], "/vexo-cgi/basicdeviceinfo.cgi");
  EXPECT_EQ(calls[0]["bodySize"], 51);
  EXPECT_FALSE(HasHeader(calls[0], "Vexo-Orig-sw"));
  EXPECT_TRUE(HasHeader(calls[0], "Authorization"));
}

// The device answers this way only to a body that contains the 51 bytes;
// with the recorded size of 51 the body is exactly them.
TEST_F(RegistryDeviceSim, TheBodyByteForByte) {
  auto info = registry->getBasicDeviceInfo(ctx, Record(kExactBody));
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Brand, "exact");
  auto calls = Calls(kExactBody, 1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["bodySize"], 51);
}

TEST_F(RegistryDeviceSim, RefusalsAndMalformedAnswers) {
  struct Case {
    Dev dev;
    std::string want;
  } cases[] = {
      {kJsonError, "cgi response error: 2001, x"},
      {kStatus500, "unexpected status 500"},
      {kNotJSON, "failed to parse response: invalid JSON"},
  };
  for (const auto& c : cases) {
    auto info = registry->getBasicDeviceInfo(ctx, Record(c.dev));
    ASSERT_FALSE(info) << c.want;
    EXPECT_EQ(info.error().Message(), c.want);
  }
  auto wrong = Record(kInfo);
  wrong.Password = "wrong";
  auto refused = registry->getBasicDeviceInfo(ctx, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unexpected status 401");
  auto offline = registry->getBasicDeviceInfo(ctx, Record(kOffline));
  ASSERT_FALSE(offline);
  EXPECT_THAT(offline.error().Message(), StartsWith("failed to do request: "));
}

TEST_F(RegistryDeviceSim, AnswerOverOneMebibyte) {
  auto info = registry->getBasicDeviceInfo(ctx, Record(kHuge));
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), StartsWith("failed to ready body: "));
  EXPECT_TRUE(info.error().Is(nw::httpclient::ErrBodyTooLarge)) << info.error().Message();
}

// A device that never answers holds the request only as long as the
// caller's context lives.
TEST_F(RegistryDeviceSim, BoundToTheCallersContext) {
  auto [limited, cancel] = nw::WithTimeout(ctx, 300ms);
  auto start = std::chrono::steady_clock::now();
  auto info = registry->getBasicDeviceInfo(limited, Record(kHang));
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), StartsWith("failed to do request: "));
  auto works = registry->CheckDeviceCredentials(limited, "root", "pass", Record(kHang));
  ASSERT_FALSE(works);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  cancel();
}

// Basic towards a plain-HTTP device only while the setting allows it, as
// it stands at each request.
TEST_F(RegistryDeviceSim, BasicFollowsTheSetting) {
  auto device = Record(kBasic);
  auth->basic = false;
  auto refused = registry->CheckDeviceCredentials(ctx, "root", "pass", device);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), HasSubstr("Device is using HTTP Basic, which is disabled for this request"));
  auto info = registry->getBasicDeviceInfo(ctx, device);
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().Message(), HasSubstr("which is disabled for this request"));
  auth->basic = true;
  EXPECT_EQ(registry->CheckDeviceCredentials(ctx, "root", "pass", device).value(), true);
  EXPECT_TRUE(registry->getBasicDeviceInfo(ctx, device));
}

}  // namespace

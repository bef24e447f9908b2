// The factory's clients: one shared transport that keeps each device's
// credentials and challenge, so a later client sends credentials at once;
// Basic over plain http refused; the header and time-out of every client.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "deviceapi/dvcops/dvcops.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace ops = nw::deviceops::ops;
using nlohmann::json;
using nw::testing::DeviceSim;

namespace {

const nw::Context ctx = nw::Context::Background();

int Count(const json& requests, int status) {
  int n = 0;
  for (const auto& r : requests) n += r["status"] == status;
  return n;
}

bool HasAuthorization(const json& request, std::string_view scheme) {
  for (const auto& h : request["headers"])
    if (nw::EqualFold(h[0].get<std::string>(), "Authorization") && h[1].get<std::string>().starts_with(scheme)) return true;
  return false;
}

}  // namespace

class Factory : public ::testing::Test {
 protected:
  enum { kDigest, kBasic, kCount = 6 };
  static void SetUpTestSuite() {
    sim_ = new DeviceSim({.fleet = {{"count", kCount},
                                    {"rootPassword", "pass"},
                                    {"models", {"P7101"}},
                                    {"firmware", {"11.11.73"}},
                                    {"devices", {{{"index", kBasic}, {"variants", {{"auth", "basic"}}}}}}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  static const nw::testing::SimDevice& D(int i) { return sim_->Device(static_cast<size_t>(i)); }
  static DeviceSim* sim_;
};
DeviceSim* Factory::sim_ = nullptr;

TEST_F(Factory, ClientsShareTheDeviceCredentials) {
  const auto& d = D(kDigest);
  auto first = nw::dvcops::NewClient(ctx, "root", "pass", d.HttpURL());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->FetchClient().Timeout, std::chrono::seconds(15));
  EXPECT_EQ(first->FetchClient().AuthTransport, nw::dvcops::Transport());
  EXPECT_EQ(first->FetchClient().DefaultHeaders.at("Vexo-Orig-sw"), "true");
  json seen = sim_->Requests(d.serial);
  EXPECT_EQ(Count(seen, 401), 1);
  for (const auto& r : seen) {
    bool header = false;
    for (const auto& h : r["headers"]) header = header || (nw::EqualFold(h[0].get<std::string>(), "Vexo-Orig-sw") && h[1] == "true");
    EXPECT_TRUE(header) << r["target"];
  }

  // A later client for the device answers the stored challenge at once.
  sim_->ClearRequests(d.serial);
  auto second = nw::dvcops::NewClient(ctx, "root", "pass", d.HttpURL());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(first->APISupport(), second->APISupport());
  seen = sim_->Requests(d.serial);
  EXPECT_FALSE(seen.empty());
  EXPECT_EQ(Count(seen, 401), 0) << seen.dump();
  ASSERT_TRUE(second->SetUser(ctx, "factory", "Factory-1", ops::Role::ViewerOperator, ""));
  EXPECT_TRUE(second->RemoveUser(ctx, "factory"));
}

TEST_F(Factory, BasicOnlyOverHTTPS) {
  const auto& d = D(kBasic);
  auto plain = nw::dvcops::NewClient(ctx, "root", "pass", d.HttpURL());
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().Is(ops::ErrUnexpectedDeviceResponse)) << plain.error().Message();
  EXPECT_NE(plain.error().Message().find("auth scheme not allowed"), std::string::npos) << plain.error().Message();
  for (const auto& r : sim_->Requests(d.serial)) EXPECT_FALSE(HasAuthorization(r, "Basic")) << r["target"];

  auto tls = nw::dvcops::NewClient(ctx, "root", "pass", d.HttpsURL());
  ASSERT_TRUE(tls) << tls.error().Message();
  EXPECT_TRUE(tls->GetUsers(ctx));
}

TEST_F(Factory, URLErrorsComeBackUnchanged) {
  auto bad = nw::dvcops::NewClient(ctx, "root", "pass", "http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().Is(ops::ErrInvalidArgument));
  EXPECT_EQ(bad.error().Message(), "parse \"http://[::1\": invalid URL");
  auto secret = nw::dvcops::NewClient(ctx, "root", "pass", "http://root:hunter2@[::1");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().Message().find("hunter2"), std::string::npos) << secret.error().Message();
}

// Workers on several devices at once through the one transport.
TEST_F(Factory, ConcurrentClients) {
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      const auto& d = D(2 + t % 4);
      for (int i = 0; i < 3; ++i) {
        auto c = nw::dvcops::NewClient(ctx, "root", "pass", d.HttpURL());
        if (!c || !c->GetUsers(ctx)) ++failures;
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
  // Each device asked for credentials at most once per request that came
  // before its challenge was stored.
  for (int i = 2; i < 6; ++i) EXPECT_LE(Count(sim_->Requests(D(i).serial), 401), 2) << i;
}

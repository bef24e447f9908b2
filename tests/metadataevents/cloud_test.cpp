// The schedules getter and the event sender against the simulated cloud's
// metadata event service, over mutual TLS with a client certificate of the
// cloud-client CA.

#include <gtest/gtest.h>

#include "cloudenv/table.hpp"
#include "cloudsim/cloudsim_fixture.hpp"
#include "httpclient/curl_transport.hpp"
#include "metadataevents/cloudevents.hpp"
#include "metadataevents/schedules.hpp"
#include "support/fake_time.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using json = nlohmann::json;

class MetadataCloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new nw::testing::CloudSim(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    cloud_->Control("POST", "/control/metadataevents", {{"clear", true}});
    auto cert = cloud_->Control("POST", "/control/metadataevents/clientcert", {{"commonName", "site-1"}});
    httpclient::TransportOptions o;
    o.TLS.ExtraRootCAsPEM = cloud_->CAPEM();
    o.TLS.CertificatePEM = cert["certPem"];
    o.TLS.PrivateKeyPEM = cert["keyPem"];
    auto t = httpclient::NewCurlTransport(o);
    ASSERT_TRUE(t);
    doer_ = ClientDoer(httpclient::Client(*t));
    std::string base = cloud_->Settings()["cloud"]["services"]["metadataEvents"];
    config_ = {.BackendURL = ReplaceAll(base, "{env}", "prod"), .OrgID = "org1", .SiteID = "site-1"};
  }
  static nw::testing::CloudSim* cloud_;
  DoerPtr doer_;
  Config config_;
};
nw::testing::CloudSim* MetadataCloud::cloud_ = nullptr;

TEST_F(MetadataCloud, Schedules) {
  json body = {{"schedules", {{{"topic", "relay"}, {"status", "enabled"}, {"periods", "x"}}}}};
  cloud_->Control("POST", "/control/metadataevents",
                  {{"schedules", {{"ACCC8E000001", body}}},
                   {"schedulesAnswer", {{"ACCC8E000002", 404}, {"ACCC8E000003", 503}, {"ACCC8E000004", 204},
                                        {"ACCC8E000005", "reset"}}}});
  schedulesGetter g(config_, doer_);
  auto one = g.getDeviceSchedules(Context::Background(), "ACCC8E000001");
  ASSERT_FALSE(one.err) << one.err->Message();
  ASSERT_EQ(one.schedules.size(), 1u);
  EXPECT_EQ(one.schedules[0].Topic, "relay");
  auto none = g.getDeviceSchedules(Context::Background(), "ACCC8E0000FF");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.schedules.empty());
  struct Case {
    std::string key;
    bool retry;
    std::string err;
  } cases[] = {
      {"ACCC8E000002", false, "get schedules failed with status: 404 Not Found, corrID: "},
      {"ACCC8E000003", true, "failed to get schedules from backend, status: 503 Service Unavailable"},
      {"ACCC8E000004", false, "get schedules failed with status: 204 No Content, corrID: "},
      {"ACCC8E000005", true, ""},
  };
  for (const auto& c : cases) {
    auto got = g.getDeviceSchedules(Context::Background(), c.key);
    ASSERT_TRUE(got.err) << c.key;
    EXPECT_EQ(got.retry, c.retry) << c.key << ": " << got.err->Message();
    EXPECT_TRUE(got.err->Message().starts_with(c.err)) << got.err->Message();
  }
  EXPECT_EQ(cloud_->State("metadataevents")["fetches"]["ACCC8E000001"], 1);
}

TEST_F(MetadataCloud, EventsWithTheirEnvelope) {
  auto time = std::make_shared<nwtest::FakeTime>();
  eventSender s({.config = config_, .doer = doer_, .Time = time});
  ASSERT_TRUE(s.Start(Context::Background()));
  EventJSON e{.LocalAddress = "10.0.0.5", .UtcTimeStamp = "2026-01-05T09:30:00Z", .Topic = "T",
              .Data = {{"LogicalState", "active"}}};
  ASSERT_TRUE(s.sendMetadataEvent(Context::Background(), "ACCC8E000001", "relay", e));
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return cloud_->State("metadataevents")["events"].size() == 1; }));
  s.Stop();
  auto got = cloud_->State("metadataevents")["events"][0];
  EXPECT_EQ(got["userAgent"], "VEXOMetadataService");
  EXPECT_EQ(got["contentType"], "application/json");
  EXPECT_TRUE(got["correlationId"].get<std::string>().starts_with("vexo-metadata-events-ACCC8E000001-"));
  EXPECT_EQ(got["clientSubject"], "CN=site-1");
  auto env = got["envelope"];
  EXPECT_EQ(env["type"], "com.vexo.mes.event.relay");
  EXPECT_EQ(env["arn"], "arn:organization:org1::");
  EXPECT_EQ(env["data"]["serial"], "ACCC8E000001");
  EXPECT_EQ(env["data"]["eventData"]["data"][0]["value"], "active");
}

TEST_F(MetadataCloud, ScriptedAnswers) {
  auto time = std::make_shared<nwtest::FakeTime>();
  eventSender s({.config = config_, .doer = doer_, .Time = time});
  struct Case {
    json script;
    std::string err;
  } cases[] = {
      {{201}, "failed to send event to backend, statusCode 201, body: {\"message\": \"scripted\"}"},
      {{200}, "failed to send event to backend, statusCode 200, body: {\"message\": \"scripted\"}"},
      {{"reset"}, "could not send request: "},
      {{503, 503, 503}, "failed to send event to backend after 3 attempts"},
  };
  for (const auto& c : cases) {
    cloud_->Control("POST", "/control/metadataevents", {{"clear", true}, {"events", c.script}});
    std::atomic<bool> done{false};
    Result<void> r;
    std::thread t([&] {
      r = s.retrySendMetadataEvent(Context::Background(), "ACCC8E000001", "{}", 3);
      done = true;
    });
    while (!done) {
      if (time->WaitForTimerDueIn(std::chrono::seconds(1), std::chrono::milliseconds(20))) time->Advance(std::chrono::seconds(1));
    }
    t.join();
    ASSERT_FALSE(r) << c.script.dump();
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
  }
}

}  // namespace
}  // namespace nw::metadataevents

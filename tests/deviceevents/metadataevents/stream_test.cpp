// The collector's streams end to end: the simulated devices' event stream,
// the simulated cloud's schedules and events over mutual TLS.

#include <gtest/gtest.h>

#include "deviceevents/metadataevents/collector.hpp"
#include "fixed_info.hpp"
#include "httpclient/curl_transport.hpp"
#include "support/fake_time.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using testing::FixedInfo;
using json = nlohmann::json;
using namespace std::chrono_literals;

// A schedule for relay events, in force from 2020 to 2040.
json RelaySchedule() {
  std::string ical =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:all\r\nDTSTAMP:20200101T000000Z\r\n"
      "DTSTART:20200101T000000Z\r\nDTEND:20400101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return {{"schedules", {{{"topic", "relay"}, {"status", "enabled"}, {"periods", ical}}}}};
}

class Streams : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cloud_ = new nw::testing::CloudSim();
    sim_ = new nw::testing::DeviceSim({.fleet = {{"count", 3}, {"rootPassword", "pass"}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    delete cloud_;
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
  void TearDown() override {
    if (mec_) (void)mec_->StopWorkers();
    for (size_t i = 0; i < 3; ++i) {
      sim_->Control("PUT", "/devices/" + sim_->Device(i).serial + "/variants", json::object());
      sim_->PatchState(sim_->Device(i).serial, {{"params",
                                                 {{"System.HTTPAuthRTSPOverHTTP", "no"},
                                                  {"Network.RTSP.AuthenticateRTSPOverHTTP", "off"}}}});
    }
  }
  void Make(std::vector<CollectorOption> options = {}) {
    mec_ = MetadataEventCollector::NewMetadataEventCollector(doer_, config_, std::move(options));
    ASSERT_TRUE(mec_->StartWorkers(Context::Background()));
  }
  std::shared_ptr<Device> Dev(size_t i, bool https = false, const std::string& password = "pass") {
    const auto& d = sim_->Device(i);
    std::string base = https ? d.HttpsURL() : d.HttpURL();
    return std::make_shared<Device>(std::make_shared<FixedInfo>(base, "root", password), d.serial, d.serial);
  }
  void SetSchedules(size_t i, const json& body) {
    cloud_->Control("POST", "/control/metadataevents", {{"schedules", {{sim_->Device(i).serial, body}}}});
  }
  json Stream(size_t i) { return sim_->Control("GET", "/devices/" + sim_->Device(i).serial + "/stream"); }
  // Waits until the device has seen `n` PLAY requests (its stream plays).
  bool WaitPlays(size_t i, size_t n) {
    return nw::testing::CloudSim::WaitFor([&] {
      size_t plays = 0;
      json s = Stream(i);
      for (const auto& r : s["rtsp"])
        if (r.get<std::string>().starts_with("PLAY ")) ++plays;
      return plays >= n;
    });
  }
  void Inject(size_t i) {
    json e = {{"topic", "tns1:Device/Trigger/Relay"}, {"utcTime", "2026-01-05T09:30:00Z"},
              {"data", {{"LogicalState", "active"}}}};
    sim_->Control("POST", "/devices/" + sim_->Device(i).serial + "/events", e);
  }
  int Count(size_t i) {
    auto c = cloud_->State("metadataevents")["counts"];
    return c.value(sim_->Device(i).serial, 0);
  }

  static nw::testing::CloudSim* cloud_;
  static nw::testing::DeviceSim* sim_;
  DoerPtr doer_;
  Config config_;
  std::shared_ptr<MetadataEventCollector> mec_;
};
nw::testing::CloudSim* Streams::cloud_ = nullptr;
nw::testing::DeviceSim* Streams::sim_ = nullptr;

TEST_F(Streams, ScheduledEventsReachTheCloudAndEmptySchedulesPause) {
  Make();
  SetSchedules(0, RelaySchedule());
  ASSERT_TRUE(mec_->Start(Dev(0)));
  ASSERT_TRUE(WaitPlays(0, 1)) << Stream(0).dump();
  EXPECT_EQ(Stream(0)["open"], 1);
  Inject(0);
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return Count(0) == 1; }));
  auto got = cloud_->State("metadataevents")["events"][0];
  EXPECT_EQ(got["envelope"]["type"], "com.vexo.mes.event.relay");
  EXPECT_EQ(got["envelope"]["data"]["serial"], sim_->Device(0).serial);
  EXPECT_EQ(got["clientSubject"], "CN=site-1");
  // The RTSP requests: DESCRIBE against the assumed challenge, SETUP and
  // PLAY with the device's own.
  std::vector<std::string> rtsp = Stream(0)["rtsp"];
  ASSERT_GE(rtsp.size(), 3u);
  EXPECT_TRUE(rtsp[0].starts_with("DESCRIBE rtsp://")) << rtsp[0];
  EXPECT_NE(rtsp[1].find("CSeq: 195"), std::string::npos);

  // Empty schedules pause: the device's tunnel closes.
  SetSchedules(0, json::object());
  ASSERT_TRUE(mec_->UpdateSchedules({sim_->Device(0).serial, sim_->Device(0).serial}));
  EXPECT_FALSE(mec_->IsRunning(sim_->Device(0).serial));
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return Stream(0)["open"] == 0; }));
  // Non-empty ones resume it.
  SetSchedules(0, RelaySchedule());
  ASSERT_TRUE(mec_->UpdateSchedules({sim_->Device(0).serial, ""}));
  ASSERT_TRUE(WaitPlays(0, 2));
  mec_->Stop(sim_->Device(0).serial);
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return Stream(0)["open"] == 0; }));
}

TEST_F(Streams, AuthenticatedLegsOverHttps) {
  sim_->PatchState(sim_->Device(1).serial, {{"params",
                                             {{"System.HTTPAuthRTSPOverHTTP", "yes"},
                                              {"Network.RTSP.AuthenticateRTSPOverHTTP", "on"}}}});
  std::string serial = sim_->Device(1).serial;
  Make({WithAuthRtspOverHTTP([serial](const std::string& id) { return id == serial; })});
  SetSchedules(1, RelaySchedule());
  ASSERT_TRUE(mec_->Start(Dev(1, true)));
  ASSERT_TRUE(WaitPlays(1, 1)) << Stream(1).dump();
  Inject(1);
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return Count(1) == 1; }));
  // The RTSP requests went unchanged: the HTTP legs carried the credentials.
  std::vector<std::string> rtsp = Stream(1)["rtsp"];
  EXPECT_NE(rtsp.back().find("Authorization: Digest\r\n"), std::string::npos) << rtsp.back();
}

// The pauses on the injectable clock: failing attempts wait ever longer,
// one that reached the session line starts again from the short pauses.
TEST_F(Streams, PausesGrowWhileFailingAndShrinkAfterASession) {
  auto time = std::make_shared<nwtest::FakeTime>();
  Make({WithTime(time)});
  std::string serial = sim_->Device(2).serial;
  sim_->PatchVariants(serial, {{"stream", "get404"}});
  SetSchedules(2, RelaySchedule());
  auto gets = [&] {
    int n = 0;
    for (const auto& r : sim_->Requests(serial))
      if (r.value("path", "") == "vexo-media/media.amp" && r.value("method", "") == "GET") ++n;
    return n;
  };
  ASSERT_TRUE(mec_->Start(Dev(2)));
  // Each failed attempt leaves one pause: at least 2 s the first time, and
  // never more than 9 s; the later ones within 1 s .. 2^n s. Each advance
  // ends exactly on the pause, so the attempt it starts sets its own pause
  // from there, never within the same advance.
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return gets() == 1; }));
  auto pause = time->WaitForTimerDueWithin(2s, 9s);
  ASSERT_TRUE(pause) << time->DescribeTimers();
  time->Advance(*pause - 1ms);
  EXPECT_EQ(time->NextDueIn(), 1ms);  // still pausing: no attempt can have started
  EXPECT_EQ(gets(), 1);
  time->Advance(1ms);
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return gets() == 2; }));
  for (int n = 1; n <= 4; ++n) {
    pause = time->WaitForTimerDueWithin(1s, std::chrono::seconds(1LL << n));
    ASSERT_TRUE(pause) << n << ": " << time->DescribeTimers();
    time->Advance(*pause);
    ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return gets() == 2 + n; })) << n;
  }
  // Now a stream that plays, then loses its GET leg: the next pause is
  // short again (at most 9 s). The events it carried go out to the cloud
  // meanwhile, each request with a time-out of 10 s on the same clock.
  sim_->PatchVariants(serial, {{"stream", "closeGet"}, {"streamEventIntervalMs", 200}});
  pause = time->WaitForTimerDueWithin(1s, 32s);
  ASSERT_TRUE(pause);
  time->Advance(*pause);
  ASSERT_TRUE(WaitPlays(2, 1));
  int before = gets();
  pause = time->WaitForTimerDueWithin(2s, 9s);
  ASSERT_TRUE(pause) << time->DescribeTimers() << "; stream " << Stream(2).dump();
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return Stream(2)["open"] == 0; }));
  time->Advance(*pause);
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return gets() > before; }));
  mec_->Stop(serial);
}

}  // namespace
}  // namespace nw::metadataevents

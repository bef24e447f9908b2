// The stream of one device against the simulated devices' event stream:
// the two legs, Digest at the HTTP and at the RTSP level, the frames that
// follow PLAY down to the events handed to the sender, and the stream's
// faults.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "deviceevents/metadataevents/cloudevents.hpp"
#include "deviceevents/metadataevents/stream.hpp"
#include "fixed_info.hpp"
#include "support/eventually.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using testing::FixedInfo;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The cloud of the sender: keeps each event it is given.
class EventCloud : public Doer {
 public:
  Result<httpclient::Response> Do(httpclient::Request req) override {
    std::string body;
    char buf[4096];
    while (req.Body) {
      auto n = req.Body->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    {
      std::lock_guard l(mu_);
      events_.push_back(json::parse(body, nullptr, false));
    }
    cv_.notify_all();
    return httpclient::MakeResponse(202, "");
  }
  // The events once there are `n` of them, or those that came in 10 s.
  std::vector<json> WaitFor(size_t n) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, 10s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> events_;
};

// Every event of these topics is in a schedule.
std::vector<DeviceSchedule> Always() {
  const std::string periods =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:all\r\nDTSTAMP:20200101T000000Z\r\n"
      "DTSTART:20200101T000000Z\r\nDTEND:20400101T000000Z\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return {{.Topic = "relay", .Periods = periods, .Status = "enabled"},
          {.Topic = "digitalinput", .Periods = periods, .Status = "enabled"}};
}

class StreamTest : public ::testing::Test {
 protected:
  // A device of its own for each test: what a device records of its
  // stream adds up over the tests that use it.
  static constexpr size_t kDevices = 5;
  static void SetUpTestSuite() {
    sim_ = new nw::testing::DeviceSim({.fleet = {{"count", kDevices}, {"rootPassword", "pass"}}});
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void TearDown() override {
    for (size_t i = 0; i < kDevices; ++i) {
      sim_->Control("PUT", "/devices/" + sim_->Device(i).serial + "/variants", json::object());
      sim_->PatchState(sim_->Device(i).serial,
                       {{"params", {{"System.HTTPAuthRTSPOverHTTP", "no"}, {"Network.RTSP.AuthenticateRTSPOverHTTP", "off"}}}});
      sim_->ClearRequests(sim_->Device(i).serial);
    }
  }

  json DeviceStream(size_t i) { return sim_->Control("GET", "/devices/" + sim_->Device(i).serial + "/stream"); }
  size_t Plays(size_t i) {
    size_t plays = 0;
    const json stream = DeviceStream(i);
    for (const auto& r : stream["rtsp"])
      if (r.get<std::string>().starts_with("PLAY ")) ++plays;
    return plays;
  }
  // The GET requests of the device's event stream.
  int Gets(size_t i) {
    int n = 0;
    for (const auto& r : sim_->Requests(sim_->Device(i).serial))
      if (r.value("path", "") == "vexo-media/media.amp" && r.value("method", "") == "GET") ++n;
    return n;
  }

  // Runs the stream of device `i` until `want` events reached the cloud and
  // returns them. `auth`: the device wants its HTTP legs authenticated (the
  // RTSP requests go unchanged). `onPlay` runs once the device has seen
  // PLAY.
  std::vector<json> Stream(size_t i, bool https, bool auth, size_t want, const std::function<void()>& onPlay) {
    const auto& d = sim_->Device(i);
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto cloud = std::make_shared<EventCloud>();
    auto sender = std::make_shared<eventSender>(
        EventSenderOptions{.config = {.BackendURL = "https://mes.test", .OrgID = "o"}, .doer = cloud});
    auto io = std::make_shared<StreamIO>();
    auto device = std::make_shared<Device>(std::make_shared<FixedInfo>(https ? d.HttpsURL() : d.HttpURL()), d.serial,
                                           d.serial);
    device->updateSchedules(Always());
    std::vector<json> events;
    if (sender->Start(ctx) && io->Start(ctx)) {
      auto stream = streamDevice::New(StreamDeviceParams{
          .device = device,
          .sender = sender,
          .names = std::make_shared<NiceNames>(),
          .authRtspOverHTTPFunc = [auth](const std::string&) { return auth; },
          .io = io,
      });
      stream->StartMetadataStreamRoutineWithRetry(ctx);
      if (nwtest::Eventually([&] { return Plays(i) >= 1; })) {
        if (onPlay) onPlay();
        events = cloud->WaitFor(want);
      } else {
        ADD_FAILURE() << "no PLAY: " << DeviceStream(i).dump();
      }
      EXPECT_EQ(stream->Attempts(), 1u);
    } else {
      ADD_FAILURE() << "the sender or the streams' I/O did not start";
    }
    cancel();
    EXPECT_TRUE(io->Stop());
    sender->Stop();
    return events;
  }

  void Inject(size_t i, const std::string& topic) {
    json e = {{"topic", topic}, {"utcTime", "2026-01-05T09:30:00Z"}, {"data", {{"active", "1"}}}};
    sim_->Control("POST", "/devices/" + sim_->Device(i).serial + "/events", e);
  }

  static nw::testing::DeviceSim* sim_;
};
nw::testing::DeviceSim* StreamTest::sim_ = nullptr;

TEST_F(StreamTest, RtspLevelDigestThenEvents) {
  auto events = Stream(0, false, false, 1, [&] { Inject(0, "tns1:Device/Trigger/Relay"); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "com.vexo.mes.event.relay") << events[0].dump();
  EXPECT_EQ(events[0]["subject"], "[http://www.onvif.org/ver10/topics]:Device/Trigger/Relay") << events[0].dump();
  EXPECT_EQ(events[0]["data"]["serial"], sim_->Device(0).serial);
  // DESCRIBE went out against the assumed challenge and was refused; SETUP
  // and PLAY carried the device's own.
  std::vector<std::string> rtsp = DeviceStream(0)["rtsp"];
  ASSERT_GE(rtsp.size(), 3u);
  EXPECT_NE(rtsp[0].find("realm=\"VEXO_" + sim_->Device(0).serial + "\""), std::string::npos) << rtsp[0];
  EXPECT_NE(rtsp[1].find("algorithm=\"MD5\""), std::string::npos) << rtsp[1];
  EXPECT_NE(rtsp[1].find("uri=\"/vexo-media/media.amp/stream=0?video=0&audio=0&event=on&Vexo-Orig-Sw=true\""),
            std::string::npos)
      << rtsp[1];
  EXPECT_NE(rtsp[2].find("algorithm=\"MD5\""), std::string::npos) << rtsp[2];
}

TEST_F(StreamTest, HttpLevelDigestOverHttps) {
  sim_->PatchState(sim_->Device(1).serial,
                   {{"params", {{"System.HTTPAuthRTSPOverHTTP", "yes"}, {"Network.RTSP.AuthenticateRTSPOverHTTP", "on"}}}});
  auto events = Stream(1, true, true, 1, [&] { Inject(1, "tns1:Device/Trigger/Relay"); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "com.vexo.mes.event.relay") << events[0].dump();
  auto reqs = sim_->Requests(sim_->Device(1).serial);
  int challenged = 0, authorised = 0;
  for (const auto& r : reqs) {
    if (r.value("path", "") != "vexo-media/media.amp") continue;
    if (r.value("status", 0) == 401) ++challenged;
    bool hasAuth = false;
    for (const auto& h : r["headers"])
      if (h.is_array() && h.size() == 2 && EqualFold(h[0].get<std::string>(), "Authorization")) hasAuth = true;
    if (hasAuth) ++authorised;
  }
  EXPECT_EQ(challenged, 1);  // the GET leg once; the POST leg sent its credentials at once
  EXPECT_GE(authorised, 2);
  // The RTSP requests went unchanged.
  std::string last = DeviceStream(1)["rtsp"].back();
  EXPECT_NE(last.find("Authorization: Digest\r\n"), std::string::npos) << last;
}

TEST_F(StreamTest, RtcpWithFalseFrameStartsDoesNotSwallowEvents) {
  sim_->PatchVariants(sim_->Device(2).serial, {{"stream", "rtcpFalseStart"}, {"streamEventIntervalMs", 300}});
  nwtest::LogCapture log;
  auto events = Stream(2, false, false, 6, nullptr);  // events on both sides of RTCP reports
  EXPECT_GE(events.size(), 6u);
  for (const auto& e : events) EXPECT_EQ(e["type"], "com.vexo.mes.event.relay") << e.dump();
  EXPECT_TRUE(log.Find(nw::log::LogLevel::Warn, "metadata event").empty())
      << ::testing::PrintToString(log.Messages());
}

TEST_F(StreamTest, SplitFramesArriveWhole) {
  sim_->PatchVariants(sim_->Device(3).serial, {{"stream", "splitFrames"}});
  auto events = Stream(3, false, false, 2, [&] {
    Inject(3, "tns1:Device/Trigger/Relay");
    Inject(3, "tns1:Device/Trigger/DigitalInput");
  });
  std::multiset<std::string> types;
  for (const auto& e : events) types.insert(e.value("type", e.dump()));
  EXPECT_EQ(types, (std::multiset<std::string>{"com.vexo.mes.event.digitalinput", "com.vexo.mes.event.relay"}));
}

// A refused GET leg ends the attempt before any RTSP request; a Digest
// challenge that comes back after its answer is not answered again.
TEST_F(StreamTest, RefusedGetLegs) {
  struct Case {
    std::string variant;
    int status;
    int gets;
  } cases[] = {{"get404", 404, 1}, {"unauthorized", 401, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant);
    sim_->ClearRequests(sim_->Device(4).serial);
    sim_->PatchVariants(sim_->Device(4).serial, {{"stream", c.variant}});
    auto time = std::make_shared<nwtest::FakeTime>();
    nwtest::LogCapture log;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto io = std::make_shared<StreamIO>();
    ASSERT_TRUE(io->Start(ctx));
    auto device = std::make_shared<Device>(std::make_shared<FixedInfo>(sim_->Device(4).HttpURL()),
                                           sim_->Device(4).serial, sim_->Device(4).serial);
    auto stream = streamDevice::New(StreamDeviceParams{
        .device = device, .sender = nullptr, .names = std::make_shared<NiceNames>(), .io = io, .time = time});
    stream->StartMetadataStreamRoutineWithRetry(ctx);
    // The attempt's end leaves the pause before the next one.
    bool ended = time->WaitForTimerDueWithin(2s, 9s).has_value();
    cancel();
    ASSERT_TRUE(io->Stop());
    ASSERT_TRUE(ended) << time->DescribeTimers();
    EXPECT_TRUE(log.Has(Sprintf("Invalid status code: %d when starting GET RTSP metadata stream", c.status)))
        << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(Gets(4), c.gets);
    EXPECT_TRUE(DeviceStream(4)["rtsp"].empty()) << DeviceStream(4).dump();
    EXPECT_EQ(stream->Attempts(), 1u);
  }
}

}  // namespace
}  // namespace nw::metadataevents

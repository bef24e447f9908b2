// The tunnel against the simulated devices' event stream: the two legs,
// Digest at the HTTP and at the RTSP level, the frames that follow PLAY,
// and the stream's faults.

#include <gtest/gtest.h>

#include <future>

#include "deviceevents/metadataevents/cloudevents.hpp"
#include "deviceevents/metadataevents/digest.hpp"
#include "deviceevents/metadataevents/frames.hpp"
#include "deviceevents/metadataevents/pipe.hpp"
#include "deviceevents/metadataevents/tunnel.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using json = nlohmann::json;
const char* kPath = "vexo-media/media.amp?video=0&audio=0&event=on";

// Keeps a copy of what passes, for the test to look for the session line.
class Tee : public httpclient::BodyReader {
 public:
  explicit Tee(httpclient::BodyReader& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override {
    auto got = r_.Read(buf, n);
    if (got && *got > 0) {
      std::lock_guard l(mu_);
      seen_.append(buf, *got);
      cv_.notify_all();
    }
    return got;
  }
  // The value of the first "Session: " line, waiting up to 10 s.
  std::string Session() {
    std::unique_lock l(mu_);
    std::string id;
    cv_.wait_for(l, std::chrono::seconds(10), [&] {
      auto at = seen_.find("\r\nSession: ");
      if (at == std::string::npos) return false;
      auto end = seen_.find_first_of(";\r", at + 11);
      if (end == std::string::npos) return false;
      id = seen_.substr(at + 11, end - at - 11);
      return true;
    });
    return id;
  }

 private:
  httpclient::BodyReader& r_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string seen_;
};

class StreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new nw::testing::DeviceSim({.fleet = {{"count", 2}, {"rootPassword", "pass"}}}); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  void TearDown() override {
    for (size_t i = 0; i < 2; ++i) {
      sim_->Control("PUT", "/devices/" + sim_->Device(i).serial + "/variants", json::object());
      sim_->PatchState(sim_->Device(i).serial,
                       {{"params", {{"System.HTTPAuthRTSPOverHTTP", "no"}, {"Network.RTSP.AuthenticateRTSPOverHTTP", "off"}}}});
    }
  }

  httpclient::Request Leg(const std::string& method, const std::string& base, const std::string& cookie, bool auth) {
    httpclient::Request r{.Method = method, .URL = base + kPath};
    r.Header.Set(method == "GET" ? "Accept" : "Content-Type", kTunnelContentType);
    r.Header.Set("X-Sessioncookie", cookie);
    r.Header.Set("Vexo-Orig-Sw", "true");
    r.Header.Set(kUseLineTransformerHeader, "true");
    r.Header.Set(kAuthRtspOverHTTPHeader, auth ? "true" : "false");
    return r;
  }

  // Runs the stream of device `i` until `want` payloads came; returns them.
  // `auth`: HTTP-level Digest (the RTSP requests go unchanged).
  std::vector<std::string> Stream(size_t i, bool https, bool auth, size_t want, const std::function<void()>& onPlay) {
    const auto& d = sim_->Device(i);
    std::string base = https ? d.HttpsURL() : d.HttpURL();
    std::string host = d.address;
    std::string cookie = "devsim-" + std::to_string(++counter_);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    DigestHandler h;
    auto get = Leg("GET", base, cookie, auth);
    get.Ctx = ctx;
    auto resp = h.DoDigestAuth(std::move(get), "root", [] { return "pass"; }, d.serial);
    if (!resp) {
      ADD_FAILURE() << resp.error().Message();
      return {};
    }
    status_ = resp->StatusCode;
    if (resp->StatusCode != 200) return {};
    Tee tee(*resp->Body);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> payloads;
    auto reader = std::async(std::launch::async, [&] {
      return readPayload(ctx, tee, [&](std::string_view p) -> Result<void> {
        std::lock_guard l(mu);
        payloads.emplace_back(p);
        cv.notify_all();
        return {};
      });
    });
    auto pipe = NewPipe();
    auto post = Leg("POST", base, cookie, auth);
    post.Ctx = ctx;
    post.Body = pipe->Reader();
    auto poster = std::async(std::launch::async, [&] {
      return h.DoDigestAuth(std::move(post), "root", [] { return "pass"; }, d.serial);
    });
    std::string url = "rtsp://" + host + "/vexo-media/media.amp?video=0&audio=0&event=on&Vexo-Orig-Sw=true";
    std::string setupURL = "rtsp://" + host + "/vexo-media/media.amp/stream=0?video=0&audio=0&event=on&Vexo-Orig-Sw=true";
    EXPECT_TRUE(pipe->Write(Base64Encode("DESCRIBE " + url +
                                         " RTSP/1.0\r\nCSeq: 194\r\nUser-Agent: HttpClient\r\nAccept: "
                                         "application/sdp\r\nAuthorization: Digest\r\n\r\n")));
    EXPECT_TRUE(pipe->Write(Base64Encode("SETUP " + setupURL +
                                         " RTSP/1.0\r\nCSeq: 195\r\nUser-Agent: HttpClient\r\nBlocksize: 65535\r\n"
                                         "Transport: RTP/AVP/TCP;unicast\r\nAuthorization: Digest\r\n\r\n")));
    std::string session = tee.Session();
    EXPECT_EQ(session.size(), 8u) << session << "\n"
                                  << sim_->Control("GET", "/devices/" + d.serial + "/stream").dump();
    EXPECT_TRUE(pipe->Write(Base64Encode("PLAY " + url + " RTSP/1.0\r\nCSeq: 200\r\nUser-Agent: HttpClient\r\nSession: " +
                                         session + "\r\nAuthorization: Digest\r\n\r\n")));
    if (onPlay) onPlay();
    {
      std::unique_lock l(mu);
      cv.wait_for(l, std::chrono::seconds(10), [&] { return payloads.size() >= want; });
    }
    cancel();
    reader.wait();
    poster.wait();
    resp->Body->Close();
    std::lock_guard l(mu);
    return payloads;
  }

  json Inject(size_t i, const std::string& topic) {
    json e = {{"topic", topic}, {"utcTime", "2026-01-05T09:30:00Z"}, {"data", {{"active", "1"}}}};
    sim_->Control("POST", "/devices/" + sim_->Device(i).serial + "/events", e);
    return e;
  }

  static nw::testing::DeviceSim* sim_;
  static int counter_;
  int status_ = 0;
};
nw::testing::DeviceSim* StreamTest::sim_ = nullptr;
int StreamTest::counter_ = 0;

TEST_F(StreamTest, RtspLevelDigestThenEvents) {
  auto payloads = Stream(0, false, false, 1, [&] { Inject(0, "tns1:Device/Trigger/Relay"); });
  ASSERT_EQ(payloads.size(), 1u);
  auto doc = ParseMetadataXML(payloads[0]);
  ASSERT_TRUE(doc);
  auto record = createMetadataEventJSON("h", *doc);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Topic, "[http://www.onvif.org/ver10/topics]:Device/Trigger/Relay");
  // DESCRIBE went out against the assumed challenge and was refused; SETUP
  // and PLAY carried the device's own.
  auto stream = sim_->Control("GET", "/devices/" + sim_->Device(0).serial + "/stream");
  std::vector<std::string> rtsp = stream["rtsp"];
  ASSERT_GE(rtsp.size(), 3u);
  EXPECT_NE(rtsp[0].find("realm=\"VEXO_" + sim_->Device(0).serial + "\""), std::string::npos) << rtsp[0];
  EXPECT_NE(rtsp[1].find("algorithm=\"MD5\""), std::string::npos) << rtsp[1];
  EXPECT_NE(rtsp[1].find("uri=\"/vexo-media/media.amp/stream=0?video=0&audio=0&event=on&Vexo-Orig-Sw=true\""),
            std::string::npos)
      << rtsp[1];
}

TEST_F(StreamTest, HttpLevelDigestOverHttps) {
  sim_->PatchState(sim_->Device(1).serial,
                   {{"params", {{"System.HTTPAuthRTSPOverHTTP", "yes"}, {"Network.RTSP.AuthenticateRTSPOverHTTP", "on"}}}});
  auto payloads = Stream(1, true, true, 1, [&] { Inject(1, "tnsvexo:Uvro/Palisor/Camera1Profile1"); });
  ASSERT_EQ(payloads.size(), 1u) << status_;
  auto reqs = sim_->Control("GET", "/devices/" + sim_->Device(1).serial + "/requests");
  int challenged = 0, authorised = 0;
  for (const auto& r : reqs) {
    if (r.value("path", "") != "vexo-media/media.amp") continue;
    if (r.value("status", 0) == 401) ++challenged;
    bool hasAuth = false;
    for (const auto& h : r["headers"])
      if (h.is_array() && h.size() == 2 && EqualFold(h[0].get<std::string>(), "Authorization")) hasAuth = true;
    if (hasAuth) ++authorised;
  }
  EXPECT_EQ(challenged, 1);   // the GET leg once; the POST leg sent its credentials at once
  EXPECT_GE(authorised, 2);
  // The RTSP requests went unchanged.
  auto stream = sim_->Control("GET", "/devices/" + sim_->Device(1).serial + "/stream");
  std::string last = stream["rtsp"].back();
  EXPECT_NE(last.find("Authorization: Digest\r\n"), std::string::npos) << last;
}

TEST_F(StreamTest, RtcpWithFalseFrameStartsDoesNotSwallowEvents) {
  sim_->PatchVariants(sim_->Device(0).serial, {{"stream", "rtcpFalseStart"}, {"streamEventIntervalMs", 300}});
  auto payloads = Stream(0, false, false, 6, nullptr);  // events on both sides of RTCP reports
  EXPECT_GE(payloads.size(), 6u);
  for (const auto& p : payloads) EXPECT_TRUE(ParseMetadataXML(p)) << p.substr(0, 40);
}

TEST_F(StreamTest, SplitFramesArriveWhole) {
  sim_->PatchVariants(sim_->Device(0).serial, {{"stream", "splitFrames"}});
  auto payloads = Stream(0, false, false, 2, [&] {
    Inject(0, "tns1:Device/Trigger/Relay");
    Inject(0, "tns1:Device/Trigger/DigitalInput");
  });
  ASSERT_EQ(payloads.size(), 2u);
  for (const auto& p : payloads) EXPECT_TRUE(ParseMetadataXML(p));
}

TEST_F(StreamTest, RefusedGetLegs) {
  for (auto [variant, status] : std::vector<std::pair<std::string, int>>{{"get404", 404}, {"unauthorized", 401}}) {
    sim_->PatchVariants(sim_->Device(0).serial, {{"stream", variant}});
    auto payloads = Stream(0, false, false, 1, nullptr);
    EXPECT_TRUE(payloads.empty());
    EXPECT_EQ(status_, status) << variant;
  }
}

}  // namespace
}  // namespace nw::metadataevents

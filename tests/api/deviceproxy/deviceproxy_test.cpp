// The device proxy's rewriting, refusals and credential hand-over, with a
// transport that records what reached it.

#include <cstring>

#include <gtest/gtest.h>

#include "api/deviceproxy/deviceproxy.hpp"
#include "api/deviceproxy/support.hpp"
#include "api/userauthorization/userauthorization.hpp"
#include "http/body.hpp"
#include "http/testing.hpp"
#include "support/support.hpp"

namespace dp = nw::deviceproxy;
namespace hc = nw::httpclient;
using dp::testing::Devices;

namespace {

TEST(DeviceProxy, ParseDeviceID) {
  struct Case {
    std::string target;
    std::optional<std::string> id;
  } cases[] = {
      {"/devices/ACCC8E000001/vexo-cgi/param.cgi?action=list", "ACCC8E000001"},
      {"/devices/ACCC8E000001", "ACCC8E000001"},
      {"/devices/ACCC8E000001/", "ACCC8E000001"},
      {"/devices/ACCC8E000001?a=1", "ACCC8E000001?a=1"},  // no "/": the whole rest
      {"/devices/", std::nullopt},
      {"/devices//x", std::nullopt},
      {"/devices", std::nullopt},
      {"/device/ACCC8E000001/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dp::parseDeviceID(c.target), c.id) << c.target;
}

TEST(DeviceProxy, StripBasePathPrefix) {
  struct Case {
    std::string path, prefix, want;
  } cases[] = {
      {"/devices/A/vexo-cgi/x.cgi", "/devices/A", "/vexo-cgi/x.cgi"},
      {"/devices/A", "/devices/A", "/"},
      {"/devices/A/", "/devices/A", "/"},
      {"/other", "/devices/A", "/other"},
      {"", "/devices/A", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(dp::deviceStripBasePathPrefix(c.path, c.prefix), c.want) << c.path;
}

// What the transport was handed.
struct Seen {
  int calls = 0;
  hc::Request req;
};
std::shared_ptr<hc::RoundTripper> Recording(Seen& seen) {
  return hc::RoundTripperFunc([&seen](hc::Request& r) -> nw::Result<hc::Response> {
    ++seen.calls;
    seen.req = r;
    return hc::MakeResponse(200, "device");
  });
}

class Route : public ::testing::Test {
 protected:
  void SetUp() override {
    devices_->Add("A1", "http://192.0.2.10:80", "root", "pw");
    devices_->Add("Q1", "https://192.0.2.11:8443/base/?a=1", "root", "pw2");
    devices_->Add("OUT", "http://192.0.2.12", "root", "pw", false);
    devices_->Add("BAD", "::not a url", "root", "pw");
    devices_->Add("NOPW", "http://192.0.2.13", std::nullopt, std::nullopt);
  }
  // One request through the route's proxy as `ops` (none: no identity).
  nw::http::ResponseRecorder Serve(const std::string& target, std::vector<std::string> ops = {"orl_admin"},
                                   std::function<void(nw::http::Request&)> edit = {}) {
    auto proxy = dp::NewProxy(devices_, Recording(seen_), false);
    auto r = nw::http::NewTestRequest("GET", target);
    r->Header.Set("X-Vexo-User-Permission", "token-bytes");
    if (!ops.empty()) nw::userauthorization::SetIdentity(*r, {"user-1", ops});
    if (edit) edit(*r);
    nw::http::ResponseRecorder w;
    proxy->ServeHTTP(w, *r);
    return w;
  }
  std::shared_ptr<Devices> devices_ = std::make_shared<Devices>();
  Seen seen_;
};

TEST_F(Route, AdminRequestsReachTheDevice) {
  struct Case {
    std::string target, url;
    std::string user, password;
  } cases[] = {
      {"/devices/A1/vexo-cgi/param.cgi?action=list", "http://192.0.2.10:80/vexo-cgi/param.cgi?action=list", "root", "pw"},
      {"/devices/A1", "http://192.0.2.10:80/", "root", "pw"},
      {"/devices/A1/", "http://192.0.2.10:80/", "root", "pw"},
      // The base URL's path is not used; its query comes first.
      {"/devices/Q1/x?b=2", "https://192.0.2.11:8443/x?a=1&b=2", "root", "pw2"},
      {"/devices/Q1/x", "https://192.0.2.11:8443/x?a=1", "root", "pw2"},
      // Without stored credentials: forwarded without any.
      {"/devices/NOPW/index.html", "http://192.0.2.13/index.html", "", ""},
  };
  for (const auto& c : cases) {
    seen_ = {};
    auto w = Serve(c.target);
    EXPECT_EQ(w.Code(), 200) << c.target;
    ASSERT_EQ(seen_.calls, 1) << c.target;
    EXPECT_EQ(seen_.req.URL, c.url);
    ASSERT_TRUE(seen_.req.Credentials) << c.target;
    EXPECT_EQ(seen_.req.Credentials->Username, c.user);
    EXPECT_EQ(seen_.req.Credentials->Password, c.password);
    // The caller's token stays here; no agent is made up.
    EXPECT_FALSE(seen_.req.Header.Has("X-Vexo-User-Permission")) << c.target;
    EXPECT_FALSE(seen_.req.Header.Has("User-Agent")) << c.target;
  }
}

TEST_F(Route, RefusalsAre502WithAnEmptyBody) {
  struct Case {
    std::string name, target;
    std::vector<std::string> ops;
    std::string log;
  } cases[] = {
      {"viewer", "/devices/A1/vexo-cgi/param.cgi", {"orl_viewer"}, ""},
      {"no identity", "/devices/A1/", {}, ""},
      {"no id", "/devices/", {"orl_admin"}, "No device id in \"/devices/\""},
      {"unknown", "/devices/NOPE/", {"orl_admin"}, "not found device id: NOPE"},
      {"not in site", "/devices/OUT/", {"orl_admin"}, "device not part of site: OUT"},
      {"bad base URL", "/devices/BAD/", {"orl_admin"}, "Error parsing reverse proxy URL"},
  };
  for (const auto& c : cases) {
    seen_ = {};
    nwtest::LogCapture logs;
    auto w = Serve(c.target, c.ops);
    EXPECT_EQ(w.Code(), 502) << c.name;
    EXPECT_EQ(w.Body(), "") << c.name;
    EXPECT_EQ(seen_.calls, 0) << c.name;
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.Has(c.log)) << c.name;
    }
    EXPECT_TRUE(logs.Has("network error: ")) << c.name;
  }
}

TEST_F(Route, ClientAgentIsKept) {
  auto w = Serve("/devices/A1/", {"orl_admin"}, [](nw::http::Request& r) { r.Header.Set("User-Agent", "ui/1"); });
  EXPECT_EQ(w.Code(), 200);
  EXPECT_EQ(seen_.req.Header.Get("User-Agent"), "ui/1");
}

class RoundTripper : public Route {
 protected:
  nw::Result<hc::Response> Trip(hc::Request req) {
    dp::ProxyRoundTripper rt(Recording(seen_), devices_, "NW-SERIAL");
    return rt.RoundTrip(req);
  }
};

TEST_F(RoundTripper, CannedAnswers) {
  struct Case {
    std::string serial;
    int status;
    std::string body;
  } cases[] = {
      {"", 400, "no device id in request"},
      {"NOPE", 404, "not found device id"},
      {"OUT", 403, "device not part of site"},
      {"BAD", 500, "failed to parse reverse proxy URL"},
  };
  for (const auto& c : cases) {
    hc::Request req{.URL = "http://127.0.0.12/vexo-cgi/param.cgi"};
    if (!c.serial.empty()) req.Header.Set("x-vexo-device-serial", c.serial);
    auto resp = Trip(std::move(req));
    ASSERT_TRUE(resp) << c.serial;
    EXPECT_EQ(resp->StatusCode, c.status);
    EXPECT_EQ(resp->Header.Get("Content-Type"), "text/plain");
    EXPECT_EQ(resp->ContentLength, static_cast<int64_t>(c.body.size()));
    EXPECT_EQ(resp->Header.Get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(*resp->Body->ReadAll(), c.body);
  }
  EXPECT_EQ(std::string("no device id in request").size(), 23u);
  EXPECT_EQ(seen_.calls, 0);
}

TEST_F(RoundTripper, RewritesToTheDevice) {
  struct Case {
    std::string serial, url, want;
  } cases[] = {
      {"A1", "http://127.0.0.12/vexo-cgi/param.cgi?action=list", "http://192.0.2.10:80/vexo-cgi/param.cgi?action=list"},
      {"A1", "http://127.0.0.12/devices/A1/x.cgi", "http://192.0.2.10:80/x.cgi"},
      {"A1", "http://127.0.0.12/devices/A1", "http://192.0.2.10:80/"},
      // Another device's prefix is not this one's.
      {"A1", "http://127.0.0.12/devices/Q1/x.cgi", "http://192.0.2.10:80/devices/Q1/x.cgi"},
      {"Q1", "http://127.0.0.12/x?b=2", "https://192.0.2.11:8443/x?a=1&b=2"},
  };
  for (const auto& c : cases) {
    seen_ = {};
    hc::Request req{.URL = c.url};
    req.Header.Set("x-vexo-device-serial", c.serial);
    req.Header.Set("x-vexo-user-permission", "token-bytes");
    auto resp = Trip(std::move(req));
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->StatusCode, 200);
    EXPECT_EQ(seen_.req.URL, c.want);
    EXPECT_FALSE(seen_.req.Header.Has("x-vexo-user-permission"));
    ASSERT_TRUE(seen_.req.Credentials);
    EXPECT_EQ(seen_.req.Credentials->Username, "root");
  }
}

TEST_F(RoundTripper, StreamingMediaTypesGetAnEmptyReplay) {
  struct Case {
    std::string contentType;
    bool streams;
  } cases[] = {
      {"application/x-rtsp-tunnelled", true},
      {"Application/X-RTSP-Tunnelled; charset=x", true},
      {"audio/vexo-mulaw-128", true},
      {"application/json", false},
      {"", false},
      {"not a type", false},
  };
  for (const auto& c : cases) {
    seen_ = {};
    hc::Request req{.Method = "POST", .URL = "http://127.0.0.12/vexo-cgi/rtsp.cgi"};
    req.Header.Set("x-vexo-device-serial", "A1");
    if (!c.contentType.empty()) req.Header.Set("Content-Type", c.contentType);
    req.Body = hc::StringBody("stream");
    auto resp = Trip(std::move(req));
    ASSERT_TRUE(resp);
    EXPECT_EQ(static_cast<bool>(seen_.req.GetBody), c.streams) << c.contentType;
    if (c.streams) {
      char b[8];
      EXPECT_EQ(*(*seen_.req.GetBody())->Read(b, sizeof b), 0u);
    }
  }
}

}  // namespace

// A body of the route is bounded, by its declared length at once or by its
// reads when it comes chunked; one of the streaming media types is not
// bounded and goes as it comes.
TEST(DeviceProxy, HeldBodiesAreBounded) {
  int reached = 0;
  auto [pattern, route] = dp::Routes(
      [&](nw::http::ResponseWriter& w, nw::http::Request& r) {
        ++reached;
        auto body = nw::http::ReadAll(r.Body());
        w.WriteHeader(body ? 200 : 400);
      },
      1024);
  EXPECT_EQ(pattern, "/devices/");
  struct Case {
    size_t size;
    const char* type;
    bool chunked;
    int status;
    int reached;
  } cases[] = {
      {1024, "application/json", false, 200, 1},
      {1025, "application/json", false, 413, 0},
      {1025, "", false, 413, 0},
      {1025, "application/json", true, 400, 1},
      {4096, "application/x-rtsp-tunnelled", false, 200, 1},
      {4096, "audio/vexo-mulaw-128; rate=8000", true, 200, 1},
  };
  for (const auto& c : cases) {
    reached = 0;
    auto r = nw::http::NewTestRequest("POST", "/devices/A1/x.cgi", std::string(c.size, 'x'));
    if (*c.type) r->Header.Set("Content-Type", c.type);
    if (c.chunked) r->ContentLength = -1;
    nw::http::ResponseRecorder w;
    route(w, *r);
    EXPECT_EQ(w.Code(), c.status) << c.size << " " << c.type;
    EXPECT_EQ(reached, c.reached) << c.size << " " << c.type;
  }
}

// The route's transport over the credential transport: what it hands on,
// and in what order, for each kind of body.
TEST(DeviceProxy, LargeBodiesStreamOnceAfterAProbeSmallOnesAreLeftToBeHeld) {
  struct Trip {
    std::string method;
    bool body, replay, credentials;
    std::string read;  // what had been read of the body when it reached the transport
  };
  // A body that counts what was taken from it.
  class Counted : public hc::BodyReader {
   public:
    explicit Counted(size_t n) : left_(n) {}
    nw::Result<size_t> Read(char* buf, size_t n) override {
      size_t k = std::min(n, left_);
      std::memset(buf, 'b', k);
      left_ -= k;
      taken += k;
      return k;
    }
    size_t taken = 0;

   private:
    size_t left_;
  };
  struct Case {
    const char* name;
    int64_t length;  // -1: chunked
    const char* type;
    bool credentials;
    std::vector<std::string> methods;  // what reached the credential transport, in turn
    bool replay;                       // the body request carries a replay
    bool replayWorks;
  } cases[] = {
      {"held size", 1024, "application/json", true, {"POST"}, false, false},
      {"above the held size", 1025, "application/octet-stream", true, {"HEAD", "POST"}, true, false},
      {"unknown length", -1, "application/json", true, {"HEAD", "POST"}, true, false},
      {"no credentials: no probe", 5000, "", false, {"POST"}, true, false},
      {"tunnelled stream", 5000, "application/x-rtsp-tunnelled", true, {"POST"}, true, true},
  };
  for (const auto& c : cases) {
    std::vector<Trip> trips;
    std::shared_ptr<Counted> body;
    auto inner = hc::RoundTripperFunc([&](hc::Request& r) -> nw::Result<hc::Response> {
      trips.push_back({r.Method, static_cast<bool>(r.Body), static_cast<bool>(r.GetBody),
                       r.Credentials && r.Credentials->Username == "root", std::to_string(body->taken)});
      if (r.Method == "HEAD") {
        EXPECT_FALSE(r.Header.Has("Content-Length")) << c.name;
        EXPECT_FALSE(r.Header.Has("Content-Type")) << c.name;
      }
      if (r.GetBody) {
        auto again = r.GetBody();
        EXPECT_EQ(static_cast<bool>(again), c.replayWorks) << c.name;
      }
      return hc::MakeResponse(200, "device");
    });
    auto rt = dp::NewBodyTransport(inner, 1024);
    hc::Request req{.Method = "POST", .URL = "http://192.0.2.10/vexo-cgi/upload.cgi"};
    body = std::make_shared<Counted>(c.length < 0 ? 4096 : static_cast<size_t>(c.length));
    req.Body = body;
    req.ContentLength = c.length;
    if (c.length >= 0) req.Header.Set("Content-Length", std::to_string(c.length));
    if (*c.type) req.Header.Set("Content-Type", c.type);
    if (c.credentials) req.Credentials = hc::UserCredentials{"root", "pw"};
    auto resp = rt->RoundTrip(req);
    ASSERT_TRUE(resp) << c.name;
    ASSERT_EQ(trips.size(), c.methods.size()) << c.name;
    for (size_t i = 0; i < trips.size(); ++i) {
      EXPECT_EQ(trips[i].method, c.methods[i]) << c.name;
      EXPECT_EQ(trips[i].read, "0") << c.name << ": nothing is read ahead";
      EXPECT_EQ(trips[i].credentials, c.credentials) << c.name;
    }
    EXPECT_FALSE(trips.front().method == "HEAD" && trips.front().body) << c.name << ": the probe has no body";
    EXPECT_EQ(trips.back().replay, c.replay) << c.name;
  }
}

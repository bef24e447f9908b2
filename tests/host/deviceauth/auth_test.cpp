#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>
#include <mutex>

#include "host/deviceauth/auth.hpp"
#include "host/deviceauth/middleware.hpp"
#include "host/deviceauth/observer.hpp"
#include "lib/httpclient/peers.hpp"
#include "lib/httpclient/test_server.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"

namespace da = nw::deviceauth;
namespace hc = nw::httpclient;
using namespace std::chrono_literals;
using nwtest::Answer;
using nwtest::Serve;
using nwtest::TestServer;

namespace {

// A device that wants `scheme` ("Digest", "Basic" or "" for none) and notes
// what it was sent.
struct FakeDevice {
  explicit FakeDevice(std::string s) : scheme(std::move(s)) {}
  std::string scheme;
  std::mutex mu;
  std::vector<std::string> seen;  // "target auth=... sw=..."
  TestServer srv{Serve([this](const auto& req) {
    std::string auth(req["Authorization"]);
    {
      std::lock_guard l(mu);
      seen.push_back(std::string(req.target()) + " auth=" + auth.substr(0, auth.find(' ')) + " sw=" +
                     std::string(req["Vexo-Orig-Sw"]));
    }
    if (!scheme.empty() && auth.empty()) {
      std::string ch = scheme == "Digest" ? R"(Digest realm="dev", nonce="abc", qop="auth")" : R"(Basic realm="dev")";
      return Answer(401, "", "WWW-Authenticate: " + ch + "\r\n");
    }
    return Answer(200, "answer to " + std::string(req.target()));
  })};
  std::vector<std::string> Seen() {
    std::lock_guard l(mu);
    return seen;
  }
};

hc::Request DeviceRequest(const std::string& url) {
  hc::Request r{.URL = url};
  da::AddMorvaneLineHeader(r);
  return r;
}

}  // namespace

TEST(DoAuth, AnswersTheChallengeTheDeviceSends) {
  for (std::string scheme : {"Digest", "Basic"}) {
    FakeDevice dev(scheme);
    auto r = da::DoAuth(DeviceRequest(dev.srv.URL("/vexo-cgi/param.cgi?action=list")), 5s, "root", "pass", true);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body->ReadAll().value_or(""), "answer to /vexo-cgi/param.cgi?action=list");
    // The probe goes without credentials and without the software mark.
    EXPECT_EQ(dev.Seen(), (std::vector<std::string>{"/vexo-cgi/admin/pwdgrp.cgi?action=get auth= sw=",
                                                    "/vexo-cgi/param.cgi?action=list auth=" + scheme + " sw=true"}))
        << scheme;
  }
}

TEST(DoAuth, DeviceWithoutAuthenticationGetsTheCallersRequest) {
  FakeDevice dev("");
  auto r = da::DoAuth(DeviceRequest(dev.srv.URL("/vexo-cgi/param.cgi?action=list")), 5s, "root", "any", false);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body->ReadAll().value_or(""), "answer to /vexo-cgi/param.cgi?action=list");
  EXPECT_EQ(dev.Seen(), (std::vector<std::string>{"/vexo-cgi/admin/pwdgrp.cgi?action=get auth= sw=",
                                                  "/vexo-cgi/param.cgi?action=list auth= sw=true"}));
}

TEST(DoAuth, BasicOverPlainHTTPOnlyWhenAllowed) {
  FakeDevice dev("Basic");
  auto r = da::DoAuth(DeviceRequest(dev.srv.URL("/vexo-cgi/param.cgi?action=list&pwd=secret")), 5s, "root", "p",
                      false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "[" + dev.srv.URL("/vexo-cgi/param.cgi?action=list&pwd=xxxxx") +
                "] Device is using HTTP Basic, which is disabled for this request");
  EXPECT_EQ(dev.Seen().size(), 1u);  // only the probe
}

TEST(DoAuth, ReportsUnreadableChallenges) {
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {"WWW-Authenticate: Negotiate\r\n", "] Could not read device's authentication method"},
      {"", "] Could not read device's authentication method"},
      {"WWW-Authenticate: Digest realm=\"r\"\r\n",
       "] Failed to create digest request: could not find nonce in digest authentication header"},
      {"WWW-Authenticate: Digest realm=\"r\", nonce=\"a\r\n", "] Failed to create digest request: digest header malformed"},
  };
  for (auto& tc : cases) {
    TestServer srv(Serve([&](const auto&) { return Answer(401, "", tc.header); }));
    auto r = da::DoAuth(DeviceRequest(srv.URL("/x")), 5s, "u", "p", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "[" + srv.URL("/x") + tc.want);
  }
  // A probe that cannot be sent is the transport's error as it is.
  auto r = da::DoAuth(DeviceRequest("http://127.0.0.1:1/x"), 5s, "u", "p", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Get \"http://127.0.0.1:1/vexo-cgi/admin/pwdgrp.cgi?action=get\""),
            std::string::npos)
      << r.error().Message();
}

TEST(DeviceClients, NoProxyNoKeepAlive) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  std::atomic<int> closes{0};
  TestServer srv(Serve([&](const auto& req) {
    if (req["Connection"] == "close") ++closes;
    return Answer(200, "ok");
  }));
  for (int i = 0; i < 2; ++i) {
    auto r = da::Do(DeviceRequest(srv.URL("/")), 5s);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body->ReadAll().value_or(""), "ok");
  }
  EXPECT_EQ(srv.Connections(), 2);
  EXPECT_EQ(closes.load(), 2);
  auto plain = da::NoProxyShortKeepAliveClient();
  auto r = plain.Get(srv.URL("/"));
  ASSERT_TRUE(r) << r.error().Message();
  ::unsetenv("http_proxy");
}

TEST(AuthTransport, WrapsAnyTransport) {
  FakeDevice dev("Digest");
  std::vector<int> statuses;
  auto inner = hc::MustNewCurlTransport({});
  auto counting = hc::RoundTripperFunc([&](hc::Request& r) {
    auto resp = inner->RoundTrip(r);
    if (resp) statuses.push_back(resp->StatusCode);
    return resp;
  });
  bool allowed = false;
  hc::Client c(da::NewAuthTransport(counting, "root", "pass", [&] { return allowed; }), 5s);
  auto r = c.Do(DeviceRequest(dev.srv.URL("/vexo-cgi/param.cgi")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(statuses, (std::vector<int>{401, 200}));
}

// The same steps without a waiting thread: each request starts from the
// last one's callback, and the answer's body is read afterwards here.
TEST(AuthTransport, AnswersTheChallengeWithoutAWaitingThread) {
  auto inner = hc::MustNewCurlTransport({.DisableKeepAlives = true});
  struct Case {
    std::string scheme;
    std::shared_ptr<hc::RoundTripper> inner;
    std::string url;         // empty: the device's
    std::string failure;     // in the text of the failure
  } cases[] = {
      {"Digest", inner, "", ""},
      {"Basic", inner, "", ""},
      {"", inner, "", ""},
      {"Digest", inner, "http://127.0.0.1:1/x", "127.0.0.1 port 1"},
      {"Digest", hc::RoundTripperFunc([&](hc::Request& r) { return inner->RoundTrip(r); }), "",
       "runs no exchange without a waiting caller"},
  };
  for (auto& tc : cases) {
    FakeDevice dev(tc.scheme);
    auto t = da::NewAuthTransport(tc.inner, "root", "pass", [] { return true; });
    std::mutex mu;
    std::condition_variable cv;
    std::optional<nw::Result<hc::Response>> got;
    t->StartRoundTrip(DeviceRequest(tc.url.empty() ? dev.srv.URL("/vexo-cgi/param.cgi?action=list") : tc.url),
                      [&](nw::Result<hc::Response> r) {
                        std::lock_guard l(mu);
                        got.emplace(std::move(r));
                        cv.notify_all();
                      });
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return got.has_value(); })) << tc.scheme;
    auto& r = *got;
    if (!tc.failure.empty()) {
      ASSERT_FALSE(r) << tc.scheme;
      EXPECT_NE(r.error().Message().find(tc.failure), std::string::npos) << r.error().Message();
      continue;
    }
    ASSERT_TRUE(r) << tc.scheme << ": " << r.error().Message();
    EXPECT_EQ(r->StatusCode, 200);
    EXPECT_EQ(r->Body->ReadAll().value_or(""), "answer to /vexo-cgi/param.cgi?action=list");
    EXPECT_EQ(dev.Seen(), (std::vector<std::string>{"/vexo-cgi/admin/pwdgrp.cgi?action=get auth= sw=",
                                                    "/vexo-cgi/param.cgi?action=list auth=" + tc.scheme +
                                                        " sw=true"}))
        << tc.scheme;
  }
}

TEST(Middleware, CorsAndOptions) {
  bool reached = false;
  auto h = da::Cors(da::Options([&](const da::SmallRequest&, da::SmallResponse& w) {
    reached = true;
    w.Body = "routed";
  }));
  da::SmallRequest pre{.Method = "OPTIONS", .Header = {{"Origin", "https://ui.example"}}};
  da::SmallResponse w;
  h(pre, w);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.Status, 200);
  EXPECT_EQ(w.Body, "");
  EXPECT_EQ(w.Header.Get("Access-Control-Allow-Origin"), "https://ui.example");
  EXPECT_EQ(w.Header.Get("Access-Control-Allow-Methods"), "POST, GET, OPTIONS, DELETE");
  EXPECT_EQ(w.Header.Get("Access-Control-Allow-Headers"), "Content-Type, X-Vexo-User-Permission, Traceparent");
  EXPECT_EQ(w.Header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(w.Header.Get("Access-Control-Max-Age"), "86400");
  da::SmallRequest get{.Method = "GET", .Header = {}};
  da::SmallResponse w2;
  w2.Header.Set("Access-Control-Allow-Origin", "stale");
  h(get, w2);
  EXPECT_TRUE(reached);
  EXPECT_EQ(w2.Body, "routed");
  EXPECT_TRUE(w2.Header.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(w2.Header.Get("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(w2.Header.Values("Access-Control-Allow-Origin").size(), 1u);
}

namespace {
// Site events fed by the test.
class FakeSiteEvents : public da::SiteEventSource {
 public:
  struct Stream : da::SiteEventStream {
    FakeSiteEvents* src;
    nw::Result<da::SiteBasicAuthEvent> Next(const nw::Context& ctx) override {
      std::unique_lock l(src->mu);
      for (;;) {
        if (!src->queue.empty()) {
          auto e = src->queue.front();
          src->queue.pop_front();
          return e;
        }
        if (ctx.Done()) return nw::Err("stream closed");
        // The wake-up holds the source, which outlives the stream: the
        // registration's end does not wait for a wake-up in progress.
        // (A wake-up lost between the check and the wait is caught by the
        // wait's bound.)
        auto reg = ctx.OnDone([s = src] { s->cv.notify_all(); });
        src->cv.wait_for(l, 50ms);
      }
    }
  };
  std::unique_ptr<da::SiteEventStream> ObserveRealtime() override {
    auto s = std::make_unique<Stream>();
    s->src = this;
    return s;
  }
  void Push(da::SiteBasicAuthEvent e) {
    std::lock_guard l(mu);
    queue.push_back(e);
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  std::deque<da::SiteBasicAuthEvent> queue;
};
}  // namespace

TEST(AuthenticationObserver, FollowsTheSiteSetting) {
  auto events = std::make_shared<FakeSiteEvents>();
  auto obs = da::AuthenticationObserver::NewAuthenticationObserver(events, true);
  ASSERT_TRUE(obs->Start(nw::Context::Background()));
  EXPECT_TRUE(obs->IsBasicAllowed());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<bool> calls;
  obs->AddChangeCallback([&](bool v) {
    std::lock_guard l(mu);
    calls.push_back(v);
    cv.notify_all();
  });
  auto waitCalls = [&](size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 5s, [&] { return calls.size() >= n; });
  };
  events->Push({true, true});           // unchanged: skipped
  events->Push({std::nullopt, false});  // absent -> false
  ASSERT_TRUE(waitCalls(1));
  EXPECT_FALSE(obs->IsBasicAllowed());
  events->Push({false, std::nullopt});  // removed: keeps the current value
  events->Push({std::nullopt, true});
  ASSERT_TRUE(waitCalls(3));
  EXPECT_TRUE(obs->IsBasicAllowed());
  {
    std::lock_guard l(mu);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_FALSE(calls[0]);
  }
  ASSERT_TRUE(obs->Stop(5s));
  events->Push({false, true});
  std::lock_guard l(mu);
  EXPECT_EQ(calls.size(), 3u);  // a stopped observer follows nothing
}

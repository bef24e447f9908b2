#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include "httpclient/curl_transport.hpp"
#include "lib/httpclient/peers.hpp"
#include "lib/httpclient/test_server.hpp"
#include "lib/httpclient/threads.hpp"
#include "support/eventually.hpp"
#include "support/peer.hpp"
#include "support/ready_process.hpp"
#include "util/format.hpp"

namespace hc = nw::httpclient;
using namespace std::chrono_literals;
using nwtest::Answer;
using nwtest::Conn;
using nwtest::Serve;
using nwtest::TestServer;

namespace {

// The Client tests run twice: exchanges on the transport's loop, and on
// the callers' threads (TransportOptions::RunOnCaller).
bool gRunOnCaller = false;

hc::Client NewClient(hc::TransportOptions o = {}, std::chrono::nanoseconds timeout = {}) {
  o.RunOnCaller = gRunOnCaller;
  return hc::Client(hc::MustNewCurlTransport(std::move(o)), timeout);
}

class Client : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { gRunOnCaller = GetParam(); }
  void TearDown() override { gRunOnCaller = false; }
};

std::string ReadBody(hc::Response& r) {
  auto b = r.Body->ReadAll();
  EXPECT_TRUE(b.has_value()) << (b ? "" : b.error().Message());
  return b ? *b : "";
}

// A body handed out in pieces of varying size, `total` bytes of a pattern.
class PatternReader : public hc::BodyReader {
 public:
  explicit PatternReader(size_t total) : total_(total) {}
  nw::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, total_ - pos_, size_t{1000} + (pos_ % 7000)});
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>('a' + (pos_ + i) % 26);
    pos_ += k;
    return k;
  }

 private:
  size_t total_, pos_ = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

TEST_P(Client, SendsRequestAndReadsAnswer) {
  std::string seen;
  TestServer srv(Serve([&](const auto& req) {
    seen = std::string(req.method_string()) + " " + std::string(req.target()) + " x=" +
           std::string(req["X-Test"]) + " accept=" + std::string(req["Accept"]) + " body=" + req.body();
    return Answer(201, "made", "x-reply: yes\r\nSet-Cookie: a\r\nSet-Cookie: b\r\n");
  }));
  auto c = NewClient();
  hc::Request req{.Method = "PUT", .URL = srv.URL("/a/b?x=1&y=2")};
  req.Header.Set("x-test", "v");
  req.SetBody("payload");
  auto r = c.Do(std::move(req));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 201);
  EXPECT_EQ(r->Header.Get("X-Reply"), "yes");
  EXPECT_EQ(r->Header.Values("set-cookie").size(), 2u);
  EXPECT_EQ(r->ContentLength, 4);
  EXPECT_EQ(ReadBody(*r), "made");
  EXPECT_EQ(seen, "PUT /a/b?x=1&y=2 x=v accept= body=payload");
}

TEST_P(Client, StreamsRequestBodies) {
  TestServer srv(Serve([](const auto& req) {
    return Answer(200, std::to_string(req.body().size()) + " " + std::string(req["Transfer-Encoding"]) + " " +
                           (req.body() == Pattern(req.body().size()) ? "same" : "differs"));
  }));
  auto c = NewClient();
  struct Case {
    size_t size;
    bool knownLength;
    std::string want;
  } cases[] = {{3u << 20, false, "3145728 chunked same"}, {200000, true, "200000  same"}, {0, false, "0 chunked same"}};
  for (auto& tc : cases) {
    hc::Request req{.Method = "POST", .URL = srv.URL("/up")};
    req.Body = std::make_shared<PatternReader>(tc.size);
    req.ContentLength = tc.knownLength ? static_cast<int64_t>(tc.size) : -1;
    auto r = c.Do(std::move(req));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ReadBody(*r), tc.want);
  }
}

TEST_P(Client, StreamsLargeResponseBodiesInPieces) {
  const std::string big = Pattern(5u << 20);
  TestServer srv(Serve([&](const auto&) { return Answer(200, big); }));
  auto c = NewClient();
  auto r = c.Get(srv.URL());
  ASSERT_TRUE(r) << r.error().Message();
  std::string got;
  char buf[3000];
  for (;;) {
    auto n = r->Body->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == big) << got.size();
  // ReadAll refuses more than its limit.
  auto r2 = c.Get(srv.URL());
  ASSERT_TRUE(r2);
  auto all = r2->Body->ReadAll(1000);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(hc::ErrBodyTooLarge));
}

TEST_P(Client, ReusesConnectionsUnlessKeepAlivesAreOff) {
  std::atomic<int> closes{0};
  TestServer srv(Serve([&](const auto& req) {
    if (req["Connection"] == "close") ++closes;
    return Answer(200, "ok");
  }));
  auto keep = NewClient();
  for (int i = 0; i < 3; ++i) {
    auto r = keep.Get(srv.URL());
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadBody(*r), "ok");
  }
  EXPECT_EQ(srv.Connections(), 1);
  auto fresh = NewClient({.DisableKeepAlives = true});
  for (int i = 0; i < 3; ++i) {
    auto r = fresh.Get(srv.URL());
    ASSERT_TRUE(r);
    EXPECT_EQ(ReadBody(*r), "ok");
  }
  EXPECT_EQ(srv.Connections(), 4);
  EXPECT_EQ(closes.load(), 3);
}

TEST_P(Client, CapsTheConnectionsToOneHost) {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int waiting = 0;
  TestServer srv([&](Conn& c) {
    while (auto req = c.ReadRequest()) {
      std::unique_lock l(mu);
      ++waiting;
      cv.notify_all();
      cv.wait(l, [&] { return released; });
      l.unlock();
      if (!c.Respond(200, "ok")) return;
    }
  });
  auto client = NewClient({.MaxConnsPerHost = 2});
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    callers.emplace_back([&] {
      auto r = client.Get(srv.URL());
      if (r && ReadBody(*r) == "ok") ++ok;
    });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(5), [&] { return waiting == 2; }));
    released = true;
    cv.notify_all();
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 6);
  // The queued requests went over the two connections.
  EXPECT_EQ(srv.Connections(), 2);
}

TEST_P(Client, ManyThreadsShareOneTransport) {
  TestServer srv(Serve([](const auto& req) { return Answer(200, std::string(req.target())); }));
  auto c = NewClient();
  std::atomic<int> good{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      for (int j = 0; j < 10; ++j) {
        std::string path = "/" + std::to_string(i) + "/" + std::to_string(j);
        auto r = c.Get(srv.URL(path));
        if (r && r->Body->ReadAll().value_or("") == path) ++good;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 80);
  EXPECT_LE(srv.Connections(), 8);
}

TEST_P(Client, ClosingABodyEarlyLeavesTheTransportUsable) {
  const std::string big = Pattern(4u << 20);
  TestServer srv(Serve([&](const auto& req) { return Answer(200, req.target() == "/big" ? big : "small"); }));
  auto c = NewClient();
  {
    auto r = c.Get(srv.URL("/big"));
    ASSERT_TRUE(r);
    char buf[10];
    ASSERT_TRUE(r->Body->Read(buf, sizeof buf));
    r->Body->Close();
    auto again = r->Body->Read(buf, sizeof buf);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(hc::ErrBodyClosed));
  }
  auto r = c.Get(srv.URL("/small"));
  ASSERT_TRUE(r);
  EXPECT_EQ(ReadBody(*r), "small");
}

// The engine thread lives as long as the transport or a body it handed out.
TEST_P(Client, EngineThreadEndsWithItsLastHolder) {
  const std::string big = Pattern(2u << 20);
  TestServer srv(Serve([&](const auto&) { return Answer(200, big); }));
  const int before = nwtest::EngineThreads();
  std::unique_ptr<hc::ResponseBody> body;
  {
    auto c = NewClient();
    auto r = c.Get(srv.URL());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(nwtest::EngineThreads(), before + 1);
    body = std::move(r->Body);
  }
  EXPECT_EQ(nwtest::EngineThreads(), before + 1);
  auto all = body->ReadAll();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_TRUE(*all == big);
  body.reset();
  EXPECT_EQ(nwtest::EngineThreadsSettled(before), before);
  // A body dropped half read lets the thread go too.
  {
    auto c = NewClient();
    auto r = c.Get(srv.URL());
    ASSERT_TRUE(r);
    char buf[100];
    ASSERT_TRUE(r->Body->Read(buf, sizeof buf));
  }
  EXPECT_EQ(nwtest::EngineThreadsSettled(before), before);
}

TEST_P(Client, CapsTheResponseHead) {
  TestServer srv(Serve([](const auto&) {
    return "HTTP/1.1 200 OK\r\nX-Big: " + std::string(20000, 'x') + "\r\nContent-Length: 0\r\n\r\n";
  }));
  auto c = NewClient({.MaxResponseHeaderBytes = 16384});
  auto r = c.Get(srv.URL());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(hc::ErrResponseHeaderTooLarge)) << r.error().Message();
  EXPECT_NE(r.error().Message().find("exceeded 16384 bytes"), std::string::npos) << r.error().Message();
}

// A peer that takes the request and then says nothing until the test ends.
struct Stall {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ~Stall() { Release(); }
  void Release() {
    std::lock_guard l(mu);
    release = true;
    cv.notify_all();
  }
  TestServer::Handler Handler(std::string first = "") {
    return [this, first](Conn& c) {
      c.ReadRequest();
      if (!first.empty()) c.Write(first);
      std::unique_lock l(mu);
      cv.wait_for(l, 20s, [&] { return release; });
    };
  }
};

TEST_P(Client, TimeOuts) {
  Stall stall;
  TestServer silent(stall.Handler());
  TestServer slowBody(stall.Handler("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npart"));
  // A peer that takes TCP connections but never speaks TLS.
  TestServer mute([&](Conn& c) {
    std::unique_lock l(stall.mu);
    stall.cv.wait_for(l, 20s, [&] { return stall.release; });
    (void)c;
  });
  struct Case {
    const char* name;
    hc::TransportOptions opts;
    std::chrono::nanoseconds overall;
    std::string url;
    std::string want;
  } cases[] = {
      {"header", {.ResponseHeaderTimeout = 200ms}, {}, silent.URL(), "timeout awaiting response headers"},
      {"overall", {}, 300ms, silent.URL(), "Client.Timeout exceeded while awaiting headers"},
      {"tls", {.TLSHandshakeTimeout = 200ms}, {}, "https://127.0.0.1:" + std::to_string(mute.Port()) + "/",
       "TLS handshake timeout"},
  };
  for (auto& tc : cases) {
    auto c = NewClient(tc.opts, tc.overall);
    auto start = std::chrono::steady_clock::now();
    auto r = c.Get(tc.url);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(r.error().Is(hc::ErrTimeout)) << tc.name << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << tc.name << ": " << r.error().Message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << tc.name;
  }
  // The overall time-out covers the body too.
  auto c = NewClient({}, 300ms);
  auto r = c.Get(slowBody.URL());
  ASSERT_TRUE(r) << r.error().Message();
  auto body = r->Body->ReadAll();
  ASSERT_FALSE(body);
  EXPECT_TRUE(body.error().Is(hc::ErrTimeout)) << body.error().Message();
  stall.Release();
}

TEST_P(Client, DialTimeOut) {
  // A listener that never accepts, with its queue full: further connects
  // hang in the handshake.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(f);
  }
  auto c = NewClient({.DialTimeout = 300ms});
  auto r = c.Get("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(hc::ErrTimeout)) << r.error().Message();
  for (int f : fillers) ::close(f);
  ::close(fd);
}

TEST_P(Client, CancelledContextEndsTheRequest) {
  Stall stall;
  TestServer srv(stall.Handler());
  auto c = NewClient();
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  hc::Request req{.URL = srv.URL(), .Ctx = ctx};
  auto r = c.Do(std::move(req));
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(nw::ErrCanceled)) << r.error().Message();
  // An already cancelled context sends nothing.
  hc::Request again{.URL = srv.URL(), .Ctx = ctx};
  EXPECT_FALSE(c.Do(std::move(again)));
  EXPECT_EQ(srv.Connections(), 1);
  stall.Release();
}

TEST_P(Client, ChoosesTheProxyPerRequest) {
  std::string target;
  TestServer proxy(Serve([&](const auto& req) {
    target = std::string(req.target());
    return Answer(200, "via proxy");
  }));
  TestServer direct(Serve([](const auto&) { return Answer(200, "direct"); }));
  // The environment's proxy variables never apply on their own.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto c = NewClient({.Proxy = [&](const hc::Request& r) -> nw::Result<std::optional<std::string>> {
    if (r.URL.find("viaproxy") != std::string::npos) return std::optional<std::string>(proxy.URL(""));
    if (r.URL.find("broken") != std::string::npos) return nw::Err("no proxy script");
    return std::optional<std::string>();
  }});
  auto r1 = c.Get("http://device.invalid/viaproxy");
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(ReadBody(*r1), "via proxy");
  EXPECT_EQ(target, "http://device.invalid/viaproxy");
  auto r2 = c.Get(direct.URL("/x"));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(ReadBody(*r2), "direct");
  auto r3 = c.Get(direct.URL("/broken"));
  ASSERT_FALSE(r3);
  EXPECT_NE(r3.error().Message().find("no proxy script"), std::string::npos);
  auto none = NewClient();
  auto r4 = none.Get(direct.URL("/x"));
  EXPECT_TRUE(r4) << r4.error().Message();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
}

TEST_P(Client, FollowsRedirectsOnlyWhenAsked) {
  TestServer srv(Serve([](const auto& req) {
    if (req.target() == "/old") return Answer(302, "moved", "Location: /new\r\n");
    return Answer(200, "new place");
  }));
  auto plain = NewClient();
  auto r = plain.Get(srv.URL("/old"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 302);
  EXPECT_EQ(ReadBody(*r), "moved");
  auto follow = NewClient({.FollowRedirects = true});
  auto r2 = follow.Get(srv.URL("/old"));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->StatusCode, 200);
  EXPECT_EQ(ReadBody(*r2), "new place");
}

TEST_P(Client, RefusesBadRequestsAndRedactsURLs) {
  auto c = NewClient();
  struct Case {
    std::string url;
    std::string header;
    std::string want;
  } cases[] = {
      {"ftp://h/x", "", "unsupported protocol scheme"},
      {"not a url", "", "invalid URL"},
      {"http://127.0.0.1:1/x", "a\r\nb", "invalid header field"},
      {"http://127.0.0.1:1/x", "method", "invalid method"},
  };
  for (auto& tc : cases) {
    hc::Request req{.URL = tc.url};
    if (tc.header == "method") {
      // A method is written into the request line as it stands.
      req.Method = "GET /other HTTP/1.1\r\nX:";
      tc.header.clear();
    }
    if (!tc.header.empty()) req.Header.Set("X", tc.header);
    auto r = c.Do(std::move(req));
    ASSERT_FALSE(r) << tc.url;
    EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << r.error().Message();
  }
  auto r = c.Get("http://root:secret@127.0.0.1:1/vexo-cgi/pwdgrp.cgi?action=add&pwd=hunter2");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("hunter2"), std::string::npos) << r.error().Message();
  EXPECT_EQ(r.error().Message().rfind("Get \"http://root:xxxxx@127.0.0.1:1/", 0), 0u) << r.error().Message();
}

// A port where nothing listens: the failure says so, apart from other
// failures (a time-out, a reset).
TEST_P(Client, RefusedConnectionIsRecognisable) {
  auto c = NewClient();
  auto r = c.Get("http://127.0.0.1:" + std::to_string(nwtest::FreeTCPPort()) + "/x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(hc::ErrConnectionRefused)) << r.error().Message();
  EXPECT_FALSE(r.error().Is(hc::ErrTimeout)) << r.error().Message();
}

TEST_P(Client, CloudAndUpdateConfigurations) {
  TestServer proxy(Serve([](const auto& req) { return Answer(200, std::string(req.target())); }));
  int asked = 0;
  auto viaProxy = [&](const hc::Request&) -> nw::Result<std::optional<std::string>> {
    ++asked;
    return std::optional<std::string>(proxy.URL(""));
  };
  auto cloud = hc::NewCloudClient(viaProxy);
  auto update = hc::NewUpdateClient(viaProxy);
  EXPECT_EQ(cloud.Timeout(), 230s);
  EXPECT_EQ(update.Timeout(), 60s);
  for (auto* c : {&cloud, &update}) {
    auto r = c->Get("http://cloud.invalid/v1/heartbeat");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(ReadBody(*r), "http://cloud.invalid/v1/heartbeat");
  }
  EXPECT_EQ(asked, 2);  // the proxy function is asked per request
}

INSTANTIATE_TEST_SUITE_P(Exchanges, Client, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "OnCaller" : "OnLoop"; });

// Exchanges on the callers' threads keep one kept-alive connection per lane:
// each answer comes from the host it was asked of, whichever lane carried it,
// and no host has more connections than its cap.
TEST(CallerLanes, KeepEachHostsConnectionsApart) {
  auto serve = [](std::string name) {
    return Serve([name](const auto& req) { return Answer(200, name + " " + std::string(req.target()) + " " + req.body()); });
  };
  TestServer a(serve("a")), b(serve("b"));
  auto c = NewClient({.MaxConnsPerHost = 2, .RunOnCaller = true});
  std::atomic<int> good{0};
  std::vector<std::string> bad;
  std::mutex mu;
  std::vector<std::thread> ts;
  for (int i = 0; i < 6; ++i)
    ts.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        bool toA = (i + j) % 2 == 0;
        std::string path = "/" + std::to_string(i) + "/" + std::to_string(j);
        hc::Request req{.Method = j % 3 == 0 ? "POST" : "GET", .URL = (toA ? a : b).URL(path)};
        std::string sent = j % 3 == 0 ? "body-" + path : "";
        if (!sent.empty()) req.SetBody(sent);
        std::string want = std::string(toA ? "a " : "b ") + path + " " + sent;
        auto r = c.Do(std::move(req));
        std::string got = r ? r->Body->ReadAll().value_or("?") : r.error().Message();
        if (got == want) {
          ++good;
        } else {
          std::lock_guard l(mu);
          bad.push_back(want + " -> " + got);
        }
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(good.load(), 120);
  EXPECT_TRUE(bad.empty()) << bad.front();
  EXPECT_GE(a.Connections(), 1);
  EXPECT_LE(a.Connections(), 2);
  EXPECT_GE(b.Connections(), 1);
  EXPECT_LE(b.Connections(), 2);
}

// A caller waiting for a lane of a host at its cap leaves when its context
// ends, and the lane goes on to the next caller all the same.
TEST(CallerLanes, AWaitForALaneEndsWithTheContext) {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  TestServer srv([&](Conn& c) {
    while (auto req = c.ReadRequest()) {
      if (req->target() == "/hold") {
        std::unique_lock l(mu);
        held = true;
        cv.notify_all();
        cv.wait(l, [&] { return released; });
      }
      if (!c.Respond(200, std::string(req->target()))) return;
    }
  });
  auto c = NewClient({.MaxConnsPerHost = 1, .RunOnCaller = true});
  std::string first;
  std::thread holder([&] {
    auto r = c.Get(srv.URL("/hold"));
    first = r ? r->Body->ReadAll().value_or("?") : r.error().Message();
  });
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return held; }));
  }
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  hc::Request waiting{.URL = srv.URL("/waits"), .Ctx = ctx};
  auto r = c.Do(std::move(waiting));
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(nw::ErrCanceled)) << r.error().Message();
  {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
  holder.join();
  EXPECT_EQ(first, "/hold");
  auto next = c.Get(srv.URL("/next"));
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(ReadBody(*next), "/next");
  EXPECT_EQ(srv.Connections(), 1);  // the one lane's connection, kept
}

TEST(Header, CanonicalNames) {
  EXPECT_EQ(hc::CanonicalHeaderKey("vexo-orig-sw"), "Vexo-Orig-Sw");
  EXPECT_EQ(hc::CanonicalHeaderKey("WWW-AUTHENTICATE"), "Www-Authenticate");
  EXPECT_EQ(hc::CanonicalHeaderKey("bad name"), "bad name");
  hc::Header h{{"a", "1"}, {"A", "2"}};
  EXPECT_EQ(h.Values("a").size(), 2u);
  h.Set("a", "3");
  EXPECT_EQ(h.Get("A"), "3");
  h.Del("A");
  EXPECT_TRUE(h.Empty());
}

// A body from SetBody can be sent again: each replay reads the same bytes
// from the start, also after the first reader was used up and gone.
TEST(Request, SetBodyReplaysTheSameBytes) {
  auto read = [](hc::BodyReader& r) {
    std::string out;
    char buf[3];
    for (;;) {
      auto n = r.Read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  hc::Request req;
  EXPECT_FALSE(req.GetBody);
  req.SetBody("a=1&b=22");
  EXPECT_EQ(req.ContentLength, 8);
  ASSERT_TRUE(req.GetBody);
  EXPECT_EQ(read(*req.Body), "a=1&b=22");
  req.Body.reset();
  for (int i = 0; i < 2; ++i) {
    auto again = req.GetBody();
    ASSERT_TRUE(again);
    EXPECT_EQ(read(**again), "a=1&b=22");
  }
  // The server receives the replayed body like any other.
  std::string got;
  TestServer srv(Serve([&](const auto& r) {
    got = r.body();
    return Answer(200, "");
  }));
  auto replay = req.GetBody();
  ASSERT_TRUE(replay);
  hc::Request second{.Method = "POST", .URL = srv.URL("/x")};
  second.Body = *replay;
  second.ContentLength = req.ContentLength;
  auto resp = NewClient().Do(std::move(second));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(got, "a=1&b=22");
}

// TLS against lighttpd: roots from memory, checks off, a custom check, and a
// client certificate from memory.
class TLSClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveProgram("lighttpd")) NW_PEER_MISSING("lighttpd is not installed (scripts/install-deps)");
    client_ = nwtest::MakeCert(dir_, "client", "nodeward-client");
    ASSERT_TRUE(client_);
    ASSERT_TRUE(srv_.Start(dir_, client_->cert)) << nwtest::ReadText(dir_ / "lighttpd-error.log");
  }
  std::string URL(int port) { return nwtest::Lighttpd::URL(port, "/index.html", true); }
  nwtest::PeerDir dir_;
  nwtest::Lighttpd srv_;
  std::optional<nwtest::CertFiles> client_;
};

TEST_F(TLSClient, VerifiesAsConfigured) {
  // Basic port without credentials: 401 proves the exchange happened.
  auto strict = NewClient();
  EXPECT_FALSE(strict.Get(URL(srv_.basicTLS)));
  auto pinned = NewClient({.TLS = {.RootCAsPEM = srv_.cert->certPEM}});
  auto r = pinned.Get(URL(srv_.basicTLS));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 401);
  auto off = NewClient({.TLS = {.InsecureSkipVerify = true}});
  auto r2 = off.Get(URL(srv_.basicTLS));
  ASSERT_TRUE(r2) << r2.error().Message();
  EXPECT_EQ(r2->StatusCode, 401);
}

TEST_F(TLSClient, CustomCheckSeesTheChain) {
  std::string der;
  ASSERT_EQ(nwtest::Run("openssl x509 -in " + srv_.cert->cert + " -outform der -out " + (dir_ / "server.der")), 0);
  der = nwtest::ReadText(dir_ / "server.der");
  std::vector<std::string> seen;
  bool refuse = false;
  auto check = [&](const std::vector<std::string>& chain) -> nw::Result<void> {
    seen = chain;
    if (refuse) return nw::Err("certificate is not the pinned one");
    return {};
  };
  // Each request its own handshake, so each meets the check.
  auto c = NewClient({.DisableKeepAlives = true, .TLS = {.InsecureSkipVerify = true, .VerifyPeerCertificate = check}});
  auto r = c.Get(URL(srv_.basicTLS));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0] == der);
  refuse = true;
  auto r2 = c.Get(URL(srv_.basicTLS));
  ASSERT_FALSE(r2);
  EXPECT_NE(r2.error().Message().find("certificate is not the pinned one"), std::string::npos) << r2.error().Message();
  // With the normal checks on, the custom check runs after them.
  refuse = false;
  seen.clear();
  auto both = NewClient({.TLS = {.VerifyPeerCertificate = check}});
  EXPECT_FALSE(both.Get(URL(srv_.basicTLS)));
  EXPECT_TRUE(seen.empty());
}

TEST_F(TLSClient, ClientCertificateFromMemory) {
  auto without = NewClient({.TLS = {.InsecureSkipVerify = true}});
  EXPECT_FALSE(without.Get(URL(srv_.clientTLS)));
  auto with = NewClient(
      {.TLS = {.InsecureSkipVerify = true, .CertificatePEM = client_->certPEM, .PrivateKeyPEM = client_->keyPEM}});
  auto r = with.Get(URL(srv_.clientTLS));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(ReadBody(*r), "hello\n");
}

// The groups offered are the configured ones, in their order, and a server
// that takes only the last one still completes the handshake; openssl
// s_server's page lists what the client offered.
TEST(TLSGroups, OfferedInTheirOrder) {
  if (!nwtest::HaveProgram("openssl")) NW_PEER_MISSING("openssl is not installed");
  nwtest::PeerDir dir;
  auto cert = nwtest::MakeCert(dir, "server", "127.0.0.1");
  ASSERT_TRUE(cert);
  nwtest::ReadyProcess server;
  int port = 0;
  std::string err;
  for (int attempt = 0; attempt < 5 && !port; ++attempt) {
    int p = nwtest::FreeTCPPort();
    std::string cmd = "echo ready; exec openssl s_server -www -groups P-521 -accept 127.0.0.1:" + std::to_string(p) +
                      " -cert " + cert->cert + " -key " + cert->key + " </dev/null >/dev/null 2>&1";
    if (!server.Start({"/bin/sh", "-c", cmd}, dir / "s_server.err", 10s, &err)) continue;
    auto c = NewClient({.TLS = {.InsecureSkipVerify = true, .Groups = "X25519:P-256:P-384:P-521"}});
    std::optional<hc::Response> r;
    // The server listens a moment after its shell said "ready".
    if (nwtest::Eventually([&] {
          auto got = c.Get("https://127.0.0.1:" + std::to_string(p) + "/");
          if (got) r = std::move(*got);
          return got.has_value();
        }, 5s)) {
      port = p;
      EXPECT_EQ(r->StatusCode, 200);
      EXPECT_NE(ReadBody(*r).find("Supported groups: x25519:secp256r1:secp384r1:secp521r1\n"), std::string::npos);
    } else {
      server.Stop();
    }
  }
  ASSERT_NE(port, 0) << err;
  // Without the server's group there is no handshake.
  auto without = NewClient({.TLS = {.InsecureSkipVerify = true, .Groups = "X25519:P-256"}});
  EXPECT_FALSE(without.Get("https://127.0.0.1:" + std::to_string(port) + "/"));
}

namespace {

// The result StartHead hands over, waited for on a condition.
struct HeadResult {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  std::optional<nw::Result<hc::Response>> got;
  hc::HeadFunc Func() {
    return [this](nw::Result<hc::Response> r) {
      std::lock_guard l(mu);
      ++calls;
      got.emplace(std::move(r));
      cv.notify_all();
    };
  }
  nw::Result<hc::Response>& Wait() {
    std::unique_lock l(mu);
    EXPECT_TRUE(cv.wait_for(l, 10s, [&] { return got.has_value(); }));
    if (!got) got.emplace(nw::Err("no answer"));
    return *got;
  }
};

}  // namespace

TEST(HeadTransport, HandsOverTheHeadOnceAndEndsTheExchange) {
  std::string big(1 << 20, 'b');
  TestServer srv(Serve([&](const auto& req) {
    if (req.target() == "/big")
      return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\"\r\nContent-Length: " +
             std::to_string(big.size()) + "\r\n\r\n" + big;
    if (req.target() == "/huge") return "HTTP/1.1 401 No\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n";
    return Answer(200, "ok");
  }));
  // A peer that reads the request, says so, and then says nothing.
  Stall stall;
  bool asked = false;
  TestServer silent([&](Conn& c) {
    c.ReadRequest();
    std::unique_lock l(stall.mu);
    asked = true;
    stall.cv.notify_all();
    stall.cv.wait_for(l, 20s, [&] { return stall.release; });
  });
  auto t = nw::Must(hc::NewCurlHeadTransport({.DisableKeepAlives = true, .MaxResponseHeaderBytes = 16384}));
  auto [cancelled, cancel] = nw::WithCancel(nw::Context::Background());
  struct Case {
    const char* name;
    std::string url;
    nw::Context ctx;
    bool body;
    int status;           // 0: a failure
    std::string failure;  // in its text
  } cases[] = {
      {"head of a long answer", srv.URL("/big"), nw::Context::Background(), false, 401, ""},
      {"head over the cap", srv.URL("/huge"), nw::Context::Background(), false, 0, "exceeded 16384 bytes"},
      {"no server", "http://127.0.0.1:1/", nw::Context::Background(), false, 0, ""},
      {"bad URL", "ftp://127.0.0.1/", nw::Context::Background(), false, 0, "unsupported protocol scheme"},
      {"a body", srv.URL(), nw::Context::Background(), true, 0, "takes no request body"},
      {"silent peer, context ends", silent.URL(), cancelled, false, 0, "context canceled"},
  };
  for (auto& tc : cases) {
    HeadResult res;
    hc::Request req{.URL = tc.url, .Ctx = tc.ctx};
    if (tc.body) req.SetBody("x");
    t->StartHead(std::move(req), res.Func());
    if (tc.url == silent.URL()) {
      // The peer has the request; only the context can end it now.
      std::unique_lock l(stall.mu);
      EXPECT_TRUE(stall.cv.wait_for(l, 10s, [&] { return asked; }));
      l.unlock();
      cancel();
    }
    auto& r = res.Wait();
    if (tc.status != 0) {
      ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
      EXPECT_EQ(r->StatusCode, tc.status) << tc.name;
      EXPECT_EQ(r->Header.Get("WWW-Authenticate"), "Digest realm=\"r\"") << tc.name;
      ASSERT_TRUE(r->Body) << tc.name;
      EXPECT_EQ(r->Body->ReadAll().value_or("?"), "") << tc.name;
    } else {
      ASSERT_FALSE(r) << tc.name;
      EXPECT_NE(r.error().Message().find(tc.failure), std::string::npos) << tc.name << ": " << r.error().Message();
    }
    std::lock_guard l(res.mu);
    EXPECT_EQ(res.calls, 1) << tc.name;
  }
  stall.Release();
}

TEST(HeadTransport, ManyExchangesOverSeveralLoops) {
  TestServer srv(Serve([](const auto& req) { return Answer(200, std::string(req.target())); }));
  auto t = nw::Must(hc::NewCurlHeadTransport({.DisableKeepAlives = true, .Loops = 3}));
  constexpr int kN = 60;
  std::mutex mu;
  std::condition_variable cv;
  int ok = 0, done = 0;
  for (int i = 0; i < kN; ++i)
    t->StartHead({.URL = srv.URL("/" + std::to_string(i))}, [&](nw::Result<hc::Response> r) {
      std::lock_guard l(mu);
      ok += r && r->StatusCode == 200;
      ++done;
      cv.notify_all();
    });
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return done == kN; }));
  EXPECT_EQ(ok, kN);
  // The blocking path shares the loops.
  l.unlock();
  hc::Client c(t);
  auto r = c.Get(srv.URL("/x"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Body->ReadAll().value_or(""), "/x");
}

// The range scan's shape: 200 exchanges at once over several loops, each
// starting its next one (another loop's, in turn) from its hand-over, the
// first refused, the second answered. Every exchange is handed over exactly
// once, and no loop stops taking work.
TEST(HeadTransport, ExchangesStartedFromHandOversAreEachHandedOverOnce) {
  TestServer srv(Serve([](const auto& req) { return Answer(401, std::string(req.target())); }));
  auto t = nw::Must(hc::NewCurlHeadTransport({.DisableKeepAlives = true, .Loops = 4}));
  constexpr int kChains = 200;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> calls(2 * kChains, 0);
  int answered = 0, ended = 0;
  auto count = [&](int slot, bool answer) {
    std::lock_guard l(mu);
    calls[slot]++;
    answered += answer;
    ++ended;
    cv.notify_all();
  };
  for (int i = 0; i < kChains; ++i)
    t->StartHead({.URL = "http://127.0.0.1:1/"}, [&, i](nw::Result<hc::Response> r) {
      count(2 * i, r.has_value());
      t->StartHead({.URL = srv.URL("/" + std::to_string(i))}, [&, i](nw::Result<hc::Response> r2) {
        count(2 * i + 1, r2 && r2->StatusCode == 401);
      });
    });
  std::unique_lock l(mu);
  ASSERT_TRUE(cv.wait_for(l, 30s, [&] { return ended >= 2 * kChains; })) << ended;
  EXPECT_EQ(answered, kChains);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), 1), 2 * kChains);
}

// StartRoundTrip: the answer is handed over once its head is in, its body
// then read on another thread (here the test's), as a RoundTrip's.
TEST(AsyncTransport, HandsOverTheHeadWithItsBodyToRead) {
  const std::string big = Pattern(3 << 20);  // many reads, and more than the buffer that pauses the transfer
  // Writes the head, and the body only once the head was handed over.
  std::mutex mu;
  std::condition_variable cv;
  bool handed = false;
  auto later = [&](Conn& c) {
    c.ReadRequest();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Late: 1\r\n\r\n");
    std::unique_lock l(mu);
    cv.wait_for(l, 10s, [&] { return handed; });
    c.Write("later");
  };
  TestServer late(later);
  TestServer srv(Serve([&](const auto& req) {
    if (req.target() == "/big") return Answer(200, big);
    return Answer(201, "hello", "X-Reply: yes\r\nSet-Cookie: a\r\nSet-Cookie: b\r\n");
  }));
  auto t = nw::Must(hc::NewCurlHeadTransport({.DisableKeepAlives = true, .RunOnCaller = true}));
  struct Case {
    const char* name;
    std::string url;
    int status;
    std::string field, value;  // one field of the answer
    std::string body;
  } cases[] = {
      {"body in the head's packet", srv.URL("/small"), 201, "X-Reply", "yes", "hello"},
      {"body of many reads", srv.URL("/big"), 200, "Content-Length", std::to_string(big.size()), big},
      {"body after the hand-over", late.URL(), 200, "X-Late", "1", "later"},
  };
  for (auto& tc : cases) {
    HeadResult res;
    t->StartRoundTrip({.URL = tc.url}, [&, f = res.Func()](nw::Result<hc::Response> r) {
      {
        std::lock_guard l(mu);
        handed = true;
      }
      cv.notify_all();
      f(std::move(r));
    });
    auto& r = res.Wait();
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->StatusCode, tc.status) << tc.name;
    EXPECT_EQ(r->Header.Get(tc.field), tc.value) << tc.name;
    ASSERT_TRUE(r->Body) << tc.name;
    auto body = r->Body->ReadAll();
    ASSERT_TRUE(body) << tc.name << ": " << body.error().Message();
    EXPECT_TRUE(*body == tc.body) << tc.name << ": " << body->size() << " bytes";
    std::lock_guard l(res.mu);
    EXPECT_EQ(res.calls, 1) << tc.name;
  }
  hc::Request two{.URL = srv.URL("/small")};
  HeadResult res;
  t->StartRoundTrip(two, res.Func());
  ASSERT_TRUE(res.Wait());
  EXPECT_EQ(res.Wait()->Header.Values("Set-Cookie"), (std::vector<std::string_view>{"a", "b"}));
}

TEST(AsyncTransport, FailuresAndTheContextReachTheCallback) {
  Stall stall;
  bool asked = false;  // under stall.mu
  // A peer that reads the request and keeps its answer back; with a first
  // piece of text, the head and part of the body.
  auto silent = [&](std::string first) {
    return [&, first](Conn& c) {
      c.ReadRequest();
      if (!first.empty()) c.Write(first);
      std::unique_lock l(stall.mu);
      asked = true;
      stall.cv.notify_all();
      stall.cv.wait_for(l, 20s, [&] { return stall.release; });
    };
  };
  TestServer holds(silent(""));
  TestServer partial(silent("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nsome"));
  auto t = nw::Must(hc::NewCurlHeadTransport({.DisableKeepAlives = true}));
  auto [ended, end] = nw::WithCancel(nw::Context::Background());
  end();
  struct Case {
    const char* name;
    std::string url;
    bool cancel;        // the context ends once the peer has the request
    bool body;          // the request has a body
    nw::Context ctx;
    std::optional<nw::Error> is;  // the failure's sentinel, or ...
    std::string text;             // ... a piece of its text
  } cases[] = {
      {"no server", "http://127.0.0.1:1/", false, false, nw::Context::Background(), hc::ErrConnectionRefused, ""},
      {"bad URL", "ftp://127.0.0.1/", false, false, nw::Context::Background(), {}, "unsupported protocol"},
      {"a request body", holds.URL(), false, true, nw::Context::Background(), {}, "takes no request body"},
      {"context ended before", holds.URL(), false, false, ended, nw::ErrCanceled, ""},
      {"context ends before the head", holds.URL(), true, false, nw::Context::Background(), nw::ErrCanceled, ""},
  };
  for (auto& tc : cases) {
    auto [ctx, cancel] = nw::WithCancel(tc.ctx);
    {
      std::lock_guard l(stall.mu);
      asked = false;
    }
    HeadResult res;
    hc::Request req{.URL = tc.url, .Ctx = ctx};
    if (tc.body) req.SetBody("x");
    t->StartRoundTrip(std::move(req), res.Func());
    if (tc.cancel) {
      std::unique_lock l(stall.mu);
      ASSERT_TRUE(stall.cv.wait_for(l, 10s, [&] { return asked; })) << tc.name;
      l.unlock();
      cancel();
    }
    auto& r = res.Wait();
    ASSERT_FALSE(r) << tc.name;
    if (tc.is)
      EXPECT_TRUE(r.error().Is(*tc.is)) << tc.name << ": " << r.error().Message();
    else
      EXPECT_NE(r.error().Message().find(tc.text), std::string::npos) << tc.name << ": " << r.error().Message();
    cancel();
  }
  // The context ends while the body is read: the read fails with its error.
  auto [ctx, cancel] = nw::WithCancel(nw::Context::Background());
  HeadResult res;
  t->StartRoundTrip({.URL = partial.URL(), .Ctx = ctx}, res.Func());
  auto& r = res.Wait();
  ASSERT_TRUE(r) << r.error().Message();
  char buf[16];
  auto n = r->Body->Read(buf, sizeof buf);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(std::string(buf, *n), "some");
  cancel();
  auto rest = r->Body->ReadAll();
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(nw::ErrCanceled)) << rest.error().Message();
  stall.Release();
}


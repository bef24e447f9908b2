// The RTSP-over-HTTP tunnel against a scripted device on loopback.

#include "deviceevents/metadataevents/tunnel.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "deviceevents/metadataevents/conn.hpp"
#include "deviceevents/metadataevents/pipe.hpp"
#include "deviceevents/metadataevents/rewriter.hpp"
#include "fake_device.hpp"
#include "support/fake_time.hpp"
#include "support/peer.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using nwtest::DeviceConn;
using nwtest::FakeDevice;
using nwtest::HeaderOf;

// What the device saw of each request, in order.
struct Log {
  std::mutex mu;
  std::condition_variable cv;
  void WaitFor(size_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return heads.size() >= n; });
  }
  std::vector<std::vector<std::string>> heads;
  std::vector<std::string> bodies;
  void Add(std::vector<std::string> h, std::string body = "") {
    std::lock_guard l(mu);
    heads.push_back(std::move(h));
    bodies.push_back(std::move(body));
    cv.notify_all();
  }
  std::vector<std::string> Head(size_t i) {
    std::lock_guard l(mu);
    return i < heads.size() ? heads[i] : std::vector<std::string>{};
  }
  std::string Body(size_t i) {
    std::lock_guard l(mu);
    return i < bodies.size() ? bodies[i] : "";
  }
};

httpclient::Request Tunnelled(const std::string& method, const std::string& url, const std::string& cookie) {
  httpclient::Request r{.Method = method, .URL = url + "/vexo-media/media.amp?video=0&audio=0&event=on"};
  r.Header.Set("X-Sessioncookie", cookie);
  r.Header.Set(method == "POST" ? "Content-Type" : "Accept", kTunnelContentType);
  return r;
}

std::string ReadAll(httpclient::ResponseBody& b) {
  std::string out;
  char buf[256];
  while (true) {
    auto n = b.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(Tunnel, GetHeadOnTheWireAndBodyIsTheConnection) {
  Log log;
  FakeDevice dev([&](DeviceConn& c) {
    log.Add(c.ReadHead());
    // The head and the first stream bytes in one write: the bytes behind
    // the empty line belong to the body.
    c.Write("HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunneled\r\n\r\nRTSP/1.0 200 OK\r\n");
    c.Write("more");
  });
  auto req = Tunnelled("GET", dev.URL(), "c-get-1");
  req.Header.Set("X-Other", "x");
  req.Header.Set(kUseLineTransformerHeader, "yes");  // not "true": sent on
  auto r = doRTSP(std::move(req), "u", [] { return "p"; }, std::nullopt, {.DeviceID = "ACCC8E000001"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(ReadAll(*r->Body), "RTSP/1.0 200 OK\r\nmore");
  auto head = log.Head(0);
  ASSERT_FALSE(head.empty());
  EXPECT_EQ(head[0], "GET /vexo-media/media.amp?video=0&audio=0&event=on HTTP/1.0");
  EXPECT_EQ(HeaderOf(head, "Host"), "127.0.0.1");
  EXPECT_EQ(HeaderOf(head, "X-Other"), "x");
  EXPECT_EQ(HeaderOf(head, "X-Vexo-Use-Line-Transformer"), "yes");
  EXPECT_TRUE(HasSession("c-get-1"));
  r->Body->Close();
}

TEST(Tunnel, PostContentLengthAndSessionEnd) {
  Log log;
  const std::string sent = Base64Encode("OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
  FakeDevice dev([&](DeviceConn& c) {
    auto h = c.ReadHead();
    log.Add(h, c.ReadUntil(sent));
    c.ReadUntil();  // the device never answers a POST
  });
  size_t round = 0;
  for (auto [given, want] : std::vector<std::pair<std::string, std::string>>{{"", "40000"}, {"123", "123"}}) {
    auto req = Tunnelled("POST", dev.URL(), "c-post-" + want);
    if (!given.empty()) req.Header.Set("Content-Length", given);
    req.Header.Set(kAuthRtspOverHTTPHeader, "true");
    req.SetBody(sent);
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(5));
    req.Ctx = ctx;
    // The device never answers a POST: the request ends with its context.
    auto done = std::async(std::launch::async, [&] {
      return doRTSP(std::move(req), "u", [] { return "p"; }, std::nullopt, {.DeviceID = "D"});
    });
    log.WaitFor(++round);
    cancel();
    auto r = done.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "request canceled by the client");
    EXPECT_FALSE(HasSession("c-post-" + want));
  }
  ASSERT_EQ(log.heads.size(), 2u);
  EXPECT_EQ(HeaderOf(log.Head(0), "Content-Length"), "40000");
  EXPECT_EQ(HeaderOf(log.Head(1), "Content-Length"), "123");
  EXPECT_EQ(HeaderOf(log.Head(0), "X-Vexo-Auth-Rtsp-Over-Http"), "");
  // With the auth flag the body goes unchanged.
  EXPECT_EQ(*Base64Decode(log.Body(0)), "OPTIONS rtsp://127.0.0.1/x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
}

TEST(Tunnel, BasicChallengeIsDropped) {
  FakeDevice dev([&](DeviceConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\nbody");
  });
  auto r = doRTSP(Tunnelled("GET", dev.URL(), "c-basic"), "u", [] { return "p"; }, std::nullopt, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode, 401);
  EXPECT_FALSE(r->Header.Has("Www-Authenticate"));
  EXPECT_EQ(ReadAll(*r->Body), "body");
  EXPECT_FALSE(HasSession("c-basic"));
}

TEST(Tunnel, DigestRetriedOnceThen401) {
  for (bool acceptSecond : {true, false}) {
    Log log;
    std::atomic<int> n{0};
    FakeDevice dev([&](DeviceConn& c) {
      auto h = c.ReadHead();
      log.Add(h);
      if (++n == 1 || !acceptSecond) {
        c.Write("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\", qop=\"auth\"\r\n\r\n");
        return;
      }
      c.Write("HTTP/1.0 200 OK\r\n\r\nstream");
    });
    std::string cookie = acceptSecond ? "c-digest-ok" : "c-digest-no";
    auto r = doRTSP(Tunnelled("GET", dev.URL(), cookie), "u", [] { return "p"; }, std::nullopt, {});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(log.heads.size(), 2u);
    EXPECT_EQ(HeaderOf(log.Head(0), "Authorization"), "");
    std::string auth = HeaderOf(log.Head(1), "Authorization");
    EXPECT_TRUE(auth.starts_with("Digest username=\"u\", realm=\"R\", nonce=\"N\", uri=\"/vexo-media/media.amp?"))
        << auth;
    if (acceptSecond) {
      EXPECT_EQ(r->StatusCode, 200);
      EXPECT_EQ(ReadAll(*r->Body), "stream");
      EXPECT_TRUE(HasSession(cookie));
    } else {
      EXPECT_EQ(r->StatusCode, 401);
      EXPECT_FALSE(HasSession(cookie));
    }
  }
}

TEST(Tunnel, PostFindsTheDigestTheGetLearned) {
  Log log;
  std::atomic<int> n{0};
  std::promise<void> posted;
  FakeDevice dev([&](DeviceConn& c) {
    auto h = c.ReadHead();
    log.Add(h);
    if (h[0].starts_with("GET")) {
      if (++n == 1) {
        c.Write("HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"R\", nonce=\"N\"\r\n\r\n");
        return;
      }
      c.Write("HTTP/1.0 200 OK\r\n\r\n");
      c.ReadUntil();
      return;
    }
    posted.set_value();
    c.ReadUntil();
  });
  auto get = doRTSP(Tunnelled("GET", dev.URL(), "c-shared"), "u", [] { return "p"; }, std::nullopt, {});
  ASSERT_TRUE(get) << get.error().Message();
  ASSERT_EQ(get->StatusCode, 200);
  ASSERT_TRUE(HasSession("c-shared"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto post = Tunnelled("POST", dev.URL(), "c-shared");
  post.Header.Set(kAuthRtspOverHTTPHeader, "true");
  post.Ctx = ctx;
  auto done = std::async(std::launch::async,
                         [&] { return doRTSP(std::move(post), "u", [] { return "p"; }, std::nullopt, {}); });
  posted.get_future().wait();
  cancel();
  EXPECT_FALSE(done.get());
  auto head = log.Head(2);
  EXPECT_TRUE(HeaderOf(head, "Authorization").starts_with("Digest username=\"u\", realm=\"R\", nonce=\"N\""));
  EXPECT_FALSE(HasSession("c-shared"));
  get->Body->Close();
}

TEST(Tunnel, HttpsMeansTLS) {
  if (!nwtest::HaveTool("openssl")) NW_PEER_MISSING("openssl is not installed");
  FakeDevice dev(
      [&](DeviceConn& c) {
        c.ReadHead();
        c.Write("HTTP/1.0 200 OK\r\n\r\nsecret stream");
      },
      true);
  auto r = doRTSP(Tunnelled("GET", dev.URL("https"), "c-tls"), "u", [] { return "p"; }, std::nullopt, {});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(*r->Body), "secret stream");
}

TEST(Tunnel, CancellationEndsTheStream) {
  FakeDevice dev([&](DeviceConn& c) {
    c.ReadHead();
    c.Write("HTTP/1.0 200 OK\r\n\r\n");
    c.ReadUntil();  // until the client goes
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto req = Tunnelled("GET", dev.URL(), "c-cancel");
  req.Ctx = ctx;
  auto r = doRTSP(std::move(req), "u", [] { return "p"; }, std::nullopt, {});
  ASSERT_TRUE(r);
  auto reading = std::async(std::launch::async, [&] {
    char buf[16];
    return r->Body->Read(buf, sizeof buf);
  });
  cancel();
  auto got = reading.get();
  EXPECT_FALSE(got && *got > 0);
}

TEST(Tunnel, Failures) {
  // A port nobody listens on.
  FakeDevice closed([](DeviceConn&) {});
  std::string deadURL = "http://127.0.0.1:1";
  auto r = doRTSP(Tunnelled("GET", deadURL, "c-dead"), "u", {}, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("in doRTSP, could not dial device, ")) << r.error().Message();
  EXPECT_FALSE(HasSession("c-dead"));

  httpclient::Request noCookie{.Method = "GET", .URL = deadURL + "/x"};
  auto n = doRTSP(noCookie, "u", {}, std::nullopt, {});
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "no X-Sessioncookie header");

  FakeDevice dev([](DeviceConn& c) {
    c.ReadHead();
    c.ReadUntil();
  });
  auto post = Tunnelled("POST", dev.URL(), "c-noid");
  post.SetBody("x");
  auto p = doRTSP(std::move(post), "u", {}, std::nullopt, {});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "expected deviceId to be added to the context");
}

// The answer head reader over scripted bytes.
class Bytes : public httpclient::BodyReader {
 public:
  explicit Bytes(std::string s, size_t step = 1000) : s_(std::move(s)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, s_.size() - off_});
    std::copy_n(s_.data() + off_, k, buf);
    off_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t step_;
  size_t off_ = 0;
};

TEST(AnswerHead, Table) {
  struct Case {
    std::string text;
    int status;
    std::string err;
  } cases[] = {
      {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", 200, ""},
      {"HTTP/1.0 404 Not Found\r\n\r\n", 404, ""},
      {"HTTP/1.0\r\n\r\n", 0, "in doRTSP, invalid response line: HTTP/1.0, expected at least two parts in the response"},
      {"HTTP/1.0 abc OK\r\n\r\n", 0, "in doRTSP, status code is not an int: abc, parsing \"abc\": invalid syntax"},
      {"HTTP/1.0 200 OK\r\nnocolon\r\n\r\n", 0, "in doRTSP, invalid incoming header line: nocolon, invalid response"},
      {"HTTP/1.0 200 OK\r\n", 0, "in doRTSP, could not read line fragment in header, EOF"},
      {"HTTP/1.0 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 0,
       "in doRTSP, could not read line fragment in header, answer head too long"},
  };
  for (const auto& c : cases) {
    Bytes b(c.text, 7);
    auto h = readResponse(b, Context::Background());
    if (c.err.empty()) {
      ASSERT_TRUE(h) << h.error().Message();
      EXPECT_EQ(h->StatusCode, c.status);
    } else {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().Message(), c.err);
    }
  }
  Bytes dig("HTTP/1.0 401 X\r\nWWW-Authenticate: Digest realm=\"r\"\r\nwww-authenticate: Basic x\r\n\r\nrest");
  auto h = readResponse(dig, Context::Background());
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->DigestChallenge);
  // Only the exact name marks or drops; the other is stored (replacing).
  EXPECT_EQ(h->Header.Get("Www-Authenticate"), "Basic x");
  EXPECT_EQ(h->Rest, "rest");
}

// The reads as they arrive, and the challenge lines the watcher must hand
// on, whole and alone.
TEST(LineWatcher, ChallengesAcrossReads) {
  const std::string longLine = "WWW-Authenticate: Digest " + std::string(17000, 'x');
  struct Case {
    const char* name;
    std::vector<std::string> reads;
    std::vector<std::string> want;
  } cases[] = {
      {"split inside the name, any case, the last one at the end",
       {"RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\nWWW-Authen", "ticate: Digest realm=\"a\", nonce=\"b\"\r\n",
        "www-authenticate: digest realm=\"c\"\r\n\r\n", "WWW-Authenticate: Digest tail"},
       {"WWW-Authenticate: Digest realm=\"a\", nonce=\"b\"", "www-authenticate: digest realm=\"c\"",
        "WWW-Authenticate: Digest tail"}},
      {"CR at the end of one read, LF at the start of the next",
       {"WWW-Authenticate: Digest realm=\"a\", nonce=\"n1\"\r", "\nRTSP/1.0 200 OK\r\nCSeq: 3\r\n\r\n"},
       {"WWW-Authenticate: Digest realm=\"a\", nonce=\"n1\""}},
      {"CR and LF each a read of their own",
       {"WWW-Authenticate: Digest nonce=\"n2\"", "\r", "\n", "Session: 1\r\n"},
       {"WWW-Authenticate: Digest nonce=\"n2\""}},
      {"one byte a read", {}, {"WWW-Authenticate: Digest nonce=\"n3\""}},
      {"the prefix inside another line, at the start of a read",
       {"X-Note: some text before ", "WWW-Authenticate: Digest fake\r\n"},
       {}},
      {"a lone LF or CR does not end a line",
       {"WWW-Authenticate: Digest a\nb\rc\r\n"},
       {"WWW-Authenticate: Digest a\nb\rc"}},
      {"a line too long for a challenge is dropped, the next one counts",
       {longLine + "\r\n", "WWW-Authenticate: Digest short\r\n"},
       {"WWW-Authenticate: Digest short"}},
  };
  for (auto& c : cases) {
    if (c.reads.empty())
      for (char ch : std::string("WWW-Authenticate: Digest nonce=\"n3\"\r\nCSeq: 4\r\n")) c.reads.emplace_back(1, ch);
    std::vector<std::string> seen;
    lineTransformer t([&](std::string_view l) { seen.emplace_back(l); });
    for (size_t i = 0; i < c.reads.size(); ++i) t.feedParser(c.reads[i], i + 1 == c.reads.size());
    EXPECT_EQ(seen, c.want) << c.name;
  }
}

TEST(Sessions, SweepAfter900s) {
  nwtest::FakeTime time;
  getSession(Context::Background(), "old-get", "GET", time);
  getSession(Context::Background(), "old-post", "POST", time);
  time.Advance(std::chrono::seconds(901));
  getSession(Context::Background(), "new-get", "GET", time);
  EXPECT_FALSE(HasSession("old-get"));
  EXPECT_TRUE(HasSession("old-post"));
  EXPECT_TRUE(HasSession("new-get"));
  for (auto c : {"old-post", "new-get"}) removeSession(getSession(Context::Background(), c, "POST", time));
}

TEST(Sessions, ChallengeStates) {
  nwtest::FakeTime time;
  auto s = getSession(Context::Background(), "states", "GET", time);
  EXPECT_EQ(s->getChallenge(Context::Background()), std::nullopt);
  EXPECT_EQ(s->State(), ChallengeState::challengeAwaited);
  auto waiting = std::async(std::launch::async, [&] { return s->getChallenge(Context::Background()); });
  s->setChallenge("WWW-Authenticate: Digest realm=\"x\", nonce=\"y\"");
  EXPECT_EQ(waiting.get(), "WWW-Authenticate: Digest realm=\"x\", nonce=\"y\"");
  // An ended waiter gets none.
  auto t = getSession(Context::Background(), "states2", "GET", time);
  t->getChallenge(Context::Background());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(t->getChallenge(ctx), std::nullopt);
  removeSession(s);
  removeSession(t);
}

// The POST rewriter.
struct Rewritten {
  std::vector<std::string> out;
  rtspPostRewriter Make(bool watch = false, std::shared_ptr<rtspSession> s = nullptr) {
    return rtspPostRewriter({.destinationWriter = [this](std::string_view c) -> Result<void> {
                               out.push_back(*Base64Decode(c));
                               return {};
                             },
                             .username = "root",
                             .getPassword = [] { return "pass"; },
                             .session = std::move(s),
                             .realm = "VEXO_D1",
                             .useLineTransformer = watch,
                             .fallbackNonce = kDefaultFallbackNonce});
  }
};

const std::string kURL = "rtsp://10.0.0.5/vexo-media/media.amp?video=0&audio=0&event=on&Vexo-Orig-Sw=true";
const std::string kURI = "/vexo-media/media.amp?video=0&audio=0&event=on&Vexo-Orig-Sw=true";

TEST(Rewriter, ReplacesFirstPlaceholder) {
  nwtest::FakeTime time;
  auto s = getSession(Context::Background(), "rw-first", "GET", time);
  s->setChallenge("WWW-Authenticate: Digest realm=\"R\", nonce=\"N\", qop=\"auth,auth-int\"");
  Rewritten w;
  auto rw = w.Make(true, s);
  std::string req = "DESCRIBE " + kURL + " RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Digest\r\n" +
                    "Authorization: Digest realm=\"R\", nonce=\"Z\"\r\n\r\n";
  ASSERT_TRUE(rw.Write(Base64Encode(req)));
  ASSERT_EQ(w.out.size(), 1u);
  std::string ha1 = md5Hex("root:R:pass"), ha2 = md5Hex("DESCRIBE:" + kURI);
  std::string want = "DESCRIBE " + kURL + " RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Digest username=\"root\", realm=\"R\", "
                     "algorithm=\"MD5\", nonce=\"N\", uri=\"" + kURI + "\", response=\"" + md5Hex(ha1 + ":N:" + ha2) +
                     "\"\r\nAuthorization: Digest realm=\"R\", nonce=\"Z\"\r\n\r\n";
  EXPECT_EQ(w.out[0], want);
  removeSession(s);
}

TEST(Rewriter, PassesRequestsWithoutPlaceholder) {
  Rewritten w;
  auto rw = w.Make();
  std::string req = "OPTIONS " + kURL + " RTSP/1.0\r\nCSeq: 1\r\n\r\n";
  ASSERT_TRUE(rw.Write(Base64Encode(req)));
  EXPECT_EQ(w.out[0], req);
  EXPECT_FALSE(rw.Write("!!notbase64"));
}

TEST(Rewriter, HoldsBackAnUnfinishedLine) {
  Rewritten w;
  auto rw = w.Make();
  ASSERT_TRUE(rw.Write(Base64Encode("DESCRIBE " + kURL + " RTSP/1.0\r\nCSe")));
  ASSERT_TRUE(rw.Write(Base64Encode("q: 1\r\n\r\n")));
  ASSERT_EQ(w.out.size(), 2u);
  EXPECT_EQ(w.out[0] + w.out[1], "DESCRIBE " + kURL + " RTSP/1.0\r\nCSeq: 1\r\n\r\n");
}

TEST(Rewriter, FallbackThenTheDevicesChallenge) {
  nwtest::FakeTime time;
  auto s = getSession(Context::Background(), "rw-watch", "GET", time);
  Rewritten w;
  auto rw = w.Make(true, s);
  std::string placeholder = "Authorization: Digest realm=\"ignored\", nonce=\"ignored\"\r\n";
  ASSERT_TRUE(rw.Write(Base64Encode("DESCRIBE " + kURL + " RTSP/1.0\r\nCSeq: 1\r\n" + placeholder + "\r\n")));
  EXPECT_NE(w.out[0].find("realm=\"VEXO_D1\""), std::string::npos);
  EXPECT_NE(w.out[0].find(std::string("nonce=\"") + kDefaultFallbackNonce + "\""), std::string::npos);
  EXPECT_EQ(std::string(kDefaultFallbackNonce).size(), 46u);
  // SETUP waits for the GET leg's challenge.
  auto setup = std::async(std::launch::async, [&] {
    return rw.Write(Base64Encode("SETUP " + kURL + " RTSP/1.0\r\nCSeq: 2\r\n" + placeholder + "\r\n"));
  });
  s->setChallenge("WWW-Authenticate: Digest realm=\"dev\", nonce=\"fresh\"");
  ASSERT_TRUE(setup.get());
  EXPECT_NE(w.out[1].find("realm=\"dev\", algorithm=\"MD5\", nonce=\"fresh\""), std::string::npos);
  removeSession(s);
}

TEST(Rewriter, BadChallenge) {
  Rewritten w;
  auto rw = w.Make();
  auto r = rw.Write(Base64Encode("PLAY " + kURL + " RTSP/1.0\r\nAuthorization: Digest realm\r\n\r\n"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not extract data from challenge while RTSP parsing: authline split gave '[\"Authorization: Digest "
            "realm\"]', part was 'Authorization: Digest realm', complete line was 'Authorization: Digest realm'");
  auto p = getPartsValues("realm=\"r\"", {"realm", "nonce"});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "could not find digest component nonce in parts");
}

TEST(Rewriter, ResourceLines) {
  auto r = getRtspResource("SETUP rtsp://h:554/a/b?x=1#f RTSP/1.0");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "SETUP");
  EXPECT_EQ(r->uri, "/a/b?x=1#f");
  EXPECT_FALSE(getRtspResource("FETCH rtsp://h/a RTSP/1.0"));
  EXPECT_FALSE(getRtspResource("PLAY rtsp://h/a"));
}

TEST(Pipe, WriteReturnsWhenRead) {
  auto p = NewPipe();
  auto r = p->Reader();
  auto w = std::async(std::launch::async, [&] { return p->Write("hello"); });
  char buf[3];
  ASSERT_EQ(*r->Read(buf, 3), 3u);
  EXPECT_EQ(w.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  ASSERT_EQ(*r->Read(buf, 3), 2u);
  EXPECT_TRUE(w.get());
  p->CloseWrite();
  EXPECT_EQ(*r->Read(buf, 3), 0u);
  r->Close();
  EXPECT_FALSE(p->Write("x"));
}

}  // namespace
}  // namespace nw::metadataevents

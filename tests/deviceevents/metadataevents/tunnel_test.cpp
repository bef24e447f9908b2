// The tunnel's parts over scripted bytes: the device's answer head, the
// watcher of challenge lines, the session between the legs, the POST
// rewriter and the in-memory pipe. The legs themselves, on the wire, are
// stream_legs_test.cpp's.

#include "deviceevents/metadataevents/tunnel.hpp"

#include <gtest/gtest.h>

#include <future>

#include "deviceevents/metadataevents/pipe.hpp"
#include "deviceevents/metadataevents/rewriter.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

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

TEST(Sessions, ChallengeStates) {
  auto s = std::make_shared<rtspSession>(Context::Background());
  EXPECT_EQ(s->getChallenge(Context::Background()), std::nullopt);
  EXPECT_EQ(s->State(), ChallengeState::challengeAwaited);
  auto waiting = std::async(std::launch::async, [&] { return s->getChallenge(Context::Background()); });
  s->setChallenge("WWW-Authenticate: Digest realm=\"x\", nonce=\"y\"");
  EXPECT_EQ(waiting.get(), "WWW-Authenticate: Digest realm=\"x\", nonce=\"y\"");
  // An ended waiter gets none.
  auto t = std::make_shared<rtspSession>(Context::Background());
  t->getChallenge(Context::Background());
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  EXPECT_EQ(t->getChallenge(ctx), std::nullopt);
  // So does a waiter whose session ended.
  auto [sctx, scancel] = WithCancel(Context::Background());
  auto u = std::make_shared<rtspSession>(sctx);
  u->getChallenge(Context::Background());
  scancel();
  EXPECT_EQ(u->getChallenge(Context::Background()), std::nullopt);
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
  auto s = std::make_shared<rtspSession>(Context::Background());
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
  auto s = std::make_shared<rtspSession>(Context::Background());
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

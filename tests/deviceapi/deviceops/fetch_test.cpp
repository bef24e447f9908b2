// The fetch client and the authentication transport in memory and against
// a scriptable server: challenge choice, the Digest header, the retry after
// a 401, the cached challenge, the refusals, the status mapping.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "deviceapi/deviceops/fake_device.hpp"
#include "deviceapi/deviceops/fetch.hpp"
#include "httpclient/curl_transport.hpp"
#include "lib/httpclient/test_server.hpp"
#include "util/format.hpp"

namespace fetch = nw::deviceops::fetch;
namespace hc = nw::httpclient;
using deviceopstest::FakeDevice;
using deviceopstest::ctx;
using namespace std::chrono_literals;

namespace {

// Couples one in-memory device with one transport. `dev` must stay declared before `transport`:
// the transport's initializer calls `dev.Transport()`, whose lambda keeps a pointer to the device,
// so the device has to be built first and destroyed last.
struct Rig {
  FakeDevice dev;
  std::shared_ptr<fetch::AuthTransport> transport = std::make_shared<fetch::AuthTransport>(dev.Transport());
  // Each client made here gets the same transport, so what the transport learnt through one client
  // (a challenge, a nonce count) is in force for the next one. Tests that need a transport without
  // history make a new `Rig`.
  fetch::Client Client(std::string base = "http://192.0.2.7/") {
    return fetch::Client{.BaseURL = base, .Password = dev.password, .Username = dev.user, .AuthTransport = transport};
  }
};

// Adds one header line per element, in order, so a case can tell several challenges in one line
// from several lines. An empty vector leaves the header out altogether, which is the
// `ErrNoChallenge` case.
hc::Header Challenges(std::vector<std::string> values) {
  hc::Header h;
  for (auto& v : values) h.Add("WWW-Authenticate", v);
  return h;
}

}  // namespace

TEST(DetailedError, DetailKeepsTheKindAndAppendsTheText) {
  // The detail is appended after a comma and the result still matches its kind, so callers can
  // test with `Is` and need not compare texts.
  nw::Error e = fetch::ErrUnexpectedResponse.Detail(404);
  EXPECT_EQ(e.Message(), "unexpected response, 404");
  EXPECT_TRUE(e.Is(fetch::ErrUnexpectedResponse));
  EXPECT_FALSE(e.Is(fetch::ErrNetwork));
  // Operands that are no texts get a blank between them, texts do not.
  EXPECT_EQ(fetch::ErrNetwork.Detail(1, 2, "a", "b").Message(), "network, 1 2ab");
  // A detail that is an error gives its text only.
  nw::Error inner = fetch::ErrInvalidCredentials;
  // If the inner error stayed matchable, a network failure that mentions credentials would be
  // taken for a refusal of the credentials.
  EXPECT_FALSE(fetch::ErrNetwork.Detail(inner).Is(fetch::ErrInvalidCredentials));
}

// A later Digest replaces an earlier one, and any Digest beats Basic whatever the order. The Basic
// rows expect an empty realm although the header names one: the realm is reported for Digest only.
// A scheme that is not understood gives `None`, not an error.
TEST(ParseAuthChallenge, ChoosesLastDigestElseFirstBasic) {
  struct Case {
    std::vector<std::string> values;
    fetch::AuthScheme scheme;
    std::string realm, qop;
  } cases[] = {
      {{"Basic realm=\"b\"", "Digest realm=\"d\", nonce=\"n\""}, fetch::AuthScheme::Digest, "d", ""},
      {{"Digest realm=\"d1\", nonce=\"n\"", "Digest realm=\"d2\", nonce=\"n\""}, fetch::AuthScheme::Digest, "d2", ""},
      {{"Basic realm=\"b1\"", "Basic realm=\"b2\""}, fetch::AuthScheme::Basic, "", ""},
      // Scheme names in any letter case; several challenges in one line.
      {{"BASIC realm=\"b\", dIgEsT realm=\"d\", nonce=\"n\""}, fetch::AuthScheme::Digest, "d", ""},
      // A quoted comma stays in its value; a qop list offering auth takes it.
      {{"Digest realm=\"a,b\", nonce=\"n\", qop=\"auth-int,auth\""}, fetch::AuthScheme::Digest, "a,b", "auth"},
      {{"Digest realm=\"r\", nonce=\"n\", qop=\"auth,auth-int\""}, fetch::AuthScheme::Digest, "r", "auth"},
      {{"Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\""}, fetch::AuthScheme::Digest, "r", "auth-int"},
      {{"Negotiate abc=="}, fetch::AuthScheme::None, "", ""},
      // An unreadable Basic line still says Basic; other schemes are skipped.
      {{"Basic realm=\"unterminated", "Bearer ,,=x"}, fetch::AuthScheme::Basic, "", ""},
  };
  // The first header value labels a failure, so every row needs at least one value. The case of no
  // header at all is therefore in the Failures test.
  for (const auto& c : cases) {
    auto s = fetch::ParseAuthChallenge(Challenges(c.values));
    ASSERT_TRUE(s) << c.values[0] << ": " << s.error().Message();
    EXPECT_EQ(s->scheme, c.scheme) << c.values[0];
    EXPECT_EQ(s->realm, c.realm) << c.values[0];
    EXPECT_EQ(s->qop, c.qop) << c.values[0];
  }
  // These directives have no column in the table. `stale` is read without regard to letter case,
  // so `TRUE` counts, while `algorithm` is handed on as written.
  auto stale = fetch::ParseAuthChallenge(
      Challenges({"Digest realm=\"r\", nonce=\"n\", opaque=\"o\", algorithm=MD5, stale=TRUE"}));
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->stale);
  EXPECT_EQ(stale->opaque, "o");
  EXPECT_EQ(stale->algorithm, "MD5");
}

// A Digest challenge needs both a nonce and a non-empty realm, as the response is computed from
// them. Broken quoting is an error here, whereas a Basic line with the same defect is still
// accepted as Basic in the test above.
TEST(ParseAuthChallenge, Failures) {
  struct Case {
    std::vector<std::string> values;
    nw::Error want;
  } cases[] = {
      {{}, fetch::ErrNoChallenge},
      {{"Digest realm=\"r\""}, fetch::ErrMalformedDigestChallenge},
      {{"Digest nonce=\"n\", realm=\"\""}, fetch::ErrMalformedDigestChallenge},
      {{"Digest realm=\"r\", nonce=\"unterminated"}, fetch::ErrMalformedDigestChallenge},
      // The first bad value ends the parse although a good one follows.
      {{"Digest realm=\"r\"", "Digest realm=\"r\", nonce=\"n\""}, fetch::ErrMalformedDigestChallenge},
  };
  for (const auto& c : cases) {
    auto s = fetch::ParseAuthChallenge(Challenges(c.values));
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(c.want)) << s.error().Message();
  }
}

// Known answers of RFC 2617 (section 3.5) and RFC 7616 (section 3.9.1), in
// the transport's directive order.
TEST(SetDigestAuth, KnownAnswersAndDirectiveOrder) {
  // An empty `want` marks a row without a known response; the loop then checks only the start of
  // the header. The fixed `cnonce` makes the other rows comparable byte for byte.
  struct Case {
    const char* name;
    fetch::AuthState state;
    std::string user, password, uri, cnonce, want;
  } cases[] = {
      {"RFC 2617",
       {.scheme = fetch::AuthScheme::Digest, .nc = 1, .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
        .opaque = "5ccc069c403ebaf9f0171e9517f40e41", .qop = "auth", .realm = "testrealm@host.com"},
       "Mufasa", "Circle Of Life", "/dir/index.html", "0a4f113b",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", uri=\"/dir/index.html\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", nc=00000001, cnonce=\"0a4f113b\", qop=auth, "
       "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""},
      {"RFC 7616 MD5",
       {.scheme = fetch::AuthScheme::Digest, .algorithm = "MD5", .nc = 1,
        .nonce = "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v", .opaque = "FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS",
        .qop = "auth", .realm = "http-auth@example.org"},
       "Mufasa", "Circle of Life", "/dir/index.html", "f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ",
       "Digest username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", algorithm=MD5, "
       "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
       "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, response=\"8ca523f5e9506fed4657c9700eebdbec\", "
       "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\""},
      // Without qop: no nc, cnonce or qop; response = MD5(HA1:nonce:HA2)
      // (RFC 2069), 670fd8c2df070c60b045671b8b24ff02 for the RFC 2617 values.
      {"no qop",
       {.scheme = fetch::AuthScheme::Digest, .nc = 7, .nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093",
        .realm = "testrealm@host.com"},
       "Mufasa", "Circle Of Life", "/dir/index.html", "ignored",
       "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", uri=\"/dir/index.html\", "
       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", response=\"670fd8c2df070c60b045671b8b24ff02\""},
      // Quotes and backslashes are escaped in quoted values.
      {"escapes", {.scheme = fetch::AuthScheme::Digest, .nc = 1, .nonce = "n\"1", .realm = "r\\1"}, "a\"b", "p", "/x?y=1",
       "c", ""},
  };
  for (const auto& c : cases) {
    hc::Request req{.URL = "http://192.0.2.7" + c.uri};
    // This variant takes the client nonce from the caller. `SetDigestAuth` has no such parameter,
    // so its response could not be compared with a published value.
    auto ok = fetch::SetDigestAuthWith(req, c.user, c.password, c.state, c.cnonce);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error().Message();
    std::string got(req.Header.Get("Authorization"));
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want) << c.name;
    } else {
      // Seen without the C++ escapes, the user a"b is sent as a\"b and the realm r\1 as r\\1. The
      // comparison stops after the nonce because this row has no known response.
      EXPECT_TRUE(got.starts_with("Digest username=\"a\\\"b\", realm=\"r\\\\1\", uri=\"/x?y=1\", nonce=\"n\\\"1\", "))
          << got;
      // The device reads the escaped values back as they were.
      EXPECT_EQ(FakeDevice::Param(got, "username"), "a\"b");
      // `Param` can read the header back because an Authorization value has the same form as a
      // challenge: a scheme name followed by name=value pairs.
      EXPECT_EQ(FakeDevice::Param(got, "nonce"), "n\"1");
    }
  }
}

// Each row spoils one thing in an otherwise answerable state, so the message can only come from
// that one. A line break inside a quoted value would end the header line and start a new one,
// which is why such values are refused and not escaped.
TEST(SetDigestAuth, RefusesWhatCannotBeAnswered) {
  fetch::AuthState base{.scheme = fetch::AuthScheme::Digest, .nc = 1, .nonce = "n", .opaque = "o", .realm = "r"};
  // The algorithm is compared with its letter case, so "md5" is refused like "SHA-256". The nonce
  // row gives its length of 2 explicitly, since a plain literal would end at the NUL and lose the
  // very character under test.
  struct Case {
    std::string user;
    fetch::AuthState state;
    std::string want;
  } cases[] = {
      {"u", [&] { auto s = base; s.algorithm = "SHA-256"; return s; }(), "[digest]: unsupported algorithm: \"SHA-256\""},
      {"u", [&] { auto s = base; s.algorithm = "md5"; return s; }(), "[digest]: unsupported algorithm: \"md5\""},
      {"u", [&] { auto s = base; s.qop = "auth-int"; return s; }(), "[Digest]: unsupported qop: \"auth-int\""},
      {"u\r\nX-Injected: 1", base, "digest username contains a line break or NUL"},
      {"u", [&] { auto s = base; s.realm = "r\n"; return s; }(), "digest realm contains a line break or NUL"},
      {"u", [&] { auto s = base; s.nonce = std::string("n\0", 2); return s; }(), "digest nonce contains a line break or NUL"},
      {"u", [&] { auto s = base; s.opaque = "o\r"; return s; }(), "digest opaque contains a line break or NUL"},
  };
  for (const auto& c : cases) {
    hc::Request req{.URL = "http://192.0.2.7/x"};
    auto ok = fetch::SetDigestAuth(req, c.user, "p", c.state);
    ASSERT_FALSE(ok) << c.want;
    EXPECT_EQ(ok.error().Message(), c.want);
    // A refusal must leave the request as it was, without a partly written header that could still
    // be sent.
    EXPECT_FALSE(req.Header.Has("Authorization"));
  }
}

// Shows the normal life of a challenge: the first call pays for an extra round trip, later calls
// use the cached nonce and only raise its count.
TEST(AuthTransport, OneChallengeThenCredentialsAtOnceWithGrowingNonceCount) {
  Rig s;
  auto c = s.Client();
  for (int i = 0; i < 3; ++i) {
    auto r = c.Fetch(ctx, "/vexo-cgi/param.cgi?action=list", "GET");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Body, "ok");
  }
  auto seen = s.dev.Requests();
  // The first call makes two requests, the plain one and the authenticated retry; the other two
  // make one each: 2 + 1 + 1 = 4.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].Authorization, "");
  std::vector<std::string> nc;
  for (size_t i = 1; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i].Accepted);
    nc.push_back(FakeDevice::NC(seen[i].Authorization));
  }
  // The count is written as eight digits and starts at 1 for a nonce. Index 0 is left out above
  // because that request carried no Authorization.
  EXPECT_EQ(nc, (std::vector<std::string>{"00000001", "00000002", "00000003"}));
  EXPECT_EQ(seen[1].URL, "http://192.0.2.7/vexo-cgi/param.cgi?action=list");
}

TEST(AuthTransport, StaleNonceOnTheRetryEndsTheCallAndTheNextUsesTheNewNonce) {
  Rig s;
  auto c = s.Client();
  ASSERT_TRUE(c.Fetch(ctx, "/a", "GET"));
  // From now on the device answers every request as stale, once per nonce.
  s.dev.answer = [&](const deviceopstest::Seen&) { return hc::MakeResponse(200, "ok"); };
  // The device moves to "nonce-1" while the transport still holds "nonce-0", so the next request
  // is properly signed but stale.
  s.dev.NewNonce();
  auto r = c.Fetch(ctx, "/b", "GET");  // cached nonce: stale; retry with the new one succeeds
  ASSERT_TRUE(r) << r.error().Message();
  // The count belongs to the nonce, not to the connection or the client: it would have been 2 for
  // "nonce-0" and starts again at 1 for "nonce-1".
  EXPECT_EQ(FakeDevice::NC(s.dev.Requests().back().Authorization), "00000001");

  // A stale answer to the retry itself (each 401 with a new nonce): the
  // transport gives up.
  s.dev.alwaysStale = true;
  // Two requests go out here. The one with "nonce-1" is refused and brings "nonce-2"; the retry
  // with "nonce-2" is refused too and brings "nonce-3". Ending the call at this point keeps a
  // device that rejects each nonce from causing an endless loop.
  r = c.Fetch(ctx, "/c", "GET");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fetch::ErrNetwork));
  EXPECT_NE(r.error().Message().find("unexpected invalidated nonce"), std::string::npos) << r.error().Message();
  // This is "nonce-2", the nonce of the refused retry. "nonce-3" came with the last 401 and has
  // not been used yet.
  std::string last = FakeDevice::Param(s.dev.Requests().back().Authorization, "nonce");
  // The next call answers the last challenge: its new nonce, count 1.
  s.dev.alwaysStale = false;
  s.dev.Clear();
  r = c.Fetch(ctx, "/d", "GET");
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = s.dev.Requests();
  // A single request proves that the challenge of the final 401 was kept even though that call
  // failed. Without it the call would start with another refused request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(FakeDevice::Param(seen[0].Authorization, "nonce"), last);
  EXPECT_EQ(FakeDevice::NC(seen[0].Authorization), "00000001");
}

// Basic sends the password in a readable form, so the transport answers such a challenge only over
// https unless told otherwise.
TEST(AuthTransport, BasicOnlyOverHTTPS) {
  Rig s;
  s.dev.scheme = FakeDevice::Scheme::Basic;
  auto plain = s.Client("http://192.0.2.7/");
  auto r = plain.Fetch(ctx, "/x", "GET");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fetch::ErrNetwork));
  // The text is built in layers: the kind, then the method and URL, then the cause given by the
  // transport.
  EXPECT_EQ(r.error().Message(), "network, Get \"http://192.0.2.7/x\": auth scheme not allowed");
  // Only the plain first attempt arrived. The refusal is decided after the 401 is read and before
  // a retry is sent.
  ASSERT_EQ(s.dev.Requests().size(), 1u);
  EXPECT_EQ(s.dev.Requests()[0].Authorization, "");

  auto tls = s.Client("https://192.0.2.7/");
  r = tls.Fetch(ctx, "/x", "GET");
  ASSERT_TRUE(r) << r.error().Message();
  // One request from the http call above plus two over https, the plain one and the retry, so
  // index 2 is the one with credentials.
  ASSERT_EQ(s.dev.Requests().size(), 3u);
  EXPECT_TRUE(s.dev.Requests()[2].Accepted);
  // The Basic challenge learnt over https is not answered over http.
  s.dev.Clear();
  r = plain.Fetch(ctx, "/x", "GET");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("auth scheme not allowed"), std::string::npos);
  // The loop makes no demand on how many requests were sent, only that none of them carried
  // credentials.
  for (const auto& seen : s.dev.Requests()) EXPECT_EQ(seen.Authorization, "");

  // A transport whose owner allows it sends Basic over http.
  s.transport->AllowInsecureBasicAuth = true;
  r = plain.Fetch(ctx, "/x", "GET");
  EXPECT_TRUE(r) << r.error().Message();
}

// The first send is usually answered with a 401, by which time its body has been read. The retry
// needs the same bytes again, either held back by the transport or supplied by the caller's
// `GetBody`.
TEST(AuthTransport, BodiesReachTheDeviceTwiceWithTheSameBytes) {
  Rig s;
  auto c = s.Client();
  // A plain reader is held by the transport for the retry.
  auto r = c.Fetch(ctx, "/p", "POST", fetch::Body::Stream(hc::StringBody("streamed-bytes")));
  ASSERT_TRUE(r) << r.error().Message();
  r = c.Post(ctx, "/q", "application/json", "{\"a\":1}");
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = s.dev.Requests();
  // The stream was sent twice, once for the 401 and once with credentials. The later `Post`
  // answers the cached challenge at once and so adds just one request.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].Body, "streamed-bytes");
  EXPECT_EQ(seen[1].Body, "streamed-bytes");
  EXPECT_EQ(seen[2].Body, "{\"a\":1}");
  EXPECT_EQ(seen[2].ContentLength, 7);
  EXPECT_EQ(seen[2].Header.Get("Content-Type"), "application/json");

  // A caller's replay is used as it is: the first body is not read ahead.
  s.transport->RemoveCredentials("192.0.2.7");
  s.dev.Clear();
  // Counts the calls of `GetBody`. The two bodies differ on purpose, so the device's record shows
  // which one each request used.
  int replays = 0;
  hc::Request req{.Method = "PUT", .URL = "http://192.0.2.7/u"};
  req.Body = hc::StringBody("first");
  req.GetBody = [&]() -> nw::Result<std::shared_ptr<hc::BodyReader>> {
    ++replays;
    return hc::StringBody("again");
  };
  s.transport->AddCredentials("192.0.2.7", "root", "pass");
  auto resp = s.transport->RoundTrip(req);
  ASSERT_TRUE(resp) << resp.error().Message();
  seen = s.dev.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Body, "first");
  EXPECT_EQ(seen[1].Body, "again");
  // The replay is asked for only when a retry is due, not in advance.
  EXPECT_EQ(replays, 1);
  // A replay that fails ends the call with its error.
  req.Body = hc::StringBody("x");
  req.GetBody = []() -> nw::Result<std::shared_ptr<hc::BodyReader>> { return nw::Err("stream is gone"); };
  // A new nonce and forgotten credentials make sure that the next request meets a 401, the only
  // way to reach the failing replay.
  s.dev.NewNonce();
  s.transport->RemoveCredentials("192.0.2.7");
  s.transport->AddCredentials("192.0.2.7", "root", "pass");
  resp = s.transport->RoundTrip(req);
  ASSERT_FALSE(resp);
  // `RoundTrip` hands the replay's error on unchanged; the "network, " prefix seen in other tests
  // is added by `Fetch`.
  EXPECT_EQ(resp.error().Message(), "stream is gone");
}

TEST(AuthTransport, NothingIsSentWithCredentialsThatCannotBeWritten) {
  Rig s;
  // Storing the name succeeds. The line break is noticed only when an Authorization value has to
  // be written from it.
  s.transport->AddCredentials("192.0.2.7", "bad\nname", "p");
  hc::Request req{.URL = "http://192.0.2.7/x"};
  auto resp = s.transport->RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "digest username contains a line break or NUL");
  EXPECT_EQ(s.dev.Requests().size(), 1u);  // the unauthenticated first attempt only
  // The cached challenge fails the next request before anything is sent.
  s.dev.Clear();
  // The challenge is known by now, so the header is written before sending and its failure stops
  // the request. The device's empty record shows this.
  resp = s.transport->RoundTrip(req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(s.dev.Requests().empty());

  // Likewise a cached challenge that cannot be answered.
  Rig t;
  // Scripted challenges replace the generated one. The device still checks as Digest and so
  // refuses the plain request with this 401.
  t.dev.challenges = {"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"};
  auto c = t.Client();
  auto r = c.Fetch(ctx, "/x", "GET");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("[digest]: unsupported algorithm: \"SHA-256\""), std::string::npos);
  t.dev.Clear();
  r = c.Fetch(ctx, "/x", "GET");
  ASSERT_FALSE(r);
  EXPECT_TRUE(t.dev.Requests().empty());
}

TEST(AuthTransport, NoUserNameMeansNoCredentials) {
  Rig s;
  // Same transport, but neither user name nor password, so there is nothing to put into an answer
  // to the challenge.
  fetch::Client c{.BaseURL = "http://192.0.2.7/", .AuthTransport = s.transport};
  auto r = c.Fetch(ctx, "/x", "GET");
  ASSERT_FALSE(r);
  // The second 401 comes back as an ordinary answer and is mapped by its status, so the kind is
  // not `ErrNetwork`.
  EXPECT_TRUE(r.error().Is(fetch::ErrInvalidCredentials));
  EXPECT_EQ(r.error().Message(), "invalid credentials");
  auto seen = s.dev.Requests();
  // Missing credentials do not suppress the retry on this path. This differs from a request that
  // brings its own empty credentials, which is sent once.
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& x : seen) EXPECT_EQ(x.Authorization, "");
}

// The device does not compare nonce counts, so it would accept a repeated one. The test finds
// repeats itself, from the recorded requests.
TEST(AuthTransport, ConcurrentCallersNeverRepeatANonceCount) {
  Rig s;
  auto c = s.Client();
  // Learns the challenge before the threads start, so that they all share one nonce. Otherwise
  // several of them could meet a 401 of their own and the totals below would not be fixed.
  ASSERT_TRUE(c.Fetch(ctx, "/first", "GET"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 32; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 4; ++k)
        if (!c.Fetch(ctx, "/x", "GET")) ++failures;
    });
  // All threads must have ended before the counter and the device's record are judged.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  std::set<std::string> nc;
  auto seen = s.dev.Requests();
  // `insert` reports false in `second` for a value already in the set, so a repeated count fails
  // at once. Index 0 is the plain request without a count.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_TRUE(nc.insert(FakeDevice::NC(seen[i].Authorization)).second);
  // One authenticated request from the first call and 32 * 4 = 128 from the threads make 129
  // distinct counts.
  EXPECT_EQ(nc.size(), 129u);
}

TEST(Fetch, StatusMappingKeepsTheAnswer) {
  Rig s;
  // The device accepts everything in this mode, so the status comes from `answer` alone.
  s.dev.scheme = FakeDevice::Scheme::None;
  // Captured by reference in `answer`: each row sets it before its call and the same lambda then
  // returns that status.
  int status = 200;
  s.dev.answer = [&](const deviceopstest::Seen&) {
    hc::Header h;
    // A 401 without any challenge is an error to `ParseAuthChallenge`. "Negotiate" parses as
    // scheme `None`, so the 401 itself gets through to the status mapping.
    if (status == 401) h.Add("WWW-Authenticate", "Negotiate");
    return hc::MakeResponse(status, "body " + std::to_string(status), h);
  };
  auto c = s.Client();
  // 299 and 300 mark the border between success and failure. 503 belongs to two kinds at once, and
  // its text joins both with a line break.
  struct Case {
    int status;
    std::vector<nw::Error> kinds;
    std::string text;
  } cases[] = {
      {299, {}, ""},
      {300, {fetch::ErrUnexpectedResponse}, "unexpected response, 300"},
      {401, {fetch::ErrInvalidCredentials}, "invalid credentials"},
      {403, {fetch::ErrNotAuthorized}, "not authorized"},
      {404, {fetch::ErrUnexpectedResponse}, "unexpected response, 404"},
      {503, {fetch::ErrUnexpectedResponse, fetch::ErrUnavailable}, "unexpected response, 503\nunavailable"},
  };
  for (const auto& tc : cases) {
    status = tc.status;
    auto r = c.Fetch(ctx, "/x", "GET");
    if (tc.kinds.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->StatusCode(), tc.status);
      continue;
    }
    ASSERT_FALSE(r) << tc.status;
    for (const auto& k : tc.kinds) EXPECT_TRUE(r.error().Is(k)) << tc.status;
    EXPECT_EQ(r.error().Message(), tc.text);
    // The failed call still gives access to what the device said, through the error, so callers
    // can read the status and body of a refusal.
    const fetch::Response* answer = fetch::AnswerOf(r.error());
    ASSERT_NE(answer, nullptr) << tc.status;
    EXPECT_EQ(answer->StatusCode(), tc.status);
    EXPECT_EQ(answer->Body, "body " + std::to_string(tc.status));
  }
}

TEST(Fetch, HeadersAndDeclaredLength) {
  Rig s;
  s.dev.scheme = FakeDevice::Scheme::None;
  auto c = s.Client();
  // Header names are compared without letter case: the call's "x-both" replaces the default
  // "X-Both" and is not added as a second value.
  c.DefaultHeaders = {{"vexo-orig-sw", "true"}, {"X-Both", "default"}};
  auto r = c.Fetch(ctx, "/x", "POST", fetch::Body::Stream(hc::StringBody("twelve bytes")),
                   {{"x-both", "call"}, {"CONTENT-LENGTH", "12"}});
  ASSERT_TRUE(r) << r.error().Message();
  auto seen = s.dev.Requests().back();
  EXPECT_EQ(seen.Header.Get("Vexo-Orig-Sw"), "true");
  EXPECT_EQ(seen.Header.Values("X-Both"), (std::vector<std::string_view>{"call"}));
  // The declared length is taken out of the headers and becomes the request's own `ContentLength`.
  // It must match the stream, here 12 for "twelve bytes".
  EXPECT_FALSE(seen.Header.Has("Content-Length"));
  EXPECT_EQ(seen.ContentLength, 12);

  // Bad input of the caller is reported as `ErrNetwork` too. An empty `text` means that only the
  // kind is checked, not the wording.
  struct Bad {
    std::string url, method;
    fetch::Headers headers;
    std::string text;
  } bad[] = {
      {"/x", "GET", {{"Content-Length", "twelve"}}, "network, strconv.ParseInt: parsing \"twelve\": invalid syntax"},
      {"/x", "GE T", {}, "network, net/http: invalid method \"GE T\""},
      {"http://[::1", "GET", {}, ""},
  };
  for (const auto& b : bad) {
    auto e = c.Fetch(ctx, b.url, b.method, {}, b.headers);
    ASSERT_FALSE(e) << b.url;
    EXPECT_TRUE(e.error().Is(fetch::ErrNetwork)) << e.error().Message();
    if (!b.text.empty()) {
      EXPECT_EQ(e.error().Message(), b.text);
    }
  }
}

// A reference with a leading slash replaces the whole base path, one without is joined to the
// base's directory. For "../c" on "/a/b" the directory is "/a/", one step up is "/", which gives
// "/c". With an empty base an absolute URL stays as it is.
TEST(Fetch, ResolvesAgainstTheBaseURL) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"http://192.0.2.7/", "/vexo-cgi/param.cgi?action=list&group=Brand.Brand",
       "http://192.0.2.7/vexo-cgi/param.cgi?action=list&group=Brand.Brand"},
      {"https://192.0.2.7:8443/sub/", "/vexo-cgi/x.cgi", "https://192.0.2.7:8443/vexo-cgi/x.cgi"},
      {"https://192.0.2.7:8443/sub/", "x.cgi", "https://192.0.2.7:8443/sub/x.cgi"},
      {"http://192.0.2.7/a/b", "../c", "http://192.0.2.7/c"},
      {"", "http://192.0.2.8/y", "http://192.0.2.8/y"},
  };
  for (const auto& c : cases) {
    auto r = fetch::ResolveReference(c.base, c.ref);
    ASSERT_TRUE(r) << c.ref;
    EXPECT_EQ(*r, c.want);
  }
  // `Hostname` strips the port and the brackets of an IPv6 address but keeps the letter case. Text
  // that is not a URL gives an empty name, not an error.
  EXPECT_EQ(fetch::Hostname("https://[fe80::1]:8443/x"), "fe80::1");
  EXPECT_EQ(fetch::Hostname("http://Cam.local:80/"), "Cam.local");
  EXPECT_EQ(fetch::Hostname("no url"), "");
}

// Over real sockets: a refused connection, a time-out, redacted URLs.
TEST(Fetch, TransportFailures) {
  // Reads the request and never answers; the second read ends when the
  // client gives up and closes.
  nwtest::TestServer stall([](nwtest::Conn& c) {
    (void)c.ReadRequest();
    (void)c.ReadRequest();
  });
  // The short time-out ends the call, as the server keeps the connection open without answering. A
  // time-out is told apart as `ErrUnreachable`.
  fetch::Client slow{.BaseURL = stall.URL("/"), .Timeout = 200ms};
  auto r = slow.Fetch(ctx, "/x?pwd=secret", "GET");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fetch::ErrUnreachable)) << r.error().Message();
  // Transport errors quote the URL, so a password in the query would end up in messages and logs
  // if it were not masked.
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();

  int port = 0;
  {
    // The server lives only in this block: it obtains a port that was free and gives it up again,
    // so the connection below is refused.
    nwtest::TestServer gone([](nwtest::Conn&) {});
    port = gone.Port();
  }
  fetch::Client refused{.BaseURL = "http://127.0.0.1:" + std::to_string(port) + "/"};
  r = refused.Fetch(ctx, "/vexo-cgi/pwdgrp.cgi?action=add&user=u&pwd=secret", "GET");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(fetch::ErrNetwork)) << r.error().Message();
  EXPECT_EQ(r.error().Message().find("secret"), std::string::npos) << r.error().Message();
  // Only the value is masked. The parameter's name stays, so the message still shows which request
  // failed.
  EXPECT_NE(r.error().Message().find("pwd=xxxxx"), std::string::npos) << r.error().Message();
}

// Requests that bring their own credentials: those answer the challenge,
// never what the host store holds, and none at all means one plain send
// whose 401 comes back as an answer.
TEST(AuthTransport, RequestCredentialsWinOverTheHostStore) {
  Rig s;
  // The store holds the right password on purpose. If the transport fell back to it, the row with
  // the wrong password would end with 200 and not 401.
  s.transport->AddCredentials("192.0.2.7", s.dev.user, s.dev.password);
  struct Case {
    std::string name;
    std::optional<hc::UserCredentials> creds;
    int status;
    size_t sends;
  } cases[] = {
      {"own right credentials", hc::UserCredentials{s.dev.user, s.dev.password}, 200, 2},
      {"own wrong password", hc::UserCredentials{s.dev.user, "wrong"}, 401, 2},
      {"none: one plain send", hc::UserCredentials{"", ""}, 401, 1},
      {"the host store", std::nullopt, 200, 2},
  };
  for (const auto& c : cases) {
    s.dev.Clear();
    // A fresh port each time: no challenge learnt by an earlier case.
    static int port = 8000;
    // A learnt challenge does not carry over to another port, while stored credentials are found
    // by host name alone. That is why the last row still gets 200 from the store.
    hc::Request req{.URL = "http://192.0.2.7:" + std::to_string(++port) + "/x"};
    req.Credentials = c.creds;
    auto r = s.transport->RoundTrip(req);
    // At this level a 401 is an answer and not an error; turning it into `ErrInvalidCredentials`
    // is left to `Fetch`.
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->StatusCode, c.status) << c.name;
    // Two sends are the plain one and the answer to the challenge. A wrong password gets no third
    // attempt, and empty credentials get no second.
    EXPECT_EQ(s.dev.Requests().size(), c.sends) << c.name;
    if (c.creds && c.creds->Username.empty()) {
      for (const auto& x : s.dev.Requests()) EXPECT_EQ(x.Authorization, "") << c.name;
    }
  }
}

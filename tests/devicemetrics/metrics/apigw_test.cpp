// The plugin key, its onboarding and the gateway client, against a fake
// cloud: headers, tokens, the 401 path with its mends, the answers of each
// call, retries and the cloud log buffer. Waits run on the fake clock.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "crypto/pem.hpp"
#include "devicemetrics/metrics/apigw.hpp"
#include "devicemetrics/metrics/helpers.hpp"
#include "jose/jwt.hpp"
#include "support/fake_time.hpp"
#include "support/support.hpp"
#include "util/files.hpp"

namespace nw::metrics {
namespace {

using namespace std::chrono_literals;
using nw::testing::FakeDoer;
using nw::testing::SeenRequest;

// Keys made once: generating them is the slow part.
const crypto::PrivateKey& Key(int i) {
  // The lambda runs once per process, on the first call, so the three 2048-bit keys are shared by
  // all tests that ask for one.
  static const std::vector<crypto::PrivateKey> keys = [] {
    std::vector<crypto::PrivateKey> k;
    for (int j = 0; j < 3; ++j) k.push_back(*crypto::GenerateRSA(2048));
    return k;
  }();
  // The index wraps round: Key(3) is Key(0) again, so only three successive keys in one test can
  // be told apart.
  return keys[static_cast<size_t>(i) % keys.size()];
}

// Stands in for the site's own signature with a fixed token, which the first-start test looks for
// among the onboarding headers.
struct FakeSiteSigner : OnboardingRequestSigner {
  Result<void> SignRequest(const Context&, httpclient::Header& h) override {
    ++calls;
    h.Set("X-Vexo-Pal-Site-Jwt", "site-token");
    return {};
  }
  std::atomic<int> calls{0};
};

// gtest builds a new fixture for each test, so the clock, key directory, scripts and key counter
// start fresh. The doer's lambda captures this and reads script and bodies under mu; the client's
// callbacks fill messages and errors under logMu. The two mutexes are independent.
struct Fixture : ::testing::Test {
  std::shared_ptr<nwtest::FakeTime> clock = std::make_shared<nwtest::FakeTime>();
  nwtest::TempDir dir;
  std::shared_ptr<FakeSiteSigner> site = std::make_shared<FakeSiteSigner>();
  std::atomic<int> nextKey{0};
  // Status per path suffix, popped in order; 200 (or the call's success)
  // when the list is empty.
  std::mutex mu;
  std::map<std::string, std::deque<int>> script;
  // Keyed by the same suffix as script, and used for that suffix only while a scripted status is
  // popped. The key "*" would replace the "{}" of calls that have neither a script nor a default
  // of their own.
  std::map<std::string, std::string> bodies;
  std::shared_ptr<FakeDoer> doer = std::make_shared<FakeDoer>([this](const SeenRequest& r) -> Result<httpclient::Response> {
    std::lock_guard l(mu);
    for (auto& [suffix, list] : script) {
      // A list that has run out is skipped, not an error: the request falls through to the success
      // defaults below. That is how one scripted 401 is followed by a good resend.
      if (!r.URL.ends_with(suffix) || list.empty()) continue;
      int s = list.front();
      list.pop_front();
      // A negative status stands for a transport failure: the caller gets an error and no response
      // at all.
      if (s < 0) return Err("connection reset by peer");
      return httpclient::MakeResponse(s, bodies.count(suffix) ? bodies[suffix] : "");
    }
    // The success status differs by call: 202 for device metrics, 204 for the device report. A
    // plain 200 counts as a failure for both, as CallAnswers checks.
    if (r.URL.ends_with("/v2/devicemetrics")) return httpclient::MakeResponse(202);
    if (r.URL.ends_with("/devices")) return httpclient::MakeResponse(204);
    if (r.URL.ends_with("/optin")) return httpclient::MakeResponse(200, R"({"HasOptin":true})");
    return httpclient::MakeResponse(200, bodies.count("*") ? bodies["*"] : "{}");
  });
  std::vector<std::string> messages, errors;
  std::mutex logMu;

  void Script(const std::string& suffix, std::vector<int> statuses) {
    std::lock_guard l(mu);
    // Assigning replaces whatever was left of an earlier list for the suffix; it does not append.
    script[suffix] = {statuses.begin(), statuses.end()};
  }

  SignerOptions Opts() {
    SignerOptions o{.Time = clock, .Dir = dir.path, .TokenExtraMinutes = 3};
    // Keys are handed out in order, so the key that verifies a token tells which onboarding made
    // it: Key(0) for the first, Key(1) for the second.
    o.GenerateKey = [this]() -> Result<crypto::PrivateKey> { return Key(nextKey++); };
    return o;
  }
  Result<std::shared_ptr<DataSigner>> NewSigner(SignerOptions o) {
    // Returns only when the signer has a key, so with no usable key file it onboards before
    // returning. If the transport fails it waits on the fake clock, and the caller must then run
    // it on another thread and advance the clock.
    return DataSigner::New(Context::Background(), site, "VexoMetricsService(NW)/3.272.0", "prod", "stable", doer,
                           "https://gw.test/prod", "site1", "org1", std::move(o));
  }
  std::shared_ptr<Client> NewClient(std::shared_ptr<DataSigner> s) {
    return std::make_shared<Client>(
        s, doer, "https://gw.test/prod",
        [this](const std::string& m) {
          std::lock_guard l(logMu);
          messages.push_back(m);
        },
        [this](const Error& e) {
          std::lock_guard l(logMu);
          errors.push_back(e.Message());
        },
        ClientOptions{.Time = clock});
  }
  // Compares whole messages, not parts of them, so the text must be given exactly.
  bool HasError(const std::string& text) {
    std::lock_guard l(logMu);
    return std::find(errors.begin(), errors.end(), text) != errors.end();
  }
};

// Checks the token against the public half of the key and gives header and claims as one string. A
// failure comes back as text too, so that a failing comparison prints the reason. Comparing the
// whole string also rules out extra claims.
std::string Claims(const std::string& token, const crypto::PrivateKey& key) {
  auto jwt = jose::VerifyJWT(token, key.Public(), {.Algorithms = {jose::Algorithm::PS256}, .Parse = {}});
  if (!jwt) return "invalid: " + jwt.error().Message();
  return jwt->Token.Header.dump() + " " + jwt->Claims.dump();
}

TEST_F(Fixture, FirstStartOnboardsAndWritesTheKeyFile) {
  auto s = NewSigner(Opts());
  ASSERT_TRUE(s) << s.error().Message();
  auto seen = doer->Seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& on = seen[0];
  EXPECT_EQ(on.Method, "POST");
  EXPECT_EQ(on.URL, "https://gw.test/prod/onboard");
  // rfind with position 0 can match only at the start, so this is a prefix test; the same idiom is
  // used for error texts below.
  EXPECT_EQ(on.RawBody.rfind("-----BEGIN RSA PUBLIC KEY-----", 0), 0u);
  EXPECT_EQ(on.Header.Get("X-Vexo-Qyx-Body-Digest"), CreateDigest(on.RawBody));
  // A SHA-256 digest has 32 bytes; base64 turns them into 11 groups of 4 characters, 44 in all,
  // the last group padded with one "=".
  EXPECT_EQ(on.Header.Get("X-Vexo-Qyx-Body-Digest").size(), 44u);
  EXPECT_EQ(on.Header.Get("X-Vexo-Qyx-Body-Digest").back(), '=');
  EXPECT_EQ(on.Header.Get("X-Vexo-Pal-Site-Id"), "site1");
  EXPECT_EQ(on.Header.Get("X-Vexo-Pal-Org-Id"), "org1");
  EXPECT_EQ(on.Header.Get("X-Vexo-Pal-Site-Jwt"), "site-token");
  // The header is left out, not sent empty, when the options name no verifier environment.
  // OnboardingRules covers the other case.
  EXPECT_FALSE(on.Header.Has("X-Vexo-Verifier-Cloud-Env"));
  // The key file: the matching private key, 0600.
  std::string path = dir.File(kKeyFileName);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = DataSigner::getPrivateKeyFromDisk(dir.path);
  // Two checks: that the read succeeded, and that it yielded a key.
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE((*stored)->Public().Equal(Key(0).Public()));
  EXPECT_EQ(*(*s)->CurrentKey().Public().PKCS1DER(), *Key(0).Public().PKCS1DER());
  // The token: PS256, JWT, exactly {"siteId"}.
  EXPECT_EQ(Claims((*s)->Token(), Key(0)), R"({"alg":"PS256","typ":"JWT"} {"siteId":"site1"})");
  EXPECT_EQ((*s)->UserAgent(), "VexoMetricsService(NW)/3.272.0 (prod/stable)");

  // The next start reads the key: no onboarding, the token of the stored key.
  auto again = NewSigner(Opts());
  ASSERT_TRUE(again);
  // The count is still 1 from the first start. Had this start made a key it would have been
  // Key(1), and the token check below would fail.
  EXPECT_EQ(doer->Seen().size(), 1u);
  EXPECT_EQ(Claims((*again)->Token(), Key(0)), R"({"alg":"PS256","typ":"JWT"} {"siteId":"site1"})");
}

TEST_F(Fixture, UnusableKeyFilesAreReplaced) {
  // The three cases fail at successive steps: no PEM block, a PEM block of another type, and the
  // right type with contents that do not parse. The expected text is a prefix, since the parser's
  // own detail may follow it.
  struct Case {
    std::string text, why;
  } cases[] = {
      {"not pem at all", "unable to decode key"},
      {crypto::EncodePEM("CERTIFICATE", "abc"), "saved private key is of wrong type: CERTIFICATE"},
      {crypto::EncodePEM("RSA PRIVATE KEY", "garbage"), "failed to parse saved private key: "},
  };
  for (const auto& c : cases) {
    // Overwrites the good key that the previous case's signer stored.
    ASSERT_TRUE(WriteFile(dir.File(kKeyFileName), c.text, 0600));
    auto read = DataSigner::getPrivateKeyFromDisk(dir.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message().rfind(c.why, 0), 0u) << read.error().Message();
    size_t before = doer->Count("/onboard");
    ASSERT_TRUE(NewSigner(Opts()));
    // The clock stands still through the loop, yet each new signer onboards: the 60 s pause of
    // OnboardingRules does not carry over from one signer to the next.
    EXPECT_EQ(doer->Count("/onboard"), before + 1);
    auto now = DataSigner::getPrivateKeyFromDisk(dir.path);
    ASSERT_TRUE(now && *now);
  }
}

TEST_F(Fixture, OnboardingRules) {
  auto o = Opts();
  o.VerifierCloudEnv = "dev";
  auto s = NewSigner(o);
  ASSERT_TRUE(s);
  EXPECT_EQ(doer->Seen()[0].Header.Get("X-Vexo-Verifier-Cloud-Env"), "dev");
  // Within 60 s of the last onboarding nothing happens.
  clock->Advance(30s);
  ASSERT_TRUE((*s)->OnboardIfNeeded(Context::Background()));
  EXPECT_EQ(doer->Count("/onboard"), 1u);
  // 30 s and 31 s make 61 s since the first onboarding, just past the limit.
  clock->Advance(31s);
  ASSERT_TRUE((*s)->OnboardIfNeeded(Context::Background()));
  EXPECT_EQ(doer->Count("/onboard"), 2u);
  // An onboarding that the gateway refuses keeps the old key and file.
  auto before = (*s)->CurrentKey();
  std::string file = *ReadFile(dir.File(kKeyFileName));
  // The pause counts anew from the second onboarding, so another 61 s must pass.
  clock->Advance(61s);
  Script("/onboard", {500});
  auto r = (*s)->OnboardIfNeeded(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "non-200 status code: 500");
  // The key in memory and the file must change together or not at all; otherwise a restart would
  // sign with a key the gateway does not hold.
  EXPECT_TRUE((*s)->CurrentKey().Public().Equal(before.Public()));
  EXPECT_EQ(*ReadFile(dir.File(kKeyFileName)), file);
  // Once from the 401 path: a transport failure is not retried.
  Script("/onboard", {-1});
  // The clock was not moved after the refusal, and still a request goes out: a failed onboarding
  // does not start the 60 s pause. Only one failure is scripted, so a second try would have met a
  // 200 and succeeded.
  r = (*s)->OnboardIfNeeded(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("onboard send fail: ", 0), 0u);
}

TEST_F(Fixture, FirstOnboardingRetriesOnTheClock) {
  Script("/onboard", {-1, -1});
  std::optional<Result<std::shared_ptr<DataSigner>>> got;
  // The signer blocks between tries, so it runs on its own thread while this one moves the clock.
  // Each advance must wait until the timer is set: moved too early, the clock would pass before
  // the wait began and the thread would never wake.
  std::thread t([&] { got = NewSigner(Opts()); });
  ASSERT_TRUE(clock->WaitForTimerDueIn(600s));
  clock->Advance(600s);
  ASSERT_TRUE(clock->WaitForTimerDueIn(600s));
  clock->Advance(600s);
  t.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(doer->Count("/onboard"), 3u);
}

TEST_F(Fixture, A401IsAnsweredByOneOnboarding) {
  auto s = NewSigner(Opts());
  ASSERT_TRUE(s);
  auto c = NewClient(*s);
  // Gets past the pause that the signer's own first onboarding began; without this the 401 would
  // only be answered by a resend.
  clock->Advance(61s);
  // 401, onboarding, resend 200: success, one onboarding, the new token.
  Script("/optin", {401});
  auto r = c->GetOptInStatus(Context::Background());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(doer->Count("/onboard"), 2u);
  auto seen = doer->Seen();
  // Key(1) verifies the last request, so the resend was signed anew after onboarding and did not
  // reuse the first try's token.
  EXPECT_EQ(Claims(std::string(seen.back().Header.Get("X-Vexo-Qyx-Jwt")), Key(1)),
            R"({"alg":"PS256","typ":"JWT"} {"siteId":"site1"})");

  // A 401 within 60 s of an onboarding: no new one, the resend goes out.
  Script("/optin", {401});
  ASSERT_TRUE(c->GetOptInStatus(Context::Background()));
  EXPECT_EQ(doer->Count("/onboard"), 2u);

  // Twice in one call: the call fails, the process goes on, calls pause
  // for 600 s, and the next call carries the newest key's token.
  clock->Advance(61s);
  Script("/optin", {401, 401});
  r = c->GetOptInStatus(Context::Background());
  ASSERT_FALSE(r);
  // The returned error and the one passed to the callback are worded differently; the next line
  // checks the latter.
  EXPECT_TRUE(r.error().Is(ErrRepeatedlyFailedToOnboard));
  EXPECT_TRUE(HasError("failed repeatedly to onboard"));
  EXPECT_EQ(doer->Count("/onboard"), 3u);
  std::optional<Result<bool>> next;
  std::thread t([&] { next = c->GetOptInStatus(Context::Background()); });
  ASSERT_TRUE(clock->WaitForTimerDueIn(600s));
  // Taken once the pause timer is set, while the call is held back. One more request after the
  // advance shows that nothing was sent during the pause.
  size_t optins = doer->Count("/optin");
  clock->Advance(600s);
  t.join();
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(doer->Count("/optin"), optins + 1);
  EXPECT_EQ(Claims(std::string(doer->Seen().back().Header.Get("X-Vexo-Qyx-Jwt")), Key(2)),
            R"({"alg":"PS256","typ":"JWT"} {"siteId":"site1"})");

  // An onboarding answered 500.
  clock->Advance(61s);
  Script("/optin", {401});
  Script("/onboard", {500});
  r = c->GetOptInStatus(Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrOnboardingFailed));
  // The gateway's refusal is wrapped, so the caller can test for the kind of error and still read
  // the status.
  EXPECT_EQ(r.error().Message(), "onboarding failed: non-200 status code: 500");
}

TEST_F(Fixture, RequestsCarryTheGatewayHeadersAndGzipBodies) {
  auto s = NewSigner(Opts());
  ASSERT_TRUE(s);
  auto c = NewClient(*s);
  ASSERT_TRUE(c->GetOptInStatus(Context::Background()));
  auto g = doer->Seen().back();
  EXPECT_EQ(g.Method, "GET");
  EXPECT_EQ(g.URL, "https://gw.test/prod/optin");
  EXPECT_EQ(g.RawBody.substr(0, 2), "\x1f\x8b");  // the empty payload, gzipped
  // RawBody is what was sent, Body the same after decompression: an empty payload still goes out
  // as a gzip stream.
  EXPECT_EQ(g.Body, "");
  std::vector<std::string> names;
  for (const auto& f : g.Header) names.push_back(f.Name);
  // Compares names and order as a whole, so an added header, such as a content encoding, fails the
  // test.
  EXPECT_EQ(names, (std::vector<std::string>{"X-Vexo-Pal-Site-Id", "X-Vexo-Pal-Org-Id", "X-Vexo-Pal-Track", "User-Agent",
                                             "X-Vexo-Qyx-Jwt"}));
  EXPECT_EQ(g.Header.Get("X-Vexo-Pal-Track"), "stable");
  EXPECT_EQ(g.Header.Get("User-Agent"), "VexoMetricsService(NW)/3.272.0 (prod/stable)");

  ASSERT_TRUE(c->ReportDevices(Context::Background(), {"A", "B"}));
  EXPECT_EQ(doer->Seen().back().Body, R"({"serial_numbers":["A","B"]})");
  ASSERT_TRUE(c->SendQYXData(Context::Background(), "org1", "site1", {{"S1", "doc"}}));
  // The document travels as base64 inside the JSON: "doc" becomes "ZG9j".
  EXPECT_EQ(doer->Seen().back().Body,
            R"({"organization_id":"org1","site_id":"site1","devices":[{"serial_number":"S1","data":"ZG9j"}]})");
  ASSERT_TRUE(c->PutMetricsData(Context::Background(), {{}, {}, "qyx/mc"}));
  // Empty metrics and dimensions are written as null, not as empty lists.
  EXPECT_EQ(doer->Seen().back().Body, R"({"data":{"metrics":null,"dimensions":null,"namespace":"qyx/mc"}})");
}

TEST_F(Fixture, CallAnswers) {
  auto s = NewSigner(Opts());
  ASSERT_TRUE(s);
  auto c = NewClient(*s);
  auto bg = Context::Background();
  // Branding: 404 is none.
  Script("/client_ids/org", {404});
  auto b = c->GetOrgBranding(bg, "org1");
  ASSERT_TRUE(b);
  // With no answer to read, the organization is the one asked for; the next case shows that a 200
  // answer's own id takes its place.
  EXPECT_EQ(*b, (BrandingResponse{"org1", "", {}}));
  bodies["/client_ids/org"] = R"({"organization_id":"o","endpoint":"e","client_ids":["x","y"]})";
  Script("/client_ids/org", {200});
  EXPECT_EQ(*c->GetOrgBranding(bg, "org1"), (BrandingResponse{"o", "e", {"x", "y"}}));
  bodies["/client_ids/org"] = R"({"client_ids":"x"})";
  Script("/client_ids/org", {200});
  EXPECT_EQ(c->GetOrgBranding(bg, "org1").error().Message().rfind("branding decoding error: ", 0), 0u);
  // Opt-in.
  bodies["/optin"] = "not json";
  // The body that is not JSON is served with both statuses. The 503 reports its status, so the
  // status is judged before the body is decoded.
  Script("/optin", {200, 503});
  EXPECT_EQ(c->GetOptInStatus(bg).error().Message().rfind("opt-in decoding error: ", 0), 0u);
  EXPECT_EQ(c->GetOptInStatus(bg).error().Message(), "api responded with '503'");
  // Device metrics: nothing for no devices; 200 is not success.
  size_t n = doer->Seen().size();
  ASSERT_TRUE(c->SendQYXData(bg, "o", "s", {}));
  EXPECT_EQ(doer->Seen().size(), n);
  Script("/v2/devicemetrics", {200});
  EXPECT_EQ(c->SendQYXData(bg, "o", "s", {{"S", "d"}}).error().Message(), "got unknown error code: 200");
  // Device report: only 204.
  Script("/devices", {200});
  // The returned error leaves the status out; only the callback's message below names it.
  EXPECT_EQ(c->ReportDevices(bg, {"A"}).error().Message(), "got unknown error code");
  EXPECT_TRUE(HasError("got '200' response code from apigw"));
  // Presign: 429 is rate limited; a CEP URL that does not parse fails.
  Script("/artifacts/presign", {429});
  auto p = c->CoredumpUploadUrl(bg, {{"serial", "S"}});
  ASSERT_TRUE(p);
  // A 429 is a successful result with a flag set, so callers must look at rateLimited before using
  // the URLs.
  EXPECT_TRUE(p->rateLimited);
  EXPECT_TRUE(p->cepUrl.empty());
  bodies["/artifacts/presign"] = R"({"data":{"presignedS3Url":"::bad","presignedCepUrl":"::also bad"}})";
  Script("/artifacts/presign", {201});
  EXPECT_FALSE(c->CoredumpUploadUrl(bg, {}));
  bodies["/artifacts/presign"] =
      R"({"data":{"presignedS3Url":"https://s3/x","presignedCepUrl":"https://cep/y","signedHeaders":{"h":"v"}}})";
  Script("/artifacts/presign", {201});
  p = c->CoredumpUploadUrl(bg, {});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->cepUrl, "https://cep/y");
  EXPECT_EQ(p->SignedHeaders.at("h"), "v");
  // Core-dump filter and location.
  bodies["/coredumps/filter"] = R"({"devices":[{"serial_number":"B","firmware_version":"11.1"}]})";
  Script("/coredumps/filter", {200, 500});
  // Two devices are offered and the gateway names only B, so A is dropped.
  EXPECT_EQ(*c->GetDevicesToListenCoredumpsOn(bg, {{"A", "1"}, {"B", "11.1"}}),
            (std::vector<FwVersionDevice>{{"B", "11.1"}}));
  // A refusal here gives an error with an empty text, so only the failed result tells the caller.
  EXPECT_EQ(c->GetDevicesToListenCoredumpsOn(bg, {}).error().Message(), "");
  bodies["/location"] = R"({"country":"US","us_state":"CA"})";
  Script("/location", {200, 500});
  EXPECT_EQ(*c->GetLocation(bg, "203.0.113.7"), (std::pair<std::string, std::string>{"US", "CA"}));
  EXPECT_EQ(doer->Seen().back().Body, R"({"ip":"203.0.113.7"})");
  EXPECT_EQ(c->GetLocation(bg, "x").error().Message(), "got unknown error code from api: 500");
}

TEST_F(Fixture, TransportFailuresAreTriedThreeTimes) {
  auto s = NewSigner(Opts());
  ASSERT_TRUE(s);
  auto c = NewClient(*s);
  Script("/optin", {-1, -1, -1});
  std::optional<Result<bool>> r;
  std::thread t([&] { r = c->GetOptInStatus(Context::Background()); });
  // The waits between tries grow: 1 s after the first failure, 2 s after the second. The third
  // failure ends the call without another wait.
  ASSERT_TRUE(clock->WaitForTimerDueIn(1s));
  clock->Advance(1s);
  ASSERT_TRUE(clock->WaitForTimerDueIn(2s));
  clock->Advance(2s);
  t.join();
  ASSERT_TRUE(r && !*r);
  std::string want = "All attempts fail:\n#1: failed to send data to API Gateway: connection reset by peer\n"
                     "#2: failed to send data to API Gateway: connection reset by peer\n"
                     "#3: failed to send data to API Gateway: connection reset by peer";
  EXPECT_EQ(r->error().Message(), want);
  EXPECT_TRUE(HasError(want));
  // Must come after HasError, which locks the same mutex; std::mutex is not recursive.
  std::lock_guard l(logMu);
  // Three messages for two waits: the last failed try announces a retry as well, though none
  // follows.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.rfind("retrying request to https://gw.test/prod/optin for ", 0) == 0; }),
            3);
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "retrying request to https://gw.test/prod/optin for 2th time: failed to send data to API Gateway: "
                      "connection reset by peer"),
            messages.end());
}

TEST_F(Fixture, LogLinesLeaveInChunks) {
  auto s = NewSigner(Opts());
  ASSERT_TRUE(s);
  auto c = NewClient(*s);
  ASSERT_TRUE(c->Start(Context::Background()));
  std::string line(1000, 'l');
  line.back() = '\n';
  // Each line is 1000 bytes with its line feed. 102 lines make 102000 bytes; the 103rd would bring
  // 103000, over the 102400 that fit, so the first 102 leave as one chunk and the 103rd stays in
  // the buffer.
  for (int i = 0; i < 103; ++i) ASSERT_TRUE(c->SendLogLine(Context::Background(), line));
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] { return doer->Count("/logs") == 1; }));
  EXPECT_EQ(doer->Seen().back().Body.size(), 102000u);
  // One byte more than the buffer can ever hold is refused at once instead of being split.
  auto big = c->SendLogLine(Context::Background(), std::string(102401, 'x'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "Cannot write 102401 amount of data");
  Script("/logs", {500});
  // The timer sends the one line left over, though the buffer is far from full.
  clock->Advance(900s);
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] { return doer->Count("/logs") == 2; }));
  ASSERT_TRUE(nw::testing::WaitUntilTrue([&] { return HasError("sendLogs: got '500' response code from apigw"); }));
  ASSERT_TRUE(c->SendLogLine(Context::Background(), "last\n"));
  // Close sends what is still buffered before it returns, so the count can be checked without
  // waiting.
  c->Close();
  EXPECT_EQ(doer->Count("/logs"), 3u);
  // Only the new line is in the last body: the chunk answered with 500 was reported and dropped,
  // not kept for the next send.
  EXPECT_EQ(doer->Seen().back().Body, "last\n");
}

}  // namespace
}  // namespace nw::metrics

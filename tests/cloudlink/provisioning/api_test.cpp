// The provisioning API served over TLS as the API host serves it, asked by
// curl: the routes and their methods, the answers' JSON against protobuf's
// own writer, the classification of failures, the rate limits, and clients
// that misbehave.

#include <fstream>
#include <future>

#include "cloudlink/provisioning/api.hpp"
#include "flows.hpp"
#include "support/loopback_http.hpp"

namespace nw::provisioning::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Talks to the served routes with a real curl process, so status, headers and TLS take the path a
// client would use. The database and event store come from the base class, whose SetUp has to run
// first because the tests build their handlers on them.
class API : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    if (!nwtest::HaveTool("curl")) NW_PEER_MISSING("curl is not installed");
  }
  // curl -k (the API's certificate is self-signed); the status, the body in *body.
  int Curl(const std::string& args, std::string* body = nullptr, const std::string& out = "body") {
    int st = 0;
    // The body goes to a file through -o and -w prints the status alone, so what Run returns is
    // just the number, as "200".
    std::string code =
        nwtest::Run("curl -sk -o " + nwtest::ShellQuote(dir.File(out)) + " -w '%{http_code}' " + args, &st);
    if (body) *body = Read(out);
    // A curl that fails gives its exit code negated, for example -7 when it can't connect, which
    // can never be mistaken for an HTTP status.
    return st == 0 ? std::atoi(code.c_str()) : -WEXITSTATUS(st);
  }
  // The data goes through a file, so quotes and odd bytes need no shell quoting and --data-binary
  // sends them unchanged. The file name is fixed, so calls must not overlap; parallel requests go
  // through Curl with an output name of their own.
  int Post(const std::string& url, const std::string& data, std::string* body = nullptr) {
    Write("post.json", data);
    return Curl("-X POST -H 'Content-Type: application/json' --data-binary @" + nwtest::ShellQuote(dir.File("post.json")) +
                    " " + url,
                body);
  }
  // Throws when the body is not JSON. The rate limiter's answer is plain text, so tests that
  // expect it compare the raw body instead.
  static json ErrorOf(const std::string& body) { return json::parse(body)["error"]; }
};

TEST_F(API, RoutesAndMethods) {
  // This clock moves only when told to, so no rate-limit token comes back during the test and the
  // number of requests to each route matters.
  auto fake = std::make_shared<nwtest::FakeTime>(Clock::now());
  auto h = Make(fake);
  ServedRoutes api(*h);
  std::string body;
  // "/info": the two versions, exactly, never limited.
  for (int i = 0; i < 10; ++i) {
    // Ten in a row is well over the burst of three that the provisioning routes allow, so a limit
    // on this route would show.
    ASSERT_EQ(Curl(api.Arg("/info"), &body), 200);
    EXPECT_EQ(body, R"({"Version":"3.272.0","GQLVersion":"10.0.2"})");
  }
  // Other methods on the known paths: 405.
  EXPECT_EQ(Curl("-X PUT " + api.Arg("/csr")), 405);
  EXPECT_EQ(Curl(api.Arg("/provision")), 405);
  EXPECT_EQ(Curl("-X DELETE " + api.Arg("/provision/otp")), 405);
  EXPECT_EQ(Curl("-X POST " + api.Arg("/info")), 405);
  // A path that is not served gives 404, unlike a known path asked with the wrong method.
  EXPECT_EQ(Curl(api.Arg("/query")), 404);
  // "/csr" without an ID.
  ASSERT_EQ(Curl(api.Arg("/csr?siteId=s"), &body), 400);
  // Both sides are parsed before they are compared, so white space and the order of members play
  // no part here.
  EXPECT_EQ(json::parse(body), json::parse(R"({"error":{"code":"ERROR_CODE_INVALID_REQUEST",
      "details":"invalid parameters, check the request: empty orgID","retryPolicy":"RETRY_POLICY_NO_RETRY"}})"));
  ASSERT_EQ(Curl(api.Arg("/csr?orgId=o"), &body), 400);
  EXPECT_EQ(ErrorOf(body)["details"], "invalid parameters, check the request: empty siteID");
  // Four requests, Base64 PEM, readable by openssl.
  ASSERT_EQ(Curl(api.Arg("/csr?orgId=org1&siteId=site1"), &body), 200);
  auto csrs = json::parse(body);
  std::vector<std::string> names;
  // The parsed object hands out its keys sorted by name, so this list proves which members exist
  // but says nothing about the order in which they were sent.
  for (auto& [k, v] : csrs.items()) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"caCSRPem", "cloudCSRPem", "mqttCSRPem", "serverCSRPem"}));
  // The order is therefore checked on the raw text: index 0 is the opening brace, so index 1 means
  // that serverCSRPem is written first, although it sorts last.
  EXPECT_EQ(body.find("\"serverCSRPem\""), 1u);  // written in their order
  if (nwtest::HaveTool("openssl")) {
    Write("ca.csr", *Base64Decode(csrs["caCSRPem"].get<std::string>()));
    int st = 0;
    // With -verify openssl checks the request's signature against the key inside it, and 2>&1
    // brings its messages into the text that is searched and shown on failure.
    std::string out = nwtest::Run("openssl req -in " + dir.File("ca.csr") + " -noout -verify -subject 2>&1", &st);
    EXPECT_EQ(st, 0) << out;
    EXPECT_NE(out.find("CN = Pallor NW CA:site1"), std::string::npos) << out;
  }
  // A body that is not JSON.
  ASSERT_EQ(Post(api.Arg("/provision"), "{nope", &body), 400);
  auto e = ErrorOf(body);
  EXPECT_EQ(e["code"], "ERROR_CODE_INVALID_REQUEST");
  // rfind with position 0 matches only at the start of the string, so this is a prefix test; what
  // follows "parse error" is the JSON parser's own wording and is left open.
  EXPECT_EQ(e["details"].get<std::string>().rfind(
                "invalid parameters, check the request: failed to decode request body: parse error", 0),
            0u)
      << e;
  // A token that is not Base64.
  ASSERT_EQ(Post(api.Arg("/provision/otp"), R"({"otp":"%%%"})", &body), 400);
  e = ErrorOf(body);
  EXPECT_EQ(e["retryPolicy"], "RETRY_POLICY_NO_RETRY");
  EXPECT_NE(e["details"].get<std::string>().find("failed to decode OTP"), std::string::npos);
  EXPECT_NE(e["details"].get<std::string>().find("can not base64 decode the OTP string"), std::string::npos);
}

TEST_F(API, RateLimitsPerRoute) {
  auto fake = std::make_shared<nwtest::FakeTime>(Clock::now());
  auto h = Make(fake);
  ServedRoutes api(*h);
  std::string body;
  // An empty request fails its own check with 400 but still spends a token. The refusal by the
  // limiter has the same status, so only the body tells the two apart.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post(api.Arg("/provision/otp"), "{}", &body), 400);
    EXPECT_EQ(ErrorOf(body)["details"], "invalid parameters, check the request: no OTP was provided in request");
  }
  ASSERT_EQ(Post(api.Arg("/provision/otp"), "{}", &body), 400);
  EXPECT_EQ(body, "too many requests\n");
  // Each route has its own bucket.
  EXPECT_EQ(Curl(api.Arg("/csr?orgId=o&siteId=s")), 200);
  fake->Advance(9s);
  // Nine seconds do not earn a whole token, so this is still refused. The attempt does not set the
  // refill back either, since a request gets through two seconds later.
  ASSERT_EQ(Post(api.Arg("/provision/otp"), "{}", &body), 400);
  EXPECT_EQ(body, "too many requests\n");
  fake->Advance(2s);  // 11 s after the first: one token more
  ASSERT_EQ(Post(api.Arg("/provision/otp"), "{}", &body), 400);
  EXPECT_NE(body, "too many requests\n");
  // The 11 seconds brought back a single token and not the burst of three, so the second request
  // at the same moment is refused.
  ASSERT_EQ(Post(api.Arg("/provision/otp"), "{}", &body), 400);
  EXPECT_EQ(body, "too many requests\n");
}

TEST_F(API, ConflictsWhileRunningAndAfterSuccess) {
  SilentListener hang;
  // The probe goes to a listener that never answers, so the first flow stays busy until the 1 s
  // check time-out. The conflicting request has to arrive within that second.
  auto h = Make(SystemTime(), {.Cloud = TableWithProbe(hang.URL()), .CheckTimeout = 1s});
  ServedRoutes api(*h);
  nwtest::LogCapture cap;
  auto hanging = MediatorRequest({});
  hanging.ProbeCEP = true;
  // Called on the handler and not over HTTP, so it spends no token of the "/provision" route. The
  // three posts to that route further down fill its burst of three.
  auto first = std::async(std::launch::async, [&] { return h->handleProvisionRequest(Context::Background(), hanging); });
  // The log line shows that the first flow is under way and has reached its check; posting earlier
  // could let the second request win the race.
  ASSERT_TRUE(WaitUntil([&] { return cap.Has("No proxy configured"); }));
  std::string body;
  ASSERT_EQ(Post(api.Arg("/provision/otp"), R"({"otp":"x"})", &body), 409);
  EXPECT_EQ(json::parse(body), json::parse(R"({"error":{"code":"ERROR_CODE_ONGOING_OPERATION",
      "details":"ongoing operation, another provisioning request is in progress","retryPolicy":"RETRY_POLICY_BACKOFF_RETRY"}})"));
  // Waiting for the first flow to end matters for the next step too: while it runs, the next post
  // would be answered 409 instead of 412.
  EXPECT_TRUE(first.get().error().Is(ErrFailedPrecondition));
  // The probe failure as the API answers it.
  ASSERT_EQ(Post(api.Arg("/provision"), R"({"probeCEP":true})", &body), 412);
  EXPECT_EQ(ErrorOf(body)["code"], "ERROR_CODE_CONNECTIVITY");
  EXPECT_EQ(ErrorOf(body)["retryPolicy"], "RETRY_POLICY_NO_RETRY");
  // Success: exactly one member.
  TestOrg org = TestOrg::Make("org1");
  // The certificates are issued for this handler's own requests, so they fit the keys it holds.
  auto ok = MediatorRequest(org.IssueAll(*h, "org1", "site1"));
  // The extra member shows that the decoder passes over names it doesn't know: the request is
  // still answered 200.
  json req = {{"orgCaCertPem", ok.OrgCaCertPem}, {"nwCaCertPem", ok.NwCaCertPem}, {"nwServerCertPem", ok.NwServerCertPem},
              {"nwMqttCertPem", ok.NwMQTTCertPem}, {"nwCloudCertPem", ok.NwCloudCertPem}, {"unknownMember", 1}};
  ASSERT_EQ(Post(api.Arg("/provision"), req.dump(), &body), 200) << body;
  EXPECT_EQ(body, R"({"message":"Provisioning completed successfully"})");
  // Afterwards, before the server is shut down: 409 with NO_RETRY.
  ASSERT_EQ(Post(api.Arg("/provision"), req.dump(), &body), 409);
  EXPECT_EQ(json::parse(body), json::parse(R"({"error":{"code":"ERROR_CODE_INVALID_REQUEST",
      "details":"NW is already provisioned","retryPolicy":"RETRY_POLICY_NO_RETRY"}})"));
  // The request log names the path and the client.
  EXPECT_FALSE(cap.Find(log::LogLevel::Info, "Received request to \"/provision\" from \"127.0.0.1:").empty());
  EXPECT_FALSE(cap.Find(log::LogLevel::Warn, "return HTTP error: NW is already provisioned").empty());
}

// Each row of the classification, the invalid track (two classes: the
// table's order decides) and a failure of no class; every answer body is
// compared with protobuf's own JSON writer on the same .proto.
TEST_F(API, AnswersAsProtobufWritesThem) {
  // ErrInternal is the outer class here and ErrInvalidParameters the inner one, yet its row below
  // expects 400 and NO_RETRY: the class found deeper in the chain wins over the 500 of the outer
  // one.
  const Error track = Errorf("%w: provision failed: %w", ErrInternal,
                             Errorf("resolve track %q: %w", "weekly",
                                    Errorf("%w: invalid track %q", ErrInvalidParameters, "weekly")));
  // The code and policy are held as the enum names of the .proto, which are compared with what the
  // generated _Name functions return.
  struct Row {
    Error err;
    int status;
    const char* code;
    const char* policy;
  } rows[] = {
      {Errorf("%w: network URLs check failed: %w", ErrConnectivity, Error("x")), 503, "ERROR_CODE_CONNECTIVITY",
       "RETRY_POLICY_NOT_APPLICABLE"},
      {Errorf("%w: empty orgID", ErrInvalidParameters), 400, "ERROR_CODE_INVALID_REQUEST", "RETRY_POLICY_NO_RETRY"},
      {Errorf("%w: generate CSR: %w", ErrInternal, Error("y")), 500, "ERROR_CODE_INTERNAL", "RETRY_POLICY_BACKOFF_RETRY"},
      {Errorf("cloud cert signing failed: %w", ErrUnauthorized), 401, "ERROR_CODE_AUTHENTICATION_FAILED",
       "RETRY_POLICY_NO_RETRY"},
      {Errorf("failed to decode OTP: %w", Errorf("%w: missing provisioning key", ErrInvalidOTP)), 400,
       "ERROR_CODE_INVALID_REQUEST", "RETRY_POLICY_NO_RETRY"},
      {ErrOngoingOperation, 409, "ERROR_CODE_ONGOING_OPERATION", "RETRY_POLICY_BACKOFF_RETRY"},
      {ErrAlreadyProvisioned, 409, "ERROR_CODE_INVALID_REQUEST", "RETRY_POLICY_NO_RETRY"},
      {Errorf("could not reach CEP: %w", ErrFailedPrecondition), 412, "ERROR_CODE_CONNECTIVITY", "RETRY_POLICY_NO_RETRY"},
      {Errorf("parse IDs from site CA: %w", Error("Subject.Organization is missing")), 500, "ERROR_CODE_INTERNAL",
       "RETRY_POLICY_BACKOFF_RETRY"},
      {track, 400, "ERROR_CODE_INVALID_REQUEST", "RETRY_POLICY_NO_RETRY"},
      {Error("quotes \" and \\ and \xc3\xa9 and <tags> & \n line"), 500, "ERROR_CODE_INTERNAL",
       "RETRY_POLICY_BACKOFF_RETRY"},
  };
  // The two lists run in parallel: entry i of cases is the input for the reference writer and
  // entry i of ours is the text written here. Whatever is added to one must be added to the other.
  json cases = json::array();
  std::vector<std::string> ours;
  for (const auto& r : rows) {
    EXPECT_EQ(errorToHTTPStatusCode(r.err), r.status) << r.err.Message();
    auto m = createErrorResponse(r.err);
    EXPECT_EQ(otp::ErrorCode_Name(m.error().code()), r.code) << r.err.Message();
    EXPECT_EQ(otp::RetryPolicy_Name(m.error().retry_policy()), r.policy) << r.err.Message();
    EXPECT_EQ(m.error().details(), r.err.Message());
    // The details come from the error itself and not from the message built here, so a text
    // spoiled on the way into the message would differ from the reference.
    cases.push_back({{"code", m.error().code()}, {"details", r.err.Message()}, {"policy", m.error().retry_policy()}});
    ours.push_back(ResponseJSON(m));
  }
  cases.push_back({{"message", kProvisioningSucceeded}});
  ours.push_back(ResponseJSON(createSuccessResponse()));
  EXPECT_EQ(ours.back(), R"({"message":"Provisioning completed successfully"})");

  // Python prints nothing when the import works, and 2>&1 turns a failed one into output, so an
  // empty string means the module is there. The status and name checks above need neither tool and
  // have already run.
  if (!nwtest::HaveTool("protoc") || nwtest::Run("/usr/bin/python3 -c 'import google.protobuf' 2>&1") != "")
    NW_PEER_MISSING("protoc and python3-protobuf are needed as the reference");
  int st = 0;
  // NW_SOURCE_DIR is a string literal that joins its neighbours at compile time. The generated
  // Python module lands in the test's folder, which is handed to the reference script as its
  // argument.
  std::string gen = nwtest::Run("protoc --python_out=" + dir.path + " -I " NW_SOURCE_DIR "/proto " NW_SOURCE_DIR
                                "/proto/provision/otp_provision.proto 2>&1",
                                &st);
  ASSERT_EQ(st, 0) << gen;
  Write("cases.json", cases.dump());
  std::string out = nwtest::Run("/usr/bin/python3 " NW_SOURCE_DIR "/tests/cloudlink/provisioning/response_reference.py " +
                                    dir.path + " < " + dir.File("cases.json") + " 2>&1",
                                &st);
  ASSERT_EQ(st, 0) << out;
  auto reference = json::parse(out);
  // The loop below indexes both lists, so their lengths must agree first: eleven rows and the
  // success answer make twelve.
  ASSERT_EQ(reference.size(), ours.size());
  // Each reference entry is a string that holds JSON text, hence the second parse. Comparing
  // parsed values leaves spacing and member order free but not escapes that decode differently.
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(json::parse(ours[i]), json::parse(reference[i].get<std::string>())) << ours[i] << "\n" << reference[i];
}

TEST_F(API, HostileClientsAreBounded) {
  auto h = Make();
  http::ServerOptions o;
  o.ReadHeaderTimeout = 300ms;
  o.BodyReadTimeout = 300ms;
  ServedRoutes api(*h, o);
  std::string body;
  // An oversized body is refused before it is decoded.
  Write("big.json", "{\"otp\":\"" + std::string(2u << 20, 'a') + "\"}");
  ASSERT_EQ(Curl("-X POST --data-binary @" + nwtest::ShellQuote(dir.File("big.json")) + " " + api.Arg("/provision/otp"),
                 &body),
            400);
  EXPECT_NE(ErrorOf(body)["details"].get<std::string>().find("request body too large"), std::string::npos) << body;
  // A flood of provisioning requests: three pass, the rest are refused at
  // once; the API still answers.
  std::vector<std::future<int>> flood;
  for (int i = 0; i < 24; ++i)
    flood.push_back(std::async(std::launch::async, [&, i] {
      std::string b;
      // Each request writes to a file of its own, "flood0" to "flood23", since a shared one would
      // mix the bodies that decide the count. The data is given inline because Post reuses one
      // file.
      int s = Curl("-X POST -d '{}' " + api.Arg("/provision"), &b, "flood" + std::to_string(i));
      return s == 400 && b == "too many requests\n" ? 1 : 0;
    }));
  int limited = 0;
  for (auto& f : flood) limited += f.get();
  // 24 requests less the burst of three leaves 21. The clock is the real one here, so the count
  // relies on the flood ending before a token comes back.
  EXPECT_EQ(limited, 21);
  EXPECT_EQ(Curl(api.Arg("/info")), 200);
  // Clients that connect and say nothing are cut off after the head
  // time-out; many at once do not stop the API.
  std::vector<int> idle;
  for (int i = 0; i < 32; ++i) idle.push_back(nwtest::DialLoopback(api.port));
  EXPECT_EQ(Curl(api.Arg("/info")), 200);
  // Five seconds is a wide margin over the 300 ms header time-out, so a slow machine doesn't fail
  // the test. The descriptors stay ours after the server hangs up and are closed here.
  for (int fd : idle) {
    EXPECT_TRUE(nwtest::ClosedWithin(fd, 5s));
    close(fd);
  }
  EXPECT_EQ(Curl(api.Arg("/info")), 200);
}

}  // namespace
}  // namespace nw::provisioning::testing

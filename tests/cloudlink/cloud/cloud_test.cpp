// The cloud request publisher, the task-manager transport, the heartbeat
// connection and the certificate renewer against the simulated cloud over
// loopback TLS, every request passing its header, digest and token checks;
// and the framed bytes checked by gzip, openssl and python3-jwt.

#include <fstream>

#include "cloudlink/cloud/renewer.hpp"
#include "cloudlink/cloud/taskclient.hpp"
#include "crypto/x509.hpp"
#include "fixture.hpp"
#include "support/peer.hpp"
#include "support/tinyproxy.hpp"
#include "util/strings.hpp"

namespace nw::cloud::testing {
namespace {

using nw::log::LogLevel;

// Takes the cloud's own record of a request and reads the verdict it stored under "checks". The
// token argument names the kind of site token expected: "cached" by default, "none" for a renewal
// sent over mutual TLS. The ASSERTs return from this helper alone, so the calling test carries on
// after a failure.
void ExpectChecked(const json& req, const std::string& token = "cached") {
  ASSERT_TRUE(req.is_object());
  ASSERT_TRUE(req.contains("checks")) << req.dump();
  EXPECT_TRUE(req["checks"]["ok"].get<bool>()) << req["checks"].dump();
  EXPECT_EQ(req["checks"]["token"], token);
}

// Headers are recorded as [name, value] pairs. Names are compared without regard to case and the
// first match wins. The "<absent>" text keeps a missing header apart from one sent with an empty
// value.
std::string HeaderOf(const json& req, const std::string& name) {
  for (const auto& h : req["headers"])
    if (ToLower(h[0].get<std::string>()) == ToLower(name)) return h[1];
  return "<absent>";
}

// --- framing ---------------------------------------------------------------------

using Publish = SiteFixture;

TEST_F(Publish, AHeartbeatCarriesTheSiteHeadersAndTheCachedTokenAndNothingElse) {
  auto p = MakePublisher();
  auto status = p->TLSPublisher().PublishUsingCachedJWT(HeartbeatData(*p, cloudenv::service::Heartbeat, bg));
  ASSERT_TRUE(status) << status.error().Message();
  EXPECT_EQ(*status, 200);
  auto req = Last("heartbeat");
  ExpectChecked(req);
  EXPECT_EQ(req["environment"], "stage");
  EXPECT_EQ(HeaderOf(req, "X-Vexo-Pal-Org-Id"), "org1");
  EXPECT_EQ(HeaderOf(req, "X-Vexo-Pal-Site-Id"), siteID);
  EXPECT_EQ(HeaderOf(req, "X-Vexo-Pal-Version"), "3.272.0");
  EXPECT_EQ(HeaderOf(req, "X-Vexo-Pal-Track"), "beta");
  EXPECT_EQ(HeaderOf(req, "X-Vexo-Pal-Mode"), "quaybox");
  // The heartbeat has no payload, so neither the content encoding nor a digest may be framed.
  EXPECT_EQ(HeaderOf(req, "Content-Encoding"), "<absent>");
  EXPECT_EQ(HeaderOf(req, "X-Vexo-Pal-Digest"), "<absent>");
  EXPECT_EQ(req["bodySize"], 0);
}

TEST_F(Publish, StatusesComeBackAsStatusesWithTheirBody) {
  auto p = MakePublisher();
  // An HTTP error status still gives a result that holds a value; the caller has to look at
  // StatusCode. Each fault is good for one request, so each pass sets its own.
  for (int st : {413, 500}) {
    cloud.SetFault("heartbeat", {{"status", st}, {"body", "{\"why\":\"x\"}"}, {"times", 1}});
    auto resp = p->TLSPublisher().PublishSignedRequestAndReturnBody(HeartbeatData(*p, cloudenv::service::Heartbeat, bg));
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->StatusCode, st);
    EXPECT_EQ(*resp->Body->ReadAll(), "{\"why\":\"x\"}");
  }
}

TEST_F(Publish, WithoutACloudCertificateTheMutualTLSSendsFailAndTheSharedOnesWork) {
  // The nullptr before the shared client leaves the publisher with no source for a cloud
  // certificate, so it is built without a mutual TLS client but can still send over the shared
  // one.
  auto p = Publisher::New("beta", "", env, signer, "org1", siteID, "quaybox", "3.272.0", proxies, nullptr, shared,
                          {.Cloud = table});
  auto m = p->MTLSPublisher();
  EXPECT_FALSE(m.IsMTLSPublisherSet());
  auto d = HeartbeatData(*p, cloudenv::service::Heartbeat, bg);
  EXPECT_EQ(m.PublishAndReturnBody(d).error().Message(), "no mtlsHTTPClient in publisher");
  EXPECT_EQ(m.PublishCachedJWTAndReturnBody(d).error().Message(), "no mtlsHTTPClient in publisher");
  EXPECT_EQ(m.Do(httpclient::Request{.URL = p->ServiceURL(cloudenv::service::Heartbeat)}).error().Message(),
            "no mtlsHTTPClient in publisher, unable to make request");
  EXPECT_EQ(*p->TLSPublisher().PublishUsingCachedJWT(d), 200);
  // rfind with position 0 is a prefix test. The text after the prefix comes from a lower layer and
  // is left open.
  EXPECT_EQ(p->RenewMTLSPublisher().error().Message().rfind("no cloud cert: ", 0), 0u);
}

TEST_F(Publish, TheMutualTLSClientPresentsTheCloudCertificate) {
  auto p = MakePublisher();
  ASSERT_TRUE(p->MTLSPublisher().IsMTLSPublisherSet());
  auto resp = p->MTLSPublisher().PublishCachedJWTAndReturnBody(HeartbeatData(*p, cloudenv::service::Heartbeat, bg));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  auto req = Last("heartbeat");
  ExpectChecked(req);
  EXPECT_TRUE(req["clientCertificateVerified"].get<bool>());
  // Do sends the caller's request unchanged: no site headers.
  auto raw = p->MTLSPublisher().Do(httpclient::Request{.Method = "POST", .URL = p->ServiceURL(cloudenv::service::Heartbeat)});
  // Only the arrival of an answer is required here, not its status, since a request without the
  // site headers is not a properly framed one.
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(HeaderOf(Last("heartbeat"), "X-Vexo-Pal-Site-Id"), "<absent>");
}

// The framed request as it leaves, captured below the client.
TEST_F(Publish, EnvironmentAndTrackTexts) {
  // The environment is lower-cased ("Prod" gives "prod"), and "test" and the empty text both fall
  // back to "prod", while "stage" and "dev" stand. The experimental name is joined to the track
  // with a dash, and an empty track stays empty.
  struct Case {
    std::string env, track, experimental, wantEnv, wantTrack;
  } cases[] = {{"stage", "beta", "", "stage", "beta"},     {"Prod", "beta", "", "prod", "beta"},
               {"test", "stable", "", "prod", "stable"},  {"", "experimental", "x", "prod", "experimental-x"},
               {"dev", "", "", "dev", ""}};
  for (const auto& c : cases) {
    // The capturing client fills this vector during the send, so it is declared before the
    // publisher and outlives it.
    std::vector<Captured> got;
    auto p = Publisher::New(c.track, c.experimental, c.env, signer, "org1", siteID, "quaybox", "3.272.0", nullptr,
                            nullptr, CapturingClient(got), {.Cloud = table});
    EXPECT_EQ(p->CloudEnv(), c.wantEnv);
    PublishData d{.URL = "https://h.{env}.example/x"};
    ASSERT_TRUE(p->TLSPublisher().PublishUsingCachedJWT(d));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].req.URL, "https://h." + c.wantEnv + ".example/x");
    EXPECT_EQ(got[0].req.Header.Get("X-Vexo-Pal-Track"), c.wantTrack);
  }
}

TEST_F(Publish, TheFramedBytesPassGzipOpensslAndPythonJWT) {
  if (!nwtest::HaveTool("gzip") || !nwtest::HaveTool("openssl")) NW_PEER_MISSING("gzip or openssl is missing");
  // The output starts with 0 only when the import succeeds silently. A failed import prints its
  // error text before the exit code, so the 0 is not at the first position.
  if (nwtest::Run("/usr/bin/python3 -c 'import jwt' 2>&1; echo $?").find('0') != 0) NW_PEER_MISSING("python3-jwt");
  std::vector<Captured> got;
  auto p = Publisher::New("beta", "", env, signer, "org1", siteID, "quaybox", "3.272.0", nullptr, nullptr,
                          CapturingClient(got), {.Cloud = table});
  // The payload is 5015 bytes: 13 before the run of x, 5000 of them and 2 after. It is not valid
  // JSON, which does not matter here because only the bytes are compared.
  std::string payload = R"({"entities":[)" + std::string(5000, 'x') + "]}";
  PublishData d{.URL = "https://h.example/e"};
  ASSERT_TRUE(SetPayload(d, payload));
  ASSERT_TRUE(p->TLSPublisher().PublishUsingCachedJWT(d));
  ASSERT_EQ(got.size(), 1u);
  const auto& h = got[0].req.Header;
  // Header order: the five site headers, the content headers, the digest, the token.
  std::vector<std::string> names;
  for (const auto& f : h) names.push_back(f.Name);
  // Comparing the whole vector also catches a header that is missing, added or sent twice.
  EXPECT_EQ(names, (std::vector<std::string>{"X-Vexo-Pal-Org-Id", "X-Vexo-Pal-Site-Id", "X-Vexo-Pal-Version",
                                             "X-Vexo-Pal-Track", "X-Vexo-Pal-Mode", "Content-Type", "Content-Encoding",
                                             "X-Vexo-Pal-Digest", "X-Vexo-Pal-Site-Jwt"}));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before gzip reads it.
  std::ofstream(dir.File("body.gz"), std::ios::binary) << got[0].body;
  // The digest covers the payload before compression, so the body is unpacked first. The -w0
  // option keeps base64 from adding line breaks, which would spoil the exact comparison below.
  auto dgst = nwtest::Run("gzip -dc " + dir.File("body.gz") + " | openssl dgst -sha512 -binary | base64 -w0");
  EXPECT_EQ("SHA512=" + dgst, std::string(h.Get("X-Vexo-Pal-Digest")));
  EXPECT_EQ(nwtest::Run("gzip -dc " + dir.File("body.gz")), payload);

  // The cached token: empty claims, PS512 with the MQTT key; a request
  // signature: the first value of every header but Host.
  auto key = Must(prov->RSAPrivateKey(provisioning::CertID::MQTT));
  std::ofstream(dir.File("pub.pem")) << key.Public().PEM();
  // Verifies a token with the public half of the MQTT key and returns its claims as JSON with
  // sorted keys, so the text is stable. Allowing PS512 alone makes a token signed with another
  // algorithm fail. Errors are merged into the output and so show up in the failed comparison. The
  // token needs no shell quoting, as a JWT consists of base64url characters and dots.
  auto decode = [&](const std::string& token) {
    return nwtest::Run("/usr/bin/python3 -c 'import jwt,sys,json; k=open(sys.argv[1]).read(); "
                       "print(json.dumps(jwt.decode(sys.argv[2], k, algorithms=[\"PS512\"]), sort_keys=True))' " +
                       dir.File("pub.pem") + " " + token + " 2>&1");
  };
  EXPECT_EQ(decode(std::string(h.Get("X-Vexo-Pal-Site-Jwt"))), "{}\n");
  httpclient::Request signedReq{.Method = "GET", .URL = "https://h.example/p"};
  signedReq.Header.Add("Host", "h.example");
  signedReq.Header.Add("X-A", "1");
  // The second value of the same name must be left out of the signed claims, as must Host.
  signedReq.Header.Add("X-A", "2");
  ASSERT_TRUE(signer->CreateRequestSignature(signedReq));
  EXPECT_EQ(decode(std::string(signedReq.Header.Get("X-Vexo-Pal-Site-Jwt"))), "{\"headers\": {\"X-A\": [\"1\"]}}\n");
}

// --- the task-manager transport ---------------------------------------------------

TEST_F(Publish, TaskManagerRequestsAreFramedForTheSharedClient) {
  auto p = MakePublisher();
  Client tasks(p->TLSPublisher(), p->ServiceURL(cloudenv::service::TaskManager));
  // The \x01 escape ends before the x, which is not a hexadecimal digit, so the body is three
  // bytes long.
  auto req = tasks.NewProtoRequest(bg, "c0ffee00-0000-4000-8000-000000000001", "GET", "/waiting-tasks", "\x0a\x01x");
  ASSERT_TRUE(req) << req.error().Message();
  // Exactly one value each: a default header added on top of one already set would show up as two.
  EXPECT_EQ(req->Header.Values("Accept").size(), 1u);
  EXPECT_EQ(req->Header.Values("Content-Type").size(), 1u);
  EXPECT_EQ(req->Header.begin()->Name, "X-Vexo-Correlation-Id");
  // The request is moved into the send and must not be used afterwards.
  auto resp = tasks.Do(std::move(*req));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->StatusCode, 200);
  auto rec = Last("taskmanager");
  ExpectChecked(rec);
  EXPECT_EQ(rec["environment"], "stage");
  EXPECT_EQ(rec["path"], "/waiting-tasks");
  EXPECT_FALSE(rec["clientCertificateVerified"].get<bool>());  // the shared client, not mutual TLS
  // An empty correlation ID is still sent.
  auto empty = tasks.NewProtoRequest(bg, "", "GET", "/task-status", "");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Header.Has("X-Vexo-Correlation-Id"));
  // The free functions take the client as a pointer and report a null one as an error instead of
  // dereferencing it.
  EXPECT_EQ(NewProtoRequest(nullptr, bg, "", "GET", "/", "").error().Message(), "[NewProtoRequest] client is nil");
  EXPECT_EQ(Do(nullptr, httpclient::Request{}).error().Message(), "[Do] client is nil");
}

// --- the heartbeat ------------------------------------------------------------------

class Heartbeats : public SiteFixture {
 protected:
  // The base fixture comes first, since the publisher is built from what it sets up. Publisher and
  // connection share one fake clock, so a single Advance moves both.
  void SetUp() override {
    SiteFixture::SetUp();
    time = std::make_shared<nwtest::FakeTime>();
    publisher = MakePublisher(time);
    hb = HeartbeatConnection::New(publisher->TLSPublisher(), proxies, {.Time = time});
  }
  void TearDown() override {
    // The loop is stopped before the base fixture is torn down, so that it no longer sends to a
    // cloud that is going away. The pointer is null if SetUp ended early, and the result is
    // ignored because some tests never start the loop or have already stopped it.
    if (hb) (void)hb->Stop();
    SiteFixture::TearDown();
  }
  // Lets the next heartbeat go and waits until the loop is waiting again.
  void Next() {
    // Counted before the clock moves, so that the awaited heartbeat cannot already be part of the
    // count.
    size_t before = cloud.Requests("heartbeat").size();
    // The loop must have set its timer before the clock advances; a timer set afterwards would
    // count its 140 seconds from the new time and not fire.
    ASSERT_TRUE(time->WaitForTimers(1));
    time->Advance(140s);
    ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return cloud.Requests("heartbeat").size() > before; }));
    // The cloud records a request before the loop has handled the answer. Once the loop waits on a
    // timer again the answer has been dealt with, and Connected and the log can be read.
    ASSERT_TRUE(time->WaitForTimers(1));
  }
  std::shared_ptr<nwtest::FakeTime> time;
  std::shared_ptr<Publisher> publisher;
  std::shared_ptr<HeartbeatConnection> hb;
  nwtest::LogCapture log;
};

TEST_F(Heartbeats, TheFirstHeartbeatConnectsAtOnce) {
  // Taken before Start so that the change from false to true is still ahead of the stream and
  // WaitNext can deliver it.
  auto stream = hb->StatusStream();
  EXPECT_FALSE(*stream.Value());
  ASSERT_TRUE(hb->Start(Context::Background()));
  // The clock is not advanced: the first heartbeat goes out without waiting for a period, and the
  // pending timer shows that it is finished.
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_TRUE(hb->Connected());
  EXPECT_EQ(stream.WaitNext(Context::Background()), true);
  EXPECT_EQ(log.Find(LogLevel::Debug, "connected to cloud after"),
            std::vector<std::string>{"connected to cloud after 0 failing attempts"});
  ExpectChecked(Last("heartbeat"));
}

TEST_F(Heartbeats, TheConnectionIsLostAtTheThirdFailureSinceItWasEstablished) {
  ASSERT_TRUE(hb->Start(Context::Background()));
  ASSERT_TRUE(time->WaitForTimers(1));
  ASSERT_TRUE(hb->Connected());
  // fail, succeed, fail, succeed, fail: lost at the third failure.
  for (int st : {503, 200, 503, 200}) {
    // A success does not clear the count of failures. After these four answers it stands at 1, 1,
    // 2 and 2, so the connection holds, and the next 503 makes it 3. The answer set here stays in
    // force until it is changed.
    HeartbeatAnswers(st);
    Next();
    EXPECT_TRUE(hb->Connected()) << st;
  }
  HeartbeatAnswers(503);
  Next();
  EXPECT_FALSE(hb->Connected());
  EXPECT_EQ(log.Find(LogLevel::Warn, "Disconnected").size(), 1u);
  // Two more failures, then a success: five failures since the connection.
  Next();
  Next();
  // A 204 counts as a success just as a 200 does. The three failures up to the loss and the two
  // after it make the five in the message.
  HeartbeatAnswers(204);
  Next();
  EXPECT_TRUE(hb->Connected());
  EXPECT_EQ(log.Find(LogLevel::Debug, "connected to cloud after 5 failing attempts").size(), 1u);
  // No failure's error text is logged by the loop.
  EXPECT_TRUE(log.Find(LogLevel::Warn, "503").empty());
}

TEST_F(Heartbeats, AFirstFailureLeavesItDisconnectedWithoutADisconnectionMessage) {
  // Set before Start, because Start sends the first heartbeat at once.
  HeartbeatAnswers(503);
  ASSERT_TRUE(hb->Start(Context::Background()));
  ASSERT_TRUE(time->WaitForTimers(1));
  EXPECT_FALSE(hb->Connected());
  EXPECT_EQ(log.Find(LogLevel::Debug, "could not connect to the cloud on its first attempt").size(), 1u);
  // A loss is reported only for a connection that had been established.
  EXPECT_TRUE(log.Find(LogLevel::Warn, "Disconnected").empty());
}

TEST_F(Heartbeats, NotFoundAnswers) {
  // A 404 is judged by its body. Another site's ID counts as success with a warning, the own ID
  // gives ErrSiteRemoved, and a body that cannot be parsed is an error.
  struct Case {
    std::optional<std::string> site;  // absent: a body that is not JSON
    bool success;
    std::string logged;
  } cases[] = {
      {"another-site", true, "the nw siteID (" + siteID + ") does not match with the one in the reset site body (another-site)"},
      {siteID, false, "the reset of a heartbeat returning 404 with the nw id in the body is reverted for now"},
      {std::nullopt, false, "could not unmarshal the heartbeat 404 response body"},
  };
  for (const auto& c : cases) {
    if (c.site) {
      HeartbeatAnswers(404, *c.site);
    } else {
      cloud.SetFault("heartbeat", {{"status", 404}, {"body", "<html>gone</html>"}, {"times", 1}});
    }
    // Called directly, without the loop, so that the result itself can be examined.
    auto r = hb->publishHeartbeat(bg, cloudenv::service::Heartbeat);
    EXPECT_EQ(static_cast<bool>(r), c.success) << c.logged;
    if (c.site == siteID) {
      EXPECT_TRUE(r.error().Is(ErrSiteRemoved));
      // The loop logs it and goes on: no reset.
      ASSERT_TRUE(hb->Start(Context::Background()));
      // The pending timer shows that the loop has handled its first 404 and logged it before it is
      // stopped.
      ASSERT_TRUE(time->WaitForTimers(1));
      (void)hb->Stop();
    }
    // The message for the own site comes from the loop at Info level, the other two from
    // publishHeartbeat at Warn. An absent site compares unequal to siteID and so falls under Warn.
    EXPECT_FALSE(log.Find(c.site == siteID ? LogLevel::Info : LogLevel::Warn, c.logged).empty()) << c.logged;
  }
  HeartbeatAnswers(503);
  EXPECT_NE(hb->publishHeartbeat(bg, cloudenv::service::Heartbeat).error().Message().find("503"), std::string::npos);
}

TEST_F(Heartbeats, TheVersion3HeartbeatTriesThreeTimesTwoSecondsApart) {
  HeartbeatAnswers(503, std::nullopt, "heartbeatv3");
  ASSERT_TRUE(hb->StartV3(Context::Background()));
  // Three attempts have two pauses between them; the first goes out without a wait.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(time->AdvanceWhenWaiting(2s));
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return !log.Find(LogLevel::Error, "heartbeat v3").empty(); }));
  EXPECT_EQ(cloud.Requests("heartbeatv3").size(), 3u);
  ExpectChecked(Last("heartbeatv3"));
  EXPECT_FALSE(hb->Connected());  // never touched
  HeartbeatAnswers(202, std::nullopt, "heartbeatv3");
  // Runs on the test's own thread and returns when it is done, so the log can be read without
  // waiting. A 202 is a success too.
  hb->PublishHeartbeatV3(bg);
  EXPECT_EQ(log.Find(LogLevel::Info, "[heartbeat]: heartbeat v3 published successfully").size(), 1u);
}

// A proxy change sends a heartbeat at once over the new proxy, and the
// period starts again from it. tinyproxy closes a tunnel idle for a second,
// so the next heartbeat opens a tunnel of its own: counted in its log, it
// shows that one going through the proxy too.
TEST_F(Heartbeats, AProxyChangeSendsOneAtOnceThroughTheNewProxyAndTheNextAPeriodLater) {
  if (!nwtest::HaveTool("tinyproxy")) NW_PEER_MISSING("tinyproxy is not installed");
  nwtest::Tinyproxy proxy(dir.path, "Timeout 1\n");
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(cloud.Port());
  auto heartbeats = [&] { return cloud.Requests("heartbeat").size(); };
  ASSERT_TRUE(hb->Start(bg));
  // Sent before a proxy is set, so the proxy's log must show no tunnel yet.
  ASSERT_TRUE(time->WaitForTimers(1));  // the first one, direct
  ASSERT_TRUE(hb->Connected());
  ASSERT_EQ(heartbeats(), 1u);
  EXPECT_EQ(proxy.Count(tunnel), 0u);
  // Leaves 40 seconds of the first period, which makes a restarted period distinguishable from one
  // that merely runs on.
  time->Advance(100s);

  ASSERT_TRUE(proxies->SetProxy(proxy.URL()));
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return heartbeats() == 2; }));
  // Waits for a timer with the full 140 seconds ahead. Waiting for just any timer could be
  // satisfied by the old one, which is due in 40.
  ASSERT_TRUE(time->WaitForTimerDueIn(140s)) << time->DescribeTimers();
  EXPECT_EQ(proxy.Count(tunnel), 1u) << proxy.Log();
  EXPECT_EQ(log.Find(LogLevel::Info, "Proxy changed").size(), 1u);
  ExpectChecked(Last("heartbeat"));
  // tinyproxy's idle timeout runs on real time, not on the fake clock, so the closing is awaited
  // in its log.
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return proxy.Count("Closed connection") == 1; })) << proxy.Log();

  // Nothing when the first one's period ends, the next one a period after the change.
  time->Advance(139s);
  // With the first heartbeat at 0 and the change at 100 seconds, the clock now reads 239. The old
  // period would have ended at 140, the new one ends at 240, so the count must still be 2.
  EXPECT_EQ(heartbeats(), 2u);
  time->Advance(1s);
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return heartbeats() == 3; }));
  ASSERT_TRUE(time->WaitForTimerDueIn(140s)) << time->DescribeTimers();
  EXPECT_EQ(proxy.Count(tunnel), 2u) << proxy.Log();
  ExpectChecked(Last("heartbeat"));
  EXPECT_TRUE(hb->Connected());
}

// --- the renewer ----------------------------------------------------------------------

class Renewal : public SiteFixture {
 protected:
  void SetUp() override {
    SiteFixture::SetUp();
    // Starts at the real time because certificates carry real dates; the renewer has to judge them
    // by a clock that agrees.
    time = std::make_shared<nwtest::FakeTime>(Clock::now());
    publisher = MakePublisher(time);
  }
  // Reads the stored certificate rather than the one the client holds, so it shows whether a new
  // one was written.
  TimePoint StoredExpiry() { return Must(prov->X509Certificate(provisioning::CertID::Cloud)).NotAfter(); }
  // Stores a Cloud certificate of the cloud-client CA that expires after `days`.
  void StoreCloudCert(int days) {
    CertificateDays("certissue", days);
    auto csr = Must(prov->GenerateCSR(provisioning::CertID::Cloud, "org1", siteID));
    PublishData d{.URL = publisher->ServiceURL(cloudenv::service::CertificateIssue) + "/issue"};
    ASSERT_TRUE(SetPayload(d, *EncodeRequestBody({Base64Encode(csr)})));
    // Goes over the shared client with a signed request, so the certificate being replaced plays
    // no part in it.
    auto resp = publisher->TLSPublisher().PublishSignedRequestAndReturnBody(d);
    ASSERT_TRUE(resp && resp->StatusCode == 200);
    auto pem = Must(DecodeResponseBody(*resp->Body->ReadAll())).PEM;
    auto tx = db->MustBegin(true);
    ASSERT_TRUE(provisioning::writeCert(tx, provisioning::CertID::Cloud, pem));
    // Committed before the mutual TLS client is renewed, so that the renewal finds the new
    // certificate in the store.
    tx.MustCommit();
    ASSERT_TRUE(publisher->RenewMTLSPublisher());
    // Puts the validity back to a year. Otherwise a certificate issued later by the renewer itself
    // would be as short-lived as the one just stored.
    CertificateDays("certissue", 365);
  }
  std::shared_ptr<nwtest::FakeTime> time;
  std::shared_ptr<Publisher> publisher;
  nwtest::LogCapture log;
};

TEST_F(Renewal, TheDailyCheckIssuesRenewsOrLeavesTheCertificate) {
  // The limit is two calendar months, which is 59 to 62 days. An expired certificate is issued
  // anew, 30 days is inside the limit and is renewed, and 70 days is outside it whatever the date
  // of the test run.
  struct Case {
    int days;
    std::string service;  // "" nothing
  } cases[] = {{-1, "certissue"}, {30, "mtlscert"}, {70, ""}, {365, ""}};
  for (const auto& c : cases) {
    StoreCloudCert(c.days);
    TimePoint before = StoredExpiry();
    // Drops the issue request made by StoreCloudCert, which would otherwise be counted as the
    // renewer's.
    cloud.ClearRequests();
    Renewer(*publisher).CheckOnce(bg);
    auto issued = cloud.Requests("certissue"), renewed = cloud.Requests("mtlscert");
    EXPECT_EQ(issued.size(), c.service == "certissue" ? 1u : 0u) << c.days;
    EXPECT_EQ(renewed.size(), c.service == "mtlscert" ? 1u : 0u) << c.days;
    for (const auto& r : issued) ExpectChecked(r);
    for (const auto& r : renewed) {
      // A renewal carries no site token; the client certificate identifies the site instead.
      ExpectChecked(r, "none");
      EXPECT_TRUE(r["clientCertificateVerified"].get<bool>());
    }
    if (!c.service.empty()) {
      // Tried with a heartbeat over the new certificate, stored, swapped in.
      ExpectChecked(Last("heartbeat"));
      // A year's certificate is expected; 300 days leaves ample margin and is still far beyond the
      // short ones stored for the test.
      EXPECT_GT(StoredExpiry(), Clock::now() + std::chrono::hours(24 * 300)) << c.days;
      EXPECT_FALSE(log.Find(LogLevel::Metric, "Cloud_Certificate_Expires").empty());
    } else {
      EXPECT_EQ(StoredExpiry(), before);
    }
  }
}

TEST_F(Renewal, SeventyDaysAreRenewedOnceWithinTwoMonths) {
  StoreCloudCert(70);
  ASSERT_TRUE(publisher->Start(Context::Background()));
  // The first check a second after start: nothing to do.
  ASSERT_TRUE(time->AdvanceWhenWaiting(1s));
  ASSERT_TRUE(time->WaitForTimers(1));
  int day = 0;
  // The bound of 20 days ends the loop if no renewal ever comes.
  while (cloud.Requests("mtlscert").empty() && day < 20) {
    time->Advance(24h);
    ++day;
    // A new timer means that day's check is over, so the loop condition sees its request and the
    // next Advance is not lost.
    ASSERT_TRUE(time->WaitForTimers(1));
  }
  // 70 days less two months of 59 to 62 days gives 8 to 11 days; the upper bound allows one more.
  EXPECT_GE(day, 8);
  EXPECT_LE(day, 12);
  // The cloud has seen the renewal request before the certificate is stored, so the new expiry is
  // awaited rather than read at once.
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return StoredExpiry() > Clock::now() + std::chrono::hours(24 * 300); }));
  (void)publisher->Stop();
}

TEST_F(Renewal, ANewCertificateWhoseHeartbeatIsRefusedIsNeitherStoredNorUsed) {
  StoreCloudCert(30);
  TimePoint before = StoredExpiry();
  // The renewal answers; the heartbeat over the new certificate gets 401.
  cloud.SetFault("heartbeat", {{"status", 401}, {"body", "{}"}, {"times", 1}});
  auto r = Renewer(*publisher).renewAndStoreCloudCert(bg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "could not renew the cloud cert due to: could not communicate with the new cloud cert, status: 401");
  // The trial comes before the store is written, so a refusal leaves the old certificate in place.
  EXPECT_EQ(StoredExpiry(), before);
  // The old client still works.
  EXPECT_EQ(publisher->MTLSPublisher().PublishCachedJWTAndReturnBody(HeartbeatData(*publisher, cloudenv::service::Heartbeat, bg))
                ->StatusCode,
            200);
}

TEST_F(Renewal, RefusalsCarryTheirStatus) {
  cloud.SetFault("certissue", {{"status", 404}, {"body", "{}"}, {"times", 1}});
  EXPECT_EQ(Renewer(*publisher).createCloudCert(bg).error().Message(), "could not get cloud cert, status code : 404 returned");
  // Unlike the issue error above, the renewal error also quotes the answer's body, behind the
  // prefix that renewAndStoreCloudCert adds.
  cloud.SetFault("mtlscert", {{"status", 400}, {"body", "bad csr"}, {"times", 1}});
  EXPECT_EQ(Renewer(*publisher).renewAndStoreCloudCert(bg).error().Message(),
            "could not renew the cloud cert due to: could not renew cloud cert, status code : 400 body: bad csr");
}

TEST(RenewerDates, TwoCalendarMonthsAndTheMetricText) {
  // Midnight UTC of the given date, as sys_days counts days in system time.
  auto at = [](int y, unsigned m, unsigned d) {
    return TimePoint(std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(y), std::chrono::month(m),
                                                                        std::chrono::day(d)}));
  };
  EXPECT_EQ(AddTwoMonths(at(2026, 1, 5)), at(2026, 3, 5));
  // February 2026 has 28 days, so day 31 runs 3 days over and becomes 3 March instead of being cut
  // to the month's end.
  EXPECT_EQ(AddTwoMonths(at(2025, 12, 31)), at(2026, 3, 3));  // 31 February rolls over
  // The month runs past December into the next year, and day 30 exists in January, so nothing
  // rolls over.
  EXPECT_EQ(AddTwoMonths(at(2026, 11, 30)), at(2027, 1, 30));
  // Hours, minutes and seconds are padded to two digits, and the text names no time zone.
  EXPECT_EQ(ExpiryText(at(2026, 3, 5) + std::chrono::hours(7) + std::chrono::seconds(9)), "2026-03-05 07:00:09");
}

}  // namespace
}  // namespace nw::cloud::testing

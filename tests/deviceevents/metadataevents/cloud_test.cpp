// The schedules getter and the event sender against the simulated cloud's
// metadata event service, over mutual TLS with a client certificate of the
// cloud-client CA.

#include <gtest/gtest.h>

#include "deviceevents/metadataevents/cloudevents.hpp"
#include "deviceevents/metadataevents/schedules.hpp"
#include "host/cloudenv/table.hpp"
#include "httpclient/curl_transport.hpp"
#include "lib/httpclient/peers.hpp"
#include "support/fake_time.hpp"
#include "tools/cloudsim/cloudsim_fixture.hpp"
#include "util/strings.hpp"

namespace nw::metadataevents {
namespace {

using json = nlohmann::json;

// Runs the schedules getter and the event sender over a real curl transport against one simulator
// process object that the whole suite shares. SetUp clears the simulator, has it issue a client
// certificate, and builds the doer and config that the tests hand to the code under test. Each
// test scripts answers through Control, makes its calls, and reads what arrived through State. The
// nginx test uses the shared simulator only as upstream and builds its own doers, with and without
// a certificate.
class MetadataCloud : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cloud_ = new nw::testing::CloudSim(); }
  static void TearDownTestSuite() {
    delete cloud_;
    cloud_ = nullptr;
  }
  void SetUp() override {
    // The simulator outlives each test, so earlier events and scripts have to go first: later
    // checks expect exactly one recorded event.
    cloud_->Control("POST", "/control/metadataevents", {{"clear", true}});
    auto cert = cloud_->Control("POST", "/control/metadataevents/clientcert", {{"commonName", "site-1"}});
    httpclient::TransportOptions o;
    o.TLS.ExtraRootCAsPEM = cloud_->CAPEM();
    o.TLS.CertificatePEM = cert["certPem"];
    o.TLS.PrivateKeyPEM = cert["keyPem"];
    auto t = httpclient::NewCurlTransport(o);
    // A fatal failure in SetUp makes gtest skip the test body, so the dereference below is reached
    // only with a transport in hand.
    ASSERT_TRUE(t);
    doer_ = ClientDoer(httpclient::Client(*t));
    std::string base = cloud_->Settings()["cloud"]["services"]["metadataEvents"];
    // The service address comes as a template, and its {env} part must be filled in before use.
    // SiteID repeats the common name that the certificate was requested with.
    config_ = {.BackendURL = ReplaceAll(base, "{env}", "prod"), .OrgID = "org1", .SiteID = "site-1"};
  }
  static nw::testing::CloudSim* cloud_;
  DoerPtr doer_;
  Config config_;
};
nw::testing::CloudSim* MetadataCloud::cloud_ = nullptr;

TEST_F(MetadataCloud, Schedules) {
  // The braces decide the JSON shape: a list of string-keyed pairs becomes an object, and the
  // extra level around it an array. This gives {"schedules": [{"topic": "relay", ...}]}, an array
  // of one.
  json body = {{"schedules", {{{"topic", "relay"}, {"status", "enabled"}, {"periods", "x"}}}}};
  // One request scripts all the devices: the first gets a body, the others a status number, or the
  // word "reset" in place of one.
  cloud_->Control("POST", "/control/metadataevents",
                  {{"schedules", {{"ACCC8E000001", body}}},
                   {"schedulesAnswer", {{"ACCC8E000002", 404}, {"ACCC8E000003", 503}, {"ACCC8E000004", 204},
                                        {"ACCC8E000005", "reset"}}}});
  schedulesGetter g(config_, doer_);
  auto one = g.getDeviceSchedules(Context::Background(), "ACCC8E000001");
  ASSERT_FALSE(one.err) << one.err->Message();
  ASSERT_EQ(one.schedules.size(), 1u);
  EXPECT_EQ(one.schedules[0].Topic, "relay");
  // A device the script does not mention counts as having no schedules, which is a success with an
  // empty list and not an error.
  auto none = g.getDeviceSchedules(Context::Background(), "ACCC8E0000FF");
  EXPECT_FALSE(none.err);
  EXPECT_TRUE(none.schedules.empty());
  // The retry flag separates failures worth repeating (503, a reset) from final ones (404, 204).
  // Note that 204 is an error here although it is a 2xx status. The texts are prefixes, as a
  // correlation ID or transport detail may follow.
  struct Case {
    std::string key;
    bool retry;
    std::string err;
  } cases[] = {
      {"ACCC8E000002", false, "get schedules failed with status: 404 Not Found, corrID: "},
      {"ACCC8E000003", true, "failed to get schedules from backend, status: 503 Service Unavailable"},
      {"ACCC8E000004", false, "get schedules failed with status: 204 No Content, corrID: "},
      {"ACCC8E000005", true, ""},
  };
  for (const auto& c : cases) {
    auto got = g.getDeviceSchedules(Context::Background(), c.key);
    ASSERT_TRUE(got.err) << c.key;
    EXPECT_EQ(got.retry, c.retry) << c.key << ": " << got.err->Message();
    EXPECT_TRUE(got.err->Message().starts_with(c.err)) << got.err->Message();
  }
  // A successful get costs a single request; a hidden repeat inside the getter would raise this
  // count.
  EXPECT_EQ(cloud_->State("metadataevents")["fetches"]["ACCC8E000001"], 1);
}

TEST_F(MetadataCloud, EventsWithTheirEnvelope) {
  auto time = std::make_shared<nwtest::FakeTime>();
  eventSender s({.config = config_, .doer = doer_, .Time = time});
  ASSERT_TRUE(s.Start(Context::Background()));
  EventJSON e{.LocalAddress = "10.0.0.5", .UtcTimeStamp = "2026-01-05T09:30:00Z", .Topic = "T",
              .Data = {{"LogicalState", "active"}}};
  ASSERT_TRUE(s.sendMetadataEvent(Context::Background(), "ACCC8E000001", "relay", e));
  // sendMetadataEvent returning success does not mean the event was posted: delivery runs in the
  // background, so the test polls the simulator until the event shows up.
  ASSERT_TRUE(nw::testing::CloudSim::WaitFor([&] { return cloud_->State("metadataevents")["events"].size() == 1; }));
  s.Stop();
  auto got = cloud_->State("metadataevents")["events"][0];
  EXPECT_EQ(got["userAgent"], "VEXOMetadataService");
  EXPECT_EQ(got["contentType"], "application/json");
  // Only the prefix and the device key can be compared, because the rest of the correlation ID
  // differs for each request.
  EXPECT_TRUE(got["correlationId"].get<std::string>().starts_with("vexo-metadata-events-ACCC8E000001-"));
  // The subject is that of the certificate requested in SetUp, which shows that the doer presented
  // it in the handshake.
  EXPECT_EQ(got["clientSubject"], "CN=site-1");
  auto env = got["envelope"];
  // The nice name passed to sendMetadataEvent, "relay", ends up as the last part of the event
  // type.
  EXPECT_EQ(env["type"], "com.vexo.mes.event.relay");
  EXPECT_EQ(env["arn"], "arn:organization:org1::");
  EXPECT_EQ(env["data"]["serial"], "ACCC8E000001");
  EXPECT_EQ(env["data"]["eventData"]["data"][0]["value"], "active");
}

TEST_F(MetadataCloud, ScriptedAnswers) {
  auto time = std::make_shared<nwtest::FakeTime>();
  // The sender is not started: retrySendMetadataEvent is called directly and needs no background
  // delivery.
  eventSender s({.config = config_, .doer = doer_, .Time = time});
  struct Case {
    json script;
    std::string err;
  } cases[] = {
      {{201}, "failed to send event to backend, statusCode 201, body: {\"message\": \"scripted\"}"},
      {{200}, "failed to send event to backend, statusCode 200, body: {\"message\": \"scripted\"}"},
      {{"reset"}, "could not send request: "},
      {{503, 503, 503}, "failed to send event to backend after 3 attempts"},
  };
  for (const auto& c : cases) {
    // Clearing and scripting go together for each row, so that no row sees answers or events left
    // by the one before.
    cloud_->Control("POST", "/control/metadataevents", {{"clear", true}, {"events", c.script}});
    std::atomic<bool> done{false};
    Result<void> r;
    // The call sleeps on the fake clock between attempts, so it needs a thread of its own while
    // this one moves the clock. The result is stored before done is set and read only after the
    // join.
    std::thread t([&] {
      r = s.retrySendMetadataEvent(Context::Background(), "ACCC8E000001", "{}", 3);
      done = true;
    });
    while (!done) {
      // Each one-second pause is skipped as soon as its timer exists. Rows that end at the first
      // answer set no such timer, so the wait is kept short and the loop looks at done again.
      if (time->WaitForTimerDueIn(std::chrono::seconds(1), std::chrono::milliseconds(20))) time->Advance(std::chrono::seconds(1));
    }
    t.join();
    ASSERT_FALSE(r) << c.script.dump();
    EXPECT_TRUE(r.error().Message().starts_with(c.err)) << r.error().Message();
  }
}

// nginx with "ssl_verify_client on" in front of the simulated cloud: the
// mutual-TLS doer against a real TLS peer that checks the client
// certificate; jq reads the envelope that came through.
TEST_F(MetadataCloud, BehindNginxVerifyingTheClient) {
  if (!nwtest::HaveProgram("nginx")) NW_PEER_MISSING("nginx is not installed");
  if (!nwtest::HaveProgram("jq")) NW_PEER_MISSING("jq is not installed");
  nwtest::PeerDir dir;
  auto server = nwtest::MakeCert(dir, "server", "127.0.0.1");
  ASSERT_TRUE(server);
  // nginx ends the client's TLS session and opens its own to the simulator, which also demands a
  // client certificate. It therefore gets one with a different name, so the two hops can be told
  // apart.
  auto upstream = cloud_->Control("POST", "/control/metadataevents/clientcert", {{"commonName", "nginx"}});
  dir.Write("clientca.pem", cloud_->CloudClientCAPEM());
  dir.Write("up.crt", upstream["certPem"].get<std::string>());
  dir.Write("up.key", upstream["keyPem"].get<std::string>());
  std::filesystem::create_directories(dir / "tmp");
  std::optional<nwtest::Process> proc;
  int port = 0;
  std::string d = dir.Path();
  // A port found free can be taken before nginx binds it, so each attempt picks a new port and
  // writes a new configuration.
  for (int attempt = 0; attempt < 3 && !proc; ++attempt) {
    port = nwtest::FreeTCPPort();
    // With no daemon and no master process, the started process is the server itself. The pid, log
    // and temp paths all lie in the test's directory, so nginx does not depend on its system-wide
    // ones.
    std::string conf =
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
        "/error.log;\nevents { worker_connections 64; }\nhttp {\n access_log off;\n client_body_temp_path " + d +
        "/tmp; proxy_temp_path " + d + "/tmp;\n fastcgi_temp_path " + d + "/tmp; uwsgi_temp_path " + d +
        "/tmp; scgi_temp_path " + d + "/tmp;\n server {\n  listen 127.0.0.1:" + std::to_string(port) +
        " ssl;\n  ssl_certificate " + server->cert + ";\n  ssl_certificate_key " + server->key +
        ";\n  ssl_client_certificate " + d + "/clientca.pem;\n  ssl_verify_client on;\n  location / {\n"
        "   proxy_pass " + cloud_->BaseURL() + ";\n   proxy_ssl_certificate " + d + "/up.crt;\n"
        "   proxy_ssl_certificate_key " + d + "/up.key;\n   proxy_ssl_server_name off;\n  }\n }\n}\n";
    dir.Write("nginx.conf", conf);
    // The -e option covers the time before the configuration is read, so early start errors also
    // reach the log that the assertion below prints.
    proc.emplace(std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"});
    // Resetting proc both drops the failed process and keeps the loop condition true for the next
    // attempt.
    if (!nwtest::WaitForPorts(*proc, {port})) proc.reset();
  }
  ASSERT_TRUE(proc) << nwtest::ReadText(dir / "error.log");
  std::string base = "https://127.0.0.1:" + std::to_string(port) + "/prod/metadataevents";

  // The two calls differ only in the client certificate; both trust the nginx server certificate
  // as a root, so a refusal cannot come from the server side of the handshake.
  auto send = [&](bool withCert) {
    auto cert = cloud_->Control("POST", "/control/metadataevents/clientcert", {{"commonName", "site-1"}});
    httpclient::TransportOptions o;
    o.TLS.ExtraRootCAsPEM = server->certPEM;
    if (withCert) {
      o.TLS.CertificatePEM = cert["certPem"];
      o.TLS.PrivateKeyPEM = cert["keyPem"];
    }
    eventSender s({.config = {.BackendURL = base, .OrgID = "org1"}, .doer = ClientDoer(httpclient::Client(*httpclient::NewCurlTransport(o)))});
    return s.retrySendMetadataEvent(Context::Background(), "ACCC8E000001",
                                    JSONText(createMetadataEvent("0f8fad5b-d9cb-469f-a165-70867728950e", FromUnixNano(0),
                                                                 "org1", "ACCC8E000001", "relay",
                                                                 EventJSON{.Topic = "T", .Data = {{"d", "1"}}})),
                                    3);
  };
  auto ok = send(true);
  ASSERT_TRUE(ok) << ok.error().Message() << nwtest::ReadText(dir / "error.log");
  auto refused = send(false);
  ASSERT_FALSE(refused);
  // nginx completes the handshake even without a client certificate and refuses at the HTTP level
  // with 400. The sender thus reports a status and not a transport failure.
  EXPECT_TRUE(refused.error().Message().starts_with("failed to send event to backend, statusCode 400"))
      << refused.error().Message();
  auto events = cloud_->State("metadataevents")["events"];
  // Just the accepted send got through; the refused one ended at nginx. The simulator sees nginx's
  // subject, not site-1, because the second hop uses the proxy's certificate.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["clientSubject"], "CN=nginx");
  dir.Write("envelope.json", events[0]["envelope"].dump());
  // jq -e exits with 0 only if its last result is neither false nor null, so one differing field
  // fails the check.
  EXPECT_EQ(nwtest::Run("jq -e '.type == \"com.vexo.mes.event.relay\" and .data.serial == \"ACCC8E000001\" and "
                        ".arn == \"arn:organization:org1::\"' " + d + "/envelope.json >/dev/null"),
            0);
}

}  // namespace
}  // namespace nw::metadataevents

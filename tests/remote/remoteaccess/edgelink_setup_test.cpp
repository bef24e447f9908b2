// The nodeward's HTTP tunnel with tracing: spans of the tunnel's local
// requests reach a Node trace collector (gzip OTLP JSON) with the edge
// link's resource, as children of the trace the tunnelled request carried;
// the local API client takes only the API's own certificate; without a
// tracer provider the tunnel works untraced.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "host/telemetry/poster.hpp"
#include "httpclient/curl_transport.hpp"
#include "remote/edgelink/fixture.hpp"
#include "remote/remoteaccess/edgelink.hpp"
#include "remote/signaling/liblog.hpp"
#include "support/loopback_http.hpp"
#include "support/peer.hpp"
#include "support/support.hpp"
#include "test_util.hpp"

namespace nw::remoteaccess {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
namespace el = edgelink;

std::string Source(const std::string& rel) { return std::string(NW_SOURCE_DIR) + "/" + rel; }

constexpr std::string_view kTraceID = "0af7651916cd43dd8448eb211c80319c";
constexpr std::string_view kParentSpan = "b7ad6b7169203331";

class Setup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nwtest::HaveTool("node") || !nwtest::HaveTool("openssl") || !nwtest::HaveTool("jq"))
      NW_PEER_MISSING("node, openssl and jq are needed");
    cert = dir.File("api.crt");
    std::string key = dir.File("api.key");
    nwtest::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=api "
                "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null");
    std::string js = nwtest::ShellQuote(Source("tests/remote/edgelink/peers.js"));
    api = std::make_unique<nw::http::test::Process>("exec node " + js + " https " + cert + " " + key);
    stub = std::make_unique<nw::http::test::Process>("exec node " + js + " http");
    sink = std::make_unique<nw::http::test::Process>("exec node " + js + " otlp");
    for (auto [p, port] : {std::pair{api.get(), &apiPort}, std::pair{stub.get(), &stubPort}, std::pair{sink.get(), &sinkPort}}) {
      auto line = p->ReadLine();
      ASSERT_TRUE(line);
      *port = json::parse(*line)["port"];
    }
    telemetry::InitContextPropagation();
    telemetry::SetVersion("3.272.0");
    ::setenv("OTEL_SERVICE_NAME", "other", 1);
  }
  void TearDown() override {
    ::unsetenv("OTEL_SERVICE_NAME");
    ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  }

  EdgeLink Make(std::string pinned) {
    EdgeLinkOptions o;
    o.LocalAPICertificatePEM = std::move(pinned);
    o.Telemetry.CollectorHost = "localhost:" + std::to_string(sinkPort);
    el::ResetLastDisconnectTime();
    auto poster = telemetry::NewClientPoster(httpclient::Client(httpclient::MustNewCurlTransport({}), 10s));
    return NewEdgeLinkMessageHandler(Context::Background(), "https://127.0.0.1:" + std::to_string(apiPort),
                                     "http://127.0.0.1:" + std::to_string(stubPort), nullptr,
                                     std::string(kEdgeLinkServiceName), poster, httpclient::MustNewCurlTransport({}), o);
  }
  el::testing::Answer Do(EdgeLink& e, const std::string& corr, const std::string& url) {
    json headers = {{"Authorization", {"Bearer t"}},
                    {"traceparent", {"00-" + std::string(kTraceID) + "-" + std::string(kParentSpan) + "-01"}}};
    auto m = el::testing::Request(corr, url, "GET", std::nullopt, 0, true, headers);
    EXPECT_TRUE(e.Handler->HandleMessage(m.dump()).Handled);
    EXPECT_TRUE(writer->WaitFinal(corr));
    return el::testing::Assemble(writer->Of(corr));
  }
  static std::string Header(const json& echo, const std::string& name) {
    for (size_t i = 0; i + 1 < echo["rawHeaders"].size(); i += 2)
      if (ToLower(echo["rawHeaders"][i].get<std::string>()) == name) return echo["rawHeaders"][i + 1];
    return "";
  }
  std::string Jq(const std::string& filter) {
    auto [status, text] = nwtest::LoopbackHTTP("127.0.0.1", sinkPort, "GET", "/uploads", "");
    std::ofstream(dir.File("uploads.json")) << text;
    auto out = nwtest::Run("jq -c " + nwtest::ShellQuote(filter) + " " + dir.File("uploads.json"));
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  nwtest::TempDir dir;
  std::string cert;
  std::unique_ptr<nw::http::test::Process> api, stub, sink;
  int apiPort = 0, stubPort = 0, sinkPort = 0;
  std::shared_ptr<el::testing::Writer> writer = std::make_shared<el::testing::Writer>();
};

TEST_F(Setup, TracedRequestsReachTheCollector) {
  signaling::testing::LibLog logs;
  auto e = Make(nwtest::Run("cat " + cert));
  ASSERT_TRUE(e.Provider);
  EXPECT_TRUE(logs.rec->Has("Infof", "EdgeLink otel tracing enabled"));
  ASSERT_TRUE(e.Handler->Setup(Context::Background(), writer, "org", "target"));
  auto a = Do(e, "d", "quira/echo");
  ASSERT_EQ(a.Status, 200);
  json echo = json::parse(*a.Body);
  std::string tp = Header(echo, "traceparent");
  ASSERT_EQ(tp.size(), 55u) << tp;
  EXPECT_EQ(tp.substr(3, 32), kTraceID);
  std::string child = tp.substr(36, 16);
  EXPECT_NE(child, kParentSpan);
  // The local API answers with the pinned certificate.
  EXPECT_EQ(Do(e, "q", "query").Status, 200);
  ASSERT_TRUE(e.Shutdown(Context::Background()));

  EXPECT_EQ(Jq("[.[].url] | unique"), R"(["/otlp/http/v1/traces"])");
  std::string attrs = "[.[].body.resourceSpans[].resource.attributes[] | {(.key): .value.stringValue}] | add";
  EXPECT_EQ(Jq(attrs + " | [.team, .owner, .[\"service.name\"], .[\"service.version\"]]"),
            R"(["dvk","quendo","edgelink_quaybox","3.272.0"])");
  std::string spans = "[.[].body.resourceSpans[].scopeSpans[].spans[]]";
  EXPECT_EQ(Jq(spans + " | length"), "2");
  EXPECT_EQ(Jq(spans + " | map(select(.spanId == \"" + child + "\")) | .[0] | [.traceId, .parentSpanId, .kind]"),
            "[\"" + std::string(kTraceID) + "\",\"" + std::string(kParentSpan) + "\",3]");
}

TEST_F(Setup, LocalAPIClientTakesOnlyItsCertificate) {
  std::string other = dir.File("other.crt");
  nwtest::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=other -keyout " +
              dir.File("other.key") + " -out " + other + " 2>/dev/null");
  auto e = Make(nwtest::Run("cat " + other));
  ASSERT_TRUE(e.Handler->Setup(Context::Background(), writer, "org", "target"));
  auto a = Do(e, "q", "query");
  EXPECT_EQ(a.Status, 502);
  EXPECT_EQ(a.Headers, json({{"X-Vexo-Remote-Access-Error", {"unexpected"}}}));
  (void)e.Shutdown(Context::Background());
}

TEST_F(Setup, WithoutATracerProviderTheTunnelWorksUntraced) {
  signaling::testing::LibLog logs;
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "not a list", 1);
  auto e = Make("");
  EXPECT_FALSE(e.Provider);
  ASSERT_TRUE(logs.rec->WaitContains("failed to create otel trace provider: "));
  ASSERT_TRUE(e.Handler->Setup(Context::Background(), writer, "org", "target"));
  auto a = Do(e, "d", "quira/echo");
  ASSERT_EQ(a.Status, 200);
  EXPECT_EQ(Header(json::parse(*a.Body), "traceparent"),
            "00-" + std::string(kTraceID) + "-" + std::string(kParentSpan) + "-01");  // passed on as it came
  EXPECT_EQ(Jq("length"), "0");
}

}  // namespace
}  // namespace nw::remoteaccess

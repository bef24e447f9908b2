// The proxy object without its listener: key-set endpoints, issuer and
// management level from New, the device transport's settings, the latency
// layer, and a proxy without request authorization, which never serves.

#include <gtest/gtest.h>

#include "accessproxy/deviceaccess/proxy.hpp"
#include "host/telemetry/http_server.hpp"
#include "support/support.hpp"
#include "tracing/provider.hpp"

namespace da = nw::deviceaccess;
namespace hc = nw::httpclient;

namespace {

da::ProxyOption Hosts() {
  return [](da::ProxyOptions& o) {
    o.StagingAuthorizer = "https://staging.test";
    o.ProductionAuthorizer = "https://prod.test";
  };
}

TEST(Proxy, EndpointsIssuerAndLevel) {
  struct Case {
    const char* env;
    const char* base;
  } cases[] = {{"dev", "https://staging.test"}, {"stage", "https://staging.test"}, {"prod", "https://prod.test"},
               {"unknown", "https://prod.test"}, {"", "https://prod.test"}};
  for (const auto& c : cases) {
    auto p = da::Proxy::New("org", "M1", c.env, "", "4144", {}, nullptr, nullptr, {Hosts()});
    EXPECT_EQ(p->Endpoints(), (std::vector<std::string>{std::string(c.base) + "/jwks",
                                                        std::string(c.base) + "/.well-known/on-prem/jwks"}))
        << c.env;
    EXPECT_EQ(p->OnPremIssuer(), std::string("dozodiriz-on-prem-") + c.env);
  }
  EXPECT_EQ(da::Proxy::New("o", "M", "prod", "", "1", {"X", "Unmanaged"}, nullptr, nullptr)->Level(),
            da::DeviceManagementLevel::Unmanaged);
  EXPECT_EQ(da::Proxy::New("o", "M", "prod", "", "1", {}, nullptr, nullptr)->Level(), da::DeviceManagementLevel::Managed);
}

TEST(Proxy, WithoutAuthorizationItNeverServes) {
  nwtest::LogCapture log;
  da::SetCustomLogger(std::make_shared<da::LogAdapter>());
  auto p = da::Proxy::New("o", "M", "prod", "", "0", {}, nullptr, nullptr);
  EXPECT_EQ(p->GetAuthTransport(), nullptr);
  p->Run(nw::Context::Background());  // returns at once
  EXPECT_EQ(p->ListeningPort(), 0);
  EXPECT_TRUE(log.Has("Kel proxy not started: request authorization is not available"));
  da::SetCustomLogger(nullptr);
}

TEST(Proxy, DeviceTransportSettings) {
  auto o = da::DeviceTransportOptions();
  EXPECT_EQ(o.MaxIdleConns, 100);
  EXPECT_EQ(o.MaxConnsPerHost, 20);
  EXPECT_EQ(o.IdleConnTimeout, std::chrono::seconds(90));
  EXPECT_EQ(o.TLSHandshakeTimeout, std::chrono::seconds(10));
  EXPECT_EQ(o.ExpectContinueTimeout, std::chrono::seconds(1));
  EXPECT_EQ(o.TLS.MinVersion, hc::TLSVersion::TLS12);
  EXPECT_TRUE(o.TLS.InsecureSkipVerify);
  EXPECT_FALSE(o.Proxy);
  EXPECT_FALSE(o.FollowRedirects);
  // Proxied exchanges run on the serving thread, over kept-alive connections.
  EXPECT_TRUE(o.RunOnCaller);
}

TEST(Proxy, LatencyIsSetOnTheRequestsSpan) {
  auto tp = nw::tracing::TracerProvider::New({});
  auto span = tp->Tracer("t").Start({}, "requestHandler");
  da::LatencyRoundTripper rt(hc::RoundTripperFunc([](hc::Request&) -> nw::Result<hc::Response> { return hc::MakeResponse(204); }));
  hc::Request req;
  req.URL = "http://127.0.0.1/x";
  req.Trace = nw::tracing::TraceContext().WithSpan(span);
  auto r = rt.RoundTrip(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StatusCode, 204);
  auto data = span->Snapshot();
  bool found = false;
  for (auto& kv : data.Attributes)
    if (kv.Key == "quira.call.ms") found = true;
  EXPECT_TRUE(found);
  // Without a trace context nothing is set, and nothing fails.
  hc::Request plain;
  plain.URL = "http://127.0.0.1/x";
  EXPECT_TRUE(rt.RoundTrip(plain));
  EXPECT_FALSE(nw::telemetry::SpanRecords(plain));
}

}  // namespace

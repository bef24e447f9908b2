#include "remote/remoteaccess/edgelink.hpp"

#include "crypto/x509.hpp"
#include "host/telemetry/http_client.hpp"
#include "host/telemetry/http_server.hpp"
#include "httpclient/curl_transport.hpp"
#include "remote/signaling/log.hpp"
#include "tracing/global.hpp"
#include "tracing/propagation.hpp"
#include "util/strings.hpp"

namespace nw::remoteaccess {

namespace log = signaling::log;

Result<void> EdgeLink::Shutdown(const Context& ctx) const {
  if (!Provider) return {};
  return Provider->Shutdown(ctx);
}

Result<std::shared_ptr<tracing::TracerProvider>> GetTracerProvider(const std::string& serviceName,
                                                                   std::shared_ptr<tracing::HTTPPoster> exportClient,
                                                                   telemetry::TelemetryOptions options) {
  auto tp = telemetry::NewServiceTracerProvider({.ServiceName = serviceName, .Owner = "quendo", .Sampler = nullptr},
                                                std::move(exportClient), std::move(options));
  if (!tp) return Err("failed to create trace provider: %v", tp.error());
  return *tp;
}

edgelink::RequestContext WithTraceParent(edgelink::RequestContext rc, const edgelink::HeaderList& headers) {
  auto p = tracing::GetTextMapPropagator();
  if (!p) return rc;
  std::map<std::string, std::string> fields;
  for (const auto& [name, values] : headers) {
    std::string key = ToLower(name);
    if (!values.empty() && !fields.count(key)) fields[key] = values.front();
  }
  tracing::MapCarrier carrier(fields);
  tracing::TraceContext parent;
  if (const auto* t = std::any_cast<tracing::TraceContext>(&rc.Trace)) parent = *t;
  rc.Trace = p->Extract(parent, carrier);
  return rc;
}

namespace {

// A client of the local API that takes exactly the certificate the API
// serves, whatever name it carries.
httpclient::TransportOptions LocalAPITransport(const std::string& pinnedPEM) {
  httpclient::TransportOptions o;
  o.TLS.InsecureSkipVerify = true;
  if (pinnedPEM.empty()) return o;
  std::string der;
  if (auto c = crypto::ParseCertificatePEM(pinnedPEM)) der = c->DER();
  o.TLS.VerifyPeerCertificate = [der](const std::vector<std::string>& chain) -> Result<void> {
    if (der.empty() || chain.empty() || chain.front() != der)
      return Err("x509: the local API's certificate is not the one it serves");
    return {};
  };
  return o;
}

}  // namespace

EdgeLink NewEdgeLinkMessageHandler(const Context&, std::string localAPIAddr, std::optional<std::string> kelAddr,
                                   std::shared_ptr<edgelink::SchedulesUpdater> mes, const std::string& serviceName,
                                   std::shared_ptr<tracing::HTTPPoster> exportClient,
                                   std::shared_ptr<httpclient::RoundTripper> deviceTransport, EdgeLinkOptions o) {
  if (!mes) mes = edgelink::Nop();
  auto tp = GetTracerProvider(serviceName, std::move(exportClient), std::move(o.Telemetry));
  if (!tp) {
    log::Warnf("failed to create otel trace provider: %s", tp.error());
    return {edgelink::NewMessageHandler(std::move(localAPIAddr), std::move(kelAddr), std::move(mes), {}), nullptr};
  }
  auto traced = [&](std::shared_ptr<httpclient::RoundTripper> rt, const char* name) {
    return httpclient::Client(telemetry::InstrumentTransport(std::move(rt), *tp, name), edgelink::kLocalRequestTimeout);
  };
  if (!deviceTransport) deviceTransport = httpclient::MustNewCurlTransport({});
  auto gql = traced(httpclient::MustNewCurlTransport(LocalAPITransport(o.LocalAPICertificatePEM)), "nodewardGQL");
  auto quira = traced(deviceTransport, "quira");
  auto vms = traced(httpclient::MustNewCurlTransport({}), "vms");
  log::Infof("EdgeLink otel tracing enabled");
  auto h = edgelink::NewMessageHandler(std::move(localAPIAddr), std::move(kelAddr), std::move(mes), {},
                                       {edgelink::WithNodewardGQLHTTPClient(gql), edgelink::WithQuiraHTTPClient(quira),
                                        edgelink::WithVMSHTTPClient(vms), edgelink::WithGetOtelParentCtxFunc(WithTraceParent)});
  return {h, *tp};
}

std::shared_ptr<edgelinkws::MessageHandler> NewEdgeLinkWSMessageHandler(const std::string& kelAddr) {
  return edgelinkws::NewMessageHandler(edgelinkws::NewQuiraConnector({edgelinkws::WithKel(kelAddr)}));
}

}  // namespace nw::remoteaccess

#pragma once
// The nodeward's HTTP tunnel of the edge link: the tunnel of src/remote/edgelink
// with the program's own clients, each traced on a tracer provider of its
// own ("edgelink_quaybox" spans, exported to the trace collector), and the
// trace context of each tunnelled request as the parent of its spans.
//
//   auto el = remoteaccess::NewEdgeLinkMessageHandler(ctx, "https://127.0.0.1:37443", "http://127.0.0.1:4144",
//                                                     schedules, "edgelink_quaybox", cloudPoster, kelTransport,
//                                                     {.LocalAPICertificatePEM = apiCert});
//   auto ws = remoteaccess::NewEdgeLinkWSMessageHandler("http://127.0.0.1:4144");
//   ...                                          // the exit step of the tracing:
//   (void)el.Shutdown(exitCtx);

#include <memory>
#include <optional>
#include <string>

#include "host/telemetry/telemetry.hpp"
#include "httpclient/http.hpp"
#include "remote/edgelink/handler.hpp"
#include "remote/edgelinkws/handler.hpp"
#include "tracing/http_poster.hpp"
#include "tracing/provider.hpp"

namespace nw::remoteaccess {

inline constexpr std::string_view kEdgeLinkServiceName = "edgelink_quaybox";

struct EdgeLinkOptions {
  // The certificate the local API serves (PEM): the local API client
  // trusts exactly that one. Empty: no check at all.
  std::string LocalAPICertificatePEM;
  telemetry::TelemetryOptions Telemetry;
};

struct EdgeLink {
  std::shared_ptr<edgelink::MessageHandler> Handler;
  // Null when the tunnel runs untraced.
  std::shared_ptr<tracing::TracerProvider> Provider;
  // Flushes and stops the export, within `ctx` (nothing when untraced).
  Result<void> Shutdown(const Context& ctx) const;
};

// The edge-link tracer provider: the service's resource ("team" "dvk",
// "owner" "quendo", "service.name", "service.version"), a batching OTLP
// JSON export to the collector (gzip, through `exportClient`) and the
// deployment annotator.
Result<std::shared_ptr<tracing::TracerProvider>> GetTracerProvider(const std::string& serviceName,
                                                                   std::shared_ptr<tracing::HTTPPoster> exportClient,
                                                                   telemetry::TelemetryOptions options = {});

// The tunnel with traced clients (local API, the device-access proxy's
// transport `deviceTransport`, the video server with the default checks),
// each with the overall time-out of 88 s; without a tracer provider the
// library's own clients, untraced.
EdgeLink NewEdgeLinkMessageHandler(const Context& ctx, std::string localAPIAddr, std::optional<std::string> kelAddr,
                                   std::shared_ptr<edgelink::SchedulesUpdater> mes, const std::string& serviceName,
                                   std::shared_ptr<tracing::HTTPPoster> exportClient,
                                   std::shared_ptr<httpclient::RoundTripper> deviceTransport, EdgeLinkOptions o = {});

// The websocket tunnel, whose device connections go only to the
// device-access address `kelAddr` ("http://127.0.0.1:4144").
std::shared_ptr<edgelinkws::MessageHandler> NewEdgeLinkWSMessageHandler(const std::string& kelAddr);

// The request context with the trace context that the process-wide
// propagator finds in the tunnelled request's fields.
edgelink::RequestContext WithTraceParent(edgelink::RequestContext rc, const edgelink::HeaderList& headers);

}  // namespace nw::remoteaccess

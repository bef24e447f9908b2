#pragma once
// Server-side tracing of HTTP handlers.
//
//   auto h = telemetry::InstrumentHandler(handler, "requestHandler", provider);
//
// Every request gets a server span named after the operation, a child of the
// caller's trace when the request carries the process-wide propagator's
// fields ("traceparent", "tracestate", "baggage"). The span starts with
// "http.method", "http.target", "http.scheme", "http.flavor",
// "net.host.name" and, when given, "http.user_agent" (so that samplers can
// decide on them), and ends when the handler returns, with
// "http.status_code" and an error status for answers of 500 and above.
// While the handler runs, the request's trace context (current span
// included) is its value http::kTraceContextValue, which the reverse proxy
// hands on to its transport; CurrentSpan finds it on either side.

#include <memory>
#include <string>

#include "http/handler.hpp"
#include "httpclient/http.hpp"
#include "tracing/provider.hpp"

namespace nw::telemetry {

// `provider` null: the handler as it is (no spans).
http::Handler InstrumentHandler(http::Handler h, std::string operation,
                                std::shared_ptr<tracing::TracerProvider> provider);

// The request's trace context, or an empty one.
tracing::TraceContext RequestTraceContext(const http::Request& r);
tracing::TraceContext RequestTraceContext(const httpclient::Request& r);
// The current span of the request's trace context; null when there is none.
std::shared_ptr<tracing::Span> CurrentSpan(const httpclient::Request& r);
// Whether that span exists and records.
bool SpanRecords(const httpclient::Request& r);

}  // namespace nw::telemetry

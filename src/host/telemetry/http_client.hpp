#pragma once
// Client-side tracing of outgoing HTTP requests.
//
//   auto rt = telemetry::InstrumentTransport(transport, provider, "keyFetching");
//
// Every request through the returned round tripper gets a client span of
// that name, a child of the request's own trace context (its Trace value)
// when it has one, with "http.method", "http.url" (without user
// information, query or fragment) and, once answered, "http.status_code";
// a transport failure marks it as an error. The span becomes the request's
// current span for the layers below, and the process-wide propagator's
// fields ("traceparent", ...) are written into the request.

#include <memory>
#include <string>

#include "httpclient/http.hpp"
#include "tracing/provider.hpp"

namespace nw::telemetry {

// `provider` null: the transport as it is.
std::shared_ptr<httpclient::RoundTripper> InstrumentTransport(std::shared_ptr<httpclient::RoundTripper> rt,
                                                              std::shared_ptr<tracing::TracerProvider> provider,
                                                              std::string spanName);

// Writes the request's trace context into its fields with the process-wide
// propagator (nothing when it has none).
void InjectTraceContext(httpclient::Request& req);

}  // namespace nw::telemetry

#pragma once
// The span exporter that writes finished spans as OTLP JSON and hands them
// to an upload client.

#include <memory>
#include <mutex>

#include "tracing/otlp_client.hpp"
#include "tracing/processor.hpp"

namespace nw::tracing {

class TraceExporterJSON : public SpanExporter {
 public:
  explicit TraceExporterJSON(std::shared_ptr<tracing::Client> client) : client_(std::move(client)) {}

  // Nothing is sent for an empty batch. All spans go under the first span's
  // resource (a span with another resource is reported to the tracing error
  // handler and sent all the same), grouped by instrumentation scope in the
  // order the scopes first appear.
  Result<void> ExportSpans(const Context& ctx, const SpanBatch& spans) override;
  // The first call shuts the client down and returns its result; later
  // calls return nothing.
  Result<void> Shutdown(const Context& ctx) override;

 private:
  std::once_flag shutdownOnce_;
  std::shared_ptr<tracing::Client> client_;
};

std::shared_ptr<TraceExporterJSON> NewTraceExporter(std::shared_ptr<Client> client);

// The payload ExportSpans uploads.
otlp::tracesData BuildTracesData(const SpanBatch& spans);

}  // namespace nw::tracing

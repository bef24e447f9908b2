/*
 * Turns a batch of ended spans into one OTLP resource entry with its spans grouped by scope, and
 * uploads it through the client. BuildTracesData does the grouping and ExportSpans sends its
 * result.
 */
#include "tracing/trace_exporter.hpp"

#include "tracing/global.hpp"

namespace nw::tracing {

std::shared_ptr<TraceExporterJSON> NewTraceExporter(std::shared_ptr<Client> client) {
  return std::make_shared<TraceExporterJSON>(std::move(client));
}

otlp::tracesData BuildTracesData(const SpanBatch& spans) {
  otlp::tracesData td;
  if (spans.empty()) return td;
  // Stands in for a null Resource, so spans without one compare as equivalent to each other.
  static const Resource kEmpty;
  const Resource& first = spans.front()->Resource ? *spans.front()->Resource : kEmpty;
  otlp::resourceSpan rs;
  rs.Resource.Attributes = otlp::FromAttributes(first.Attributes());
  rs.SchemaURL = first.SchemaURL();
  for (auto& s : spans) {
    const Resource& res = s->Resource ? *s->Resource : kEmpty;
    if (!res.Equivalent(first)) Handle(Error("multiple resources are not supported yet"));
    // Looked up afresh for each span, because a push_back to ScopeSpans may move the elements and
    // leave an older pointer dangling.
    otlp::scopeSpan* target = nullptr;
    for (auto& ss : rs.ScopeSpans) {
      if (ss.Scope.Name == s->Scope.Name && ss.Scope.Version == s->Scope.Version && ss.SchemaURL == s->Scope.SchemaURL) {
        target = &ss;
        break;
      }
    }
    if (!target) {
      rs.ScopeSpans.push_back({{s->Scope.Name, s->Scope.Version}, {}, s->Scope.SchemaURL});
      target = &rs.ScopeSpans.back();
    }
    target->Spans.push_back(otlp::FromSpanData(*s));
  }
  td.ResourceSpans.push_back(std::move(rs));
  return td;
}

Result<void> TraceExporterJSON::ExportSpans(const Context& ctx, const SpanBatch& spans) {
  if (spans.empty()) return {};
  return client_->Upload(ctx, BuildTracesData(spans));
}

Result<void> TraceExporterJSON::Shutdown(const Context& ctx) {
  Result<void> r;
  // Concurrent callers wait here until the first shutdown finishes, then return the default,
  // successful result even if that shutdown failed.
  std::call_once(shutdownOnce_, [&] { r = client_->Shutdown(ctx); });
  return r;
}

}  // namespace nw::tracing

/*
 * Runs a handler inside a server span and looks up the trace context of incoming and outgoing
 * requests. The wrapper extracts the caller's context from the header, starts the span, stores the
 * new context as a value of the request and calls the handler. The lookups read that value, or the
 * Trace member of an outgoing request, which is how the client-side wrapper finds its parent.
 */
#include "host/telemetry/http_server.hpp"

#include "http/reverse_proxy.hpp"
#include "tracing/global.hpp"
#include "tracing/propagation.hpp"

namespace nw::telemetry {
namespace {

// The propagator's view of the request's fields.
class RequestCarrier : public tracing::TextMapCarrier {
 public:
  explicit RequestCarrier(const http::Header& h) : h_(h) {}
  std::string Get(std::string_view key) const override { return std::string(h_.Get(key)); }
  // Extraction only reads, and the header is held const, so a write is dropped.
  void Set(std::string_view, std::string_view) override {}
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& f : h_) keys.push_back(f.Name);
    return keys;
  }

 private:
  const http::Header& h_;
};

}  // namespace

http::Handler InstrumentHandler(http::Handler h, std::string operation,
                                std::shared_ptr<tracing::TracerProvider> provider) {
  if (!provider) return h;
  tracing::Tracer tracer = provider->Tracer("nodeward/http/server");
  return [h = std::move(h), operation = std::move(operation), tracer](http::ResponseWriter& w, http::Request& r) {
    tracing::TraceContext parent;
    // The propagator is fetched for each request, so one installed after the handler was wrapped
    // still takes effect. Without one, parent stays empty.
    if (auto p = tracing::GetTextMapPropagator()) parent = p->Extract({}, RequestCarrier(r.Header));
    tracing::SpanStartOptions o;
    o.Kind = tracing::SpanKind::Server;
    o.Attributes = {
        tracing::String("http.method", r.Method),
        tracing::String("http.target", r.URL.Path),
        tracing::String("http.scheme", r.TLS ? "https" : "http"),
        tracing::String("http.flavor", std::to_string(r.ProtoMajor) + "." + std::to_string(r.ProtoMinor)),
        tracing::String("net.host.name", r.Host),
    };
    if (auto ua = r.Header.Get("User-Agent"); !ua.empty()) o.Attributes.push_back(tracing::String("http.user_agent", std::string(ua)));
    auto span = tracer.Start(parent, operation, std::move(o));
    r.SetValue(std::string(http::kTraceContextValue), parent.WithSpan(span));
    // Ending the span in a destructor covers a handler that throws as well as one that returns.
    // The struct holds references, so span has to be declared before it.
    struct End {
      std::shared_ptr<tracing::Span>& span;
      http::ResponseWriter& w;
      ~End() {
        int status = w.StatusCode();
        // A status of 0 is not recorded, so the span then carries no "http.status_code".
        if (status != 0) {
          span->SetAttribute(tracing::Int("http.status_code", status));
          if (status >= 500) span->SetStatus(tracing::StatusCode::Error);
        }
        span->End();
      }
    } end{span, w};
    h(w, r);
  };
}

tracing::TraceContext RequestTraceContext(const http::Request& r) {
  if (auto* t = r.ValueAs<tracing::TraceContext>(http::kTraceContextValue)) return *t;
  return {};
}

tracing::TraceContext RequestTraceContext(const httpclient::Request& r) {
  // The pointer form of any_cast yields null, and does not throw, when Trace is empty or holds
  // another type.
  if (auto* t = std::any_cast<tracing::TraceContext>(&r.Trace)) return *t;
  return {};
}

std::shared_ptr<tracing::Span> CurrentSpan(const httpclient::Request& r) {
  if (auto* t = std::any_cast<tracing::TraceContext>(&r.Trace)) return t->Span();
  return nullptr;
}

bool SpanRecords(const httpclient::Request& r) {
  auto s = CurrentSpan(r);
  return s && s->IsRecording();
}

}  // namespace nw::telemetry

/*
 * Wraps an HTTP transport so that a round trip runs inside a client span. The wrapper takes the
 * parent context from the request's Trace value, starts the span, puts the new context into Trace,
 * writes the propagation fields from that same value and only then calls the inner transport.
 * Afterwards the caller's Trace value is put back, while the fields written into the header stay.
 */
#include "host/telemetry/http_client.hpp"

#include "host/telemetry/http_server.hpp"
#include "tracing/global.hpp"
#include "tracing/propagation.hpp"

namespace nw::telemetry {
namespace {

class HeaderCarrier : public tracing::TextMapCarrier {
 public:
  explicit HeaderCarrier(httpclient::Header& h) : h_(h) {}
  std::string Get(std::string_view key) const override { return std::string(h_.Get(key)); }
  void Set(std::string_view key, std::string_view value) override { h_.Set(key, value); }
  std::vector<std::string> Keys() const override {
    std::vector<std::string> keys;
    for (const auto& f : h_) keys.push_back(f.Name);
    return keys;
  }

 private:
  httpclient::Header& h_;
};

// Scheme, host and path only: no user information, query or fragment.
std::string SpanURL(std::string_view url) {
  // With neither sign in the URL, cut is npos and substr takes the whole string.
  size_t cut = url.find_first_of("?#");
  std::string out(url.substr(0, cut));
  if (size_t scheme = out.find("://"); scheme != std::string::npos) {
    size_t start = scheme + 3;
    size_t end = out.find('/', start);
    size_t at = out.rfind('@', end == std::string::npos ? out.size() : end);
    if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
  }
  return out;
}

class Instrumented : public httpclient::RoundTripper {
 public:
  Instrumented(std::shared_ptr<httpclient::RoundTripper> rt, tracing::Tracer tracer, std::string name)
      : rt_(std::move(rt)), tracer_(std::move(tracer)), name_(std::move(name)) {}

  Result<httpclient::Response> RoundTrip(httpclient::Request& req) override {
    auto parent = RequestTraceContext(req);
    tracing::SpanStartOptions o;
    o.Kind = tracing::SpanKind::Client;
    o.Attributes = {tracing::String("http.method", req.Method), tracing::String("http.url", SpanURL(req.URL))};
    auto span = tracer_.Start(parent, name_, std::move(o));
    // Kept so that a caller that sends the same request again gets its own context as the parent,
    // not this finished span.
    std::any saved = req.Trace;
    req.Trace = parent.WithSpan(span);
    // Has to follow the assignment to req.Trace, which it reads; done earlier, it would send the
    // parent's identity instead of this span's.
    InjectTraceContext(req);
    auto resp = rt_->RoundTrip(req);
    req.Trace = std::move(saved);
    if (resp) {
      span->SetAttribute(tracing::Int("http.status_code", resp->StatusCode));
      // A client span counts 4xx as an error too, whereas InstrumentHandler starts at 500.
      if (resp->StatusCode >= 400) span->SetStatus(tracing::StatusCode::Error);
    } else {
      span->SetStatus(tracing::StatusCode::Error, "transport error");
    }
    span->End();
    return resp;
  }

 private:
  std::shared_ptr<httpclient::RoundTripper> rt_;
  tracing::Tracer tracer_;
  std::string name_;
};

}  // namespace

void InjectTraceContext(httpclient::Request& req) {
  auto p = tracing::GetTextMapPropagator();
  if (!p) return;
  HeaderCarrier carrier(req.Header);
  p->Inject(RequestTraceContext(req), carrier);
}

std::shared_ptr<httpclient::RoundTripper> InstrumentTransport(std::shared_ptr<httpclient::RoundTripper> rt,
                                                              std::shared_ptr<tracing::TracerProvider> provider,
                                                              std::string spanName) {
  if (!provider) return rt;
  return std::make_shared<Instrumented>(std::move(rt), provider->Tracer("nodeward/http/client"), std::move(spanName));
}

}  // namespace nw::telemetry

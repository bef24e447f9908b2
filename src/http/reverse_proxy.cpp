#include "http/reverse_proxy.hpp"

#include <thread>

#include "log/log.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::http {
namespace {

// The incoming body, read through by the transport.
class PassBody : public BodyReader {
 public:
  explicit PassBody(Request& r) : r_(r) {}
  Result<size_t> Read(char* buf, size_t n) override { return r_.Body().Read(buf, n); }
  void Close() override { r_.Body().Close(); }

 private:
  Request& r_;
};

// The "Upgrade" protocol a request or response asks for, when its
// "Connection" names upgrade.
std::string UpgradeType(const Header& h) {
  if (!h.HasToken("Connection", "upgrade")) return {};
  return std::string(h.Get("Upgrade"));
}

void CopyHeader(Header& dst, const Header& src) {
  for (const auto& f : src) dst.Add(f.Name, f.Value);
}

}  // namespace

Handler ReverseProxy::AsHandler(std::shared_ptr<const ReverseProxy> p) {
  return [p = std::move(p)](ResponseWriter& w, Request& r) { p->ServeHTTP(w, r); };
}

void ReverseProxy::Fail(ResponseWriter& w, Request& r, const Error& err) const {
  if (ErrorHandler) {
    ErrorHandler(w, r, err);
    return;
  }
  if (r.Ctx().Done()) return;  // the client has gone: nobody to answer
  nw::log::Errorf("http: proxy error: %v", err);
  w.WriteHeader(StatusBadGateway);
}

void ReverseProxy::ServeHTTP(ResponseWriter& w, Request& r) const {
  ClientRequest out;
  out.Method = r.Method;
  out.URL = r.URL;
  out.URL.Scheme.clear();
  out.URL.Host.clear();
  out.Header = r.Header;
  out.Host = r.Host;
  out.Ctx = r.Ctx();
  if (r.ContentLength != 0) {
    out.Body = std::make_shared<PassBody>(r);
    out.ContentLength = r.ContentLength;
  }
  if (Director) Director(out, r);

  std::string up = UpgradeType(r.Header);
  RemoveHopByHopHeaders(out.Header);
  out.Header.Del("Host");
  if (!up.empty()) {
    out.Header.Set("Connection", "Upgrade");
    out.Header.Set("Upgrade", up);
  }
  if (std::string ip = r.RemoteIP(); !ip.empty()) {
    auto prior = out.Header.Values("X-Forwarded-For");
    std::string xff;
    for (auto v : prior) {
      xff += v;
      xff += ", ";
    }
    out.Header.Set("X-Forwarded-For", xff + ip);
  }
  if (out.URL.Host.empty()) {
    Fail(w, r, Errorf("http: no Host in request URL"));
    return;
  }
  if (!Transport) {
    Fail(w, r, Errorf("http: reverse proxy without transport"));
    return;
  }

  auto resp = Transport->RoundTrip(out);
  if (!resp) {
    Fail(w, r, resp.error());
    return;
  }
  if (!resp->Body) resp->Body = std::make_shared<StringBodyReader>(std::string());
  if (resp->StatusCode == StatusSwitchingProtocols) {
    Upgrade(w, r, *resp, up);
    return;
  }
  RemoveHopByHopHeaders(resp->Header);
  if (ModifyResponse) {
    if (auto m = ModifyResponse(*resp, r); !m) {
      if (resp->Body) resp->Body->Close();
      Fail(w, r, m.error());
      return;
    }
  }
  CopyHeader(w.Header(), resp->Header);
  if (resp->ContentLength >= 0 && !w.Header().Has("Content-Length"))
    w.Header().Set("Content-Length", std::to_string(resp->ContentLength));
  w.WriteHeader(resp->StatusCode);

  bool stream_each = FlushInterval.count() < 0 || resp->ContentLength < 0 ||
                     EqualFold(TrimSpace(Split(resp->Header.Get("Content-Type"), ";")[0]), "text/event-stream");
  auto last_flush = std::chrono::steady_clock::now();
  std::string buf(32 * 1024, '\0');
  auto& body = *resp->Body;
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      body.Close();
      if (!r.Ctx().Done()) nw::log::Errorf("http: proxy error: read response body of %s: %v", out.URL.String(), n.error());
      throw AbortHandler{};
    }
    if (*n == 0) break;
    if (auto wr = w.Write(std::string_view(buf.data(), *n)); !wr) {
      body.Close();  // the client has gone
      return;
    }
    auto now = std::chrono::steady_clock::now();
    if (stream_each || (FlushInterval.count() > 0 && now - last_flush >= FlushInterval)) {
      if (!w.Flush()) {
        body.Close();
        return;
      }
      last_flush = now;
    }
  }
  body.Close();
}

void ReverseProxy::Upgrade(ResponseWriter& w, Request& r, ClientResponse& resp, const std::string& proto) const {
  std::string got = UpgradeType(resp.Header);
  if (proto.empty() || !EqualFold(got, proto)) {
    if (resp.Upgraded) resp.Upgraded->Close();
    Fail(w, r, Errorf("http: backend tried to switch protocol %q when %q was requested", got, proto));
    return;
  }
  if (!resp.Upgraded) {
    Fail(w, r, Errorf("http: backend switched protocols without handing over the connection"));
    return;
  }
  RemoveHopByHopHeaders(resp.Header);
  resp.Header.Set("Connection", "Upgrade");
  resp.Header.Set("Upgrade", got);
  auto hj = w.Hijack();
  if (!hj) {
    resp.Upgraded->Close();
    Fail(w, r, Errorf("http: proxy upgrade: %w", hj.error()));
    return;
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& f : resp.Header) {
    if (!IsToken(f.Name) || !IsValidFieldValue(f.Value)) continue;
    head += f.Name + ": " + f.Value + "\r\n";
  }
  head += "\r\n";
  auto& client = **hj;
  if (!client.Write(head)) {
    client.Close();
    resp.Upgraded->Close();
    return;
  }
  (void)Relay(client, *resp.Upgraded);
}

Result<void> Relay(DuplexStream& a, DuplexStream& b) {
  auto pump = [](DuplexStream& from, DuplexStream& to) -> Result<void> {
    std::string buf(32 * 1024, '\0');
    for (;;) {
      auto n = from.Read(buf.data(), buf.size());
      if (!n) return Unexpected(n.error());
      if (*n == 0) return {};
      if (auto w = to.Write(std::string_view(buf.data(), *n)); !w) return w;
    }
  };
  Result<void> other;
  std::thread t([&] {
    other = pump(b, a);
    a.Close();
    b.Close();
  });
  auto first = pump(a, b);
  a.Close();
  b.Close();
  t.join();
  if (!first) return first;
  return other;
}

}  // namespace nw::http

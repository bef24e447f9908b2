/*
 * Forwards a request to a backend and copies the answer back. ServeHTTP builds an outgoing
 * request, lets Director choose the target, cleans the connection-level fields and then takes one
 * of two ways: a normal round trip through Transport, with the body streamed to the client, or
 * Upgrade, which joins the two connections through Relay. Failures before an answer has begun go
 * to Fail; a backend body that breaks off later ends in AbortHandler, because the status has
 * already been chosen.
 */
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
  // Body() is looked up at each read, so a body replaced in the meantime is the one used. The
  // object holds only a reference and must not be read after the request is gone.
  Result<size_t> Read(char* buf, size_t n) override { return r_.Body().Read(buf, n); }

 private:
  Request& r_;
};

// The "Upgrade" protocol a request or response asks for, when its
// "Connection" names upgrade.
std::string UpgradeType(const Header& h) {
  if (!HasToken(h, "Connection", "upgrade")) return {};
  return std::string(h.Get("Upgrade"));
}

void CopyHeader(Header& dst, const Header& src) {
  for (const auto& f : src) dst.Add(f.Name, f.Value);
}

bool IsEventStream(const Header& h) {
  std::string_view ct = h.Get("Content-Type");
  return EqualFold(TrimSpace(ct.substr(0, ct.find(';'))), "text/event-stream");
}

}  // namespace

Handler ReverseProxy::AsHandler(std::shared_ptr<const ReverseProxy> p) {
  // The captured pointer keeps the proxy alive as long as a copy of the handler exists.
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
  ProxyRequest out;
  out.Method = r.Method;
  out.URL = r.URL;
  // Scheme and host are emptied so that the target has to come from Director; a host still empty
  // after it has run is reported as an error below.
  out.URL.Scheme.clear();
  out.URL.Host.clear();
  out.Header = r.Header;
  out.Header.Del("Host");
  out.Host = r.Host;
  out.Ctx = r.Ctx();
  if (const std::any* t = r.Value(kTraceContextValue)) out.Trace = *t;
  // An unknown length is -1 and so counts as having a body; only a definite 0 sends none.
  if (r.ContentLength != 0) {
    out.Body = std::make_shared<PassBody>(r);
    out.ContentLength = r.ContentLength;
  }
  if (Director) Director(out, r);

  // The protocol is read from the incoming request, since the next step strips "Upgrade" and
  // "Connection" from the outgoing one. Stripping after Director also removes connection-level
  // fields that it added or copied.
  std::string up = UpgradeType(r.Header);
  RemoveHopByHopHeaders(out.Header);
  if (!up.empty()) {
    out.Header.Set("Connection", "Upgrade");
    out.Header.Set("Upgrade", up);
  }
  if (std::string ip = r.RemoteIP(); !ip.empty()) {
    // Earlier values are folded into one field with the client's address last: "a" and "b" already
    // present and a client "c" give "a, b, c".
    std::string xff;
    for (auto v : out.Header.Values("X-Forwarded-For")) {
      xff += v;
      xff += ", ";
    }
    out.Header.Set("X-Forwarded-For", xff + ip);
  }
  if (out.URL.Host.empty()) {
    Fail(w, r, Errorf("http: no Host in request URL"));
    return;
  }

  httpclient::Request hr;
  hr.Method = out.Method;
  hr.URL = out.URLText();
  hr.Header = std::move(out.Header);
  if (!out.Host.empty() && !EqualFold(out.Host, out.URL.Host)) hr.Header.Set("Host", out.Host);
  hr.Body = out.Body;
  hr.ContentLength = out.Body ? out.ContentLength : -1;
  hr.Ctx = out.Ctx;
  hr.Trace = std::move(out.Trace);
  hr.Credentials = std::move(out.Credentials);

  if (!up.empty()) {
    Upgrade(w, r, hr, up);
    return;
  }
  if (!Transport) {
    Fail(w, r, Errorf("http: reverse proxy without transport"));
    return;
  }
  auto resp = Transport->RoundTrip(hr);
  if (!resp) {
    Fail(w, r, resp.error());
    return;
  }
  RemoveHopByHopHeaders(resp->Header);
  if (ModifyResponse) {
    if (auto m = ModifyResponse(*resp, r); !m) {
      // A refused response is dropped here, so its body has to be closed before the error is
      // answered.
      if (resp->Body) resp->Body->Close();
      Fail(w, r, m.error());
      return;
    }
  }
  CopyHeader(w.Header(), resp->Header);
  if (resp->ContentLength >= 0 && !w.Header().Has("Content-Length"))
    w.Header().Set("Content-Length", std::to_string(resp->ContentLength));
  w.WriteHeader(resp->StatusCode);
  if (!resp->Body) return;

  // A negative interval, an unknown length or an event stream makes every chunk go out at once, as
  // the client may be waiting for partial data.
  bool stream_each = FlushInterval.count() < 0 || resp->ContentLength < 0 || IsEventStream(resp->Header);
  auto last_flush = std::chrono::steady_clock::now();
  std::string buf(32 * 1024, '\0');
  auto& body = *resp->Body;
  for (;;) {
    auto n = body.Read(buf.data(), buf.size());
    if (!n) {
      body.Close();
      if (!r.Ctx().Done())
        nw::log::Errorf("http: proxy error: read response body of %s: %v", RedactURL(hr.URL), n.error());
      // The status and perhaps part of the body are already with the writer, so no error answer
      // can follow. Returning normally would make the cut-off body look complete.
      throw AbortHandler{};
    }
    if (*n == 0) break;
    if (auto wr = w.Write(std::string_view(buf.data(), *n)); !wr) {
      body.Close();  // the client has gone
      return;
    }
    auto now = std::chrono::steady_clock::now();
    // There is no timer: the interval is checked only after a chunk was written. With 100 ms, a
    // chunk at 40 ms is held and one at 120 ms flushes both. An interval of 0 leaves flushing to
    // the server unless stream_each is set.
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

void ReverseProxy::Upgrade(ResponseWriter& w, Request& r, httpclient::Request& out, const std::string& proto) const {
  if (!Upgrader) {
    Fail(w, r, Errorf("http: %q upgrade requested but the proxy has no upgrade transport", proto));
    return;
  }
  auto resp = Upgrader->Upgrade(out);
  if (!resp) {
    Fail(w, r, resp.error());
    return;
  }
  if (resp->StatusCode != StatusSwitchingProtocols) {
    // The backend refused the switch: its answer goes back as it is.
    RemoveHopByHopHeaders(resp->Header);
    CopyHeader(w.Header(), resp->Header);
    w.Header().Set("Content-Length", std::to_string(resp->Body.size()));
    w.WriteHeader(resp->StatusCode);
    (void)w.Write(resp->Body);
    return;
  }
  std::string got = UpgradeType(resp->Header);
  // The switch counts only if the backend names the protocol that the client asked for, compared
  // without case, and hands over a connection.
  if (!resp->Conn || !EqualFold(got, proto)) {
    if (resp->Conn) resp->Conn->Close();
    Fail(w, r, Errorf("http: backend tried to switch protocol %q when %q was requested", got, proto));
    return;
  }
  RemoveHopByHopHeaders(resp->Header);
  resp->Header.Set("Connection", "Upgrade");
  resp->Header.Set("Upgrade", got);
  // The client's connection is taken over only once the backend has agreed, so that every earlier
  // failure can still be answered as ordinary HTTP.
  auto hj = w.Hijack();
  if (!hj) {
    resp->Conn->Close();
    Fail(w, r, Errorf("http: proxy upgrade: %w", hj.error()));
    return;
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& f : resp->Header) {
    // The head is written by hand, past the server's own writer, so a field whose name or value
    // could break its line structure is left out.
    if (!IsToken(f.Name) || !IsValidFieldValue(f.Value)) continue;
    head += f.Name + ": " + f.Value + "\r\n";
  }
  head += "\r\n";
  auto& client = **hj;
  if (!client.Write(head)) {
    client.Close();
    resp->Conn->Close();
    return;
  }
  (void)Relay(client, *resp->Conn);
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
  // One direction runs on a new thread and the other on the caller's. Whichever ends first, by end
  // of stream or by error, closes both streams; this relies on Close making the other side's
  // pending Read return, or join would wait on.
  std::thread t([&] {
    other = pump(b, a);
    a.Close();
    b.Close();
  });
  auto first = pump(a, b);
  a.Close();
  b.Close();
  // The thread writes to `other` and uses both streams by reference, so it must have ended before
  // the result is read or this function returns.
  t.join();
  // An error from the a-to-b direction takes precedence; otherwise the result of b to a is
  // returned.
  if (!first) return first;
  return other;
}

}  // namespace nw::http

#include "remote/signaling/connection.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>

#include "host/httpproxy/envproxy.hpp"
#include "http/url.hpp"
#include "remote/signaling/log.hpp"
#include "remote/signaling/roots.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::signaling {

namespace {

// One dial at a time in the process.
Mutex& DialLock() {
  static Mutex mu;
  return mu;
}

std::string ASN1Text(const ASN1_STRING* s) {
  unsigned char* utf8 = nullptr;
  int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace

Result<void> CheckLeafHost(const std::string& host, const std::vector<std::string>& chainDER) {
  if (chainDER.empty() || chainDER.front().empty()) return Err("no verified chains");
  const auto* p = reinterpret_cast<const unsigned char*>(chainDER.front().data());
  std::unique_ptr<X509, decltype(&X509_free)> leaf(d2i_X509(nullptr, &p, static_cast<long>(chainDER.front().size())),
                                                   X509_free);
  if (!leaf) return Err("no verified chains");
  std::string cn;
  X509_NAME* subject = X509_get_subject_name(leaf.get());
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i))
    cn = ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw bytes
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) dns.push_back(ASN1Text(g->d.dNSName));
      if (g->type == GEN_IPADD)
        ips.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.iPAddress)),
                         static_cast<size_t>(ASN1_STRING_length(g->d.iPAddress)));
    }
    GENERAL_NAMES_free(names);
  }
  if (host == cn || HasString(dns, host)) return {};
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    std::string raw;
    if (addr.is_v4()) {
      auto b = addr.to_v4().to_bytes();
      raw.assign(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = addr.to_v6().to_bytes();
      raw.assign(reinterpret_cast<const char*>(b.data()), b.size());
    }
    for (const auto& ip : ips)
      if (ip == raw) return {};
  }
  return Err("wrong host in leaf certificate: %s, %v", cn, dns);
}

Result<std::shared_ptr<http::WebSocket>> Dial(const Context& ctx, const std::string& networkProxy,
                                              const std::string& url, const http::Header& header,
                                              const DialSettings& s) {
  auto u = http::ParseURL(url);
  if (!u) return Err("failed to parse signaling URL %s", RedactURL(url));
  MutexLock dial(DialLock());
  std::string host = u->Hostname();

  http::DialOptions d;
  d.Pool = s.Pool;
  d.CAPEM = TrustPoolPEM(s.ExtraRootsPEM);
  d.VerifyPeer = [host](const std::vector<std::string>& chain) { return CheckLeafHost(host, chain); };
  d.ConnectTimeout = std::chrono::milliseconds(0);  // the dial's one bound below holds
  if (!networkProxy.empty()) {
    std::string p = networkProxy.starts_with("//") ? "http:" + networkProxy : networkProxy;
    auto pu = http::ParseURL(p);
    if (pu) {
      if (pu->Scheme != "http" && pu->Scheme != "socks5") return Err("proxy: unknown scheme: %s", pu->Scheme);
      d.Proxy = p;
    } else {
      log::Warnf("Failed to parse proxy url: %s, err: %s, using no proxy", RedactURL(networkProxy),
                 "not an absolute URL");
    }
  }
  if (d.Proxy.empty()) {
    // The environment's proxy, as for any HTTPS request to that host.
    std::string asHTTPS = u->Scheme == "wss" ? "https" + url.substr(3) : u->Scheme == "ws" ? "http" + url.substr(2) : url;
    auto envp = httpproxy::EnvProxyConfig::FromEnvironment().ProxyFor(asHTTPS);
    if (envp && *envp) d.Proxy = **envp;
  }

  http::WebSocketOptions o;
  o.ExtraHeader = header;
  o.MaxMessageBytes = kMaxMessageBytes;
  // Bounds the closing handshake; the opening one is bounded with the whole
  // dial below.
  o.HandshakeTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.Timeout);
  o.IdleTimeout = std::chrono::milliseconds(0);  // the link pings itself
  o.Clock = s.Clock ? s.Clock : SystemTime();
  auto [dctx, cancel] = WithTimeoutOn(ctx, s.Timeout, *o.Clock);
  auto ws = http::WebSocket::Dial(dctx, url, o, d);
  bool timedOut = !ws && dctx.Done() && !ctx.Done();
  cancel();
  if (timedOut) return Err("websocket: dial %s: i/o timeout after %v", RedactURL(url), s.Timeout);
  return ws;
}

Connection::Connection(std::shared_ptr<http::WebSocket> ws, TimeSourcePtr clock)
    : ws_(std::move(ws)), clock_(clock ? std::move(clock) : SystemTime()) {
  std::weak_ptr<http::WebSocket> weak = ws_;
  ws_->SetPongHandler([weak, clock = clock_](std::string_view) {
    auto ws = weak.lock();
    if (!ws) return;
    if (ws->Ctx().Done()) {
      log::Infof("Failed to set read deadline: %s", http::ErrWebSocketClosed);
      return;
    }
    ws->SetReadDeadline(clock->Steady() + kReadTimeout);
  });
}

Connection::~Connection() {
  ws_->SetPongHandler(nullptr);
  Close();
}

Result<void> SignalingServiceWriter::WriteJSONText(std::string text) {
  auto j = nlohmann::ordered_json::parse(text, nullptr, false);
  if (j.is_discarded()) return Err("the message to write is not JSON");
  return WriteJSON(j);
}

Result<void> Connection::WriteJSON(const nlohmann::ordered_json& value) { return WriteJSONText(JSONText(value)); }

Result<void> Connection::WriteJSONText(std::string text) {
  text += '\n';
  MutexLock l(lock_);
  return ws_->WriteText(text);
}

Result<http::Message> Connection::ReadMessage(const Context& ctx) { return ws_->Read(ctx); }

Result<nlohmann::json> Connection::ReadJSON(const Context& ctx) {
  auto m = ReadMessage(ctx);
  if (!m) return Unexpected(m.error());
  auto j = nlohmann::json::parse(m->Data, nullptr, false);
  if (j.is_discarded()) return Err("the message is not JSON");
  return j;
}

Result<void> Connection::WritePing() {
  return ws_->Ping("ping", std::chrono::duration_cast<std::chrono::milliseconds>(kPingWriteTimeout));
}

Result<void> Connection::SetReadDeadline(SteadyTime t) {
  if (ws_->Ctx().Done()) return Unexpected(http::ErrWebSocketClosed);
  ws_->SetReadDeadline(t);
  return {};
}

void Connection::Close() {
  // Without waiting for the peer's answer: the connection ends when it
  // comes, or at the handshake bound, or when the last holder lets go.
  if (!ws_->Ctx().Done()) ws_->CloseAsync(http::CloseNormal);
}

}  // namespace nw::signaling

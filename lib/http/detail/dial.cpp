/*
 * Opens outbound streams and lets ordinary threads block on work that runs on a strand. A dial
 * resolves and connects, to the proxy if there is one, then tunnels through it, then does the TLS
 * handshake and checks the peer. Blocking callers post their operation to the strand and sleep on
 * a shared Waiter until its completion handler fills it. The strand must therefore be able to run
 * while the caller sleeps.
 */
#include "http/detail/dial.hpp"

#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/write.hpp>

#include "http/detail/pools.hpp"
#include "http/detail/tls_context.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::http::detail {

// Error, count and flag change under one lock, so a waiter that sees done also sees the matching
// error and count.
void Waiter::Set(error_code e, size_t k) {
  MutexLock l(mu);
  done = true;
  ec = e;
  n = k;
  cv.NotifyAll();
}

bool Waiter::Wait(std::chrono::milliseconds timeout) {
  // On a loop thread this marks the wait as busy time, so the watchdog can add a thread to the
  // loop, which the awaited step may itself need in order to finish.
  BusyScope busy;
  MutexLock l(mu);
  if (timeout.count() <= 0) {
    cv.Wait(mu, [&]() NW_REQUIRES(mu) { return done; });
    return true;
  }
  return cv.WaitFor(mu, timeout, [&]() NW_REQUIRES(mu) { return done; });
}

error_code RunStep(const asio::any_io_executor& ex, NetStream& ns, std::chrono::milliseconds timeout,
                   std::function<void(std::function<void(error_code)>)> start) {
  // Shared with the completion handler, which may still call Set after a time-out has made this
  // function return.
  auto w = std::make_shared<Waiter>();
  asio::post(ex, [w, start = std::move(start)] { start([w](error_code ec) { w->Set(ec); }); });
  if (w->Wait(timeout)) return w->Code();
  // The step ends with the abort once its strand runs; the caller does not
  // wait for that.
  ns.Abort();
  return asio::error::timed_out;
}

Result<tcp::socket> ConnectTCP(const asio::any_io_executor& ex, const std::string& host, const std::string& port,
                               std::chrono::milliseconds timeout, const Context& ctx) {
  asio::io_context resolver_io;
  tcp::resolver res(resolver_io);
  error_code ec;
  auto eps = res.resolve(host, port, ec);
  if (ec) return Err("dial %s:%s: %s", host, port, ec.message());
  CancelFD wake(ctx);
  Error last = Errorf("dial %s:%s: no address", host, port);
  for (const auto& e : eps) {
    // Checked before each address, so a cancelled dial does not go on to the next one.
    if (ctx.Done()) return Unexpected(*ctx.Err());
    tcp::socket s(ex);
    s.open(e.endpoint().protocol(), ec);
    if (ec) continue;
    // With a non-blocking socket, connect returns at once with in_progress and the waiting happens
    // in poll, where the context's descriptor can end it too.
    s.non_blocking(true, ec);
    s.connect(e.endpoint(), ec);
    if (ec == asio::error::in_progress || ec == asio::error::would_block) {
      BusyScope busy;
      pollfd p[2] = {{s.native_handle(), POLLOUT, 0}, {wake.fd(), POLLIN, 0}};
      // Without a cancel descriptor (fd -1) just the socket is polled. A timeout of 0 becomes -1,
      // which makes poll wait without limit.
      int rc = ::poll(p, wake.fd() >= 0 ? 2 : 1, timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1);
      // Comes before the time-out check, so a context that has ended is reported as such and no
      // further address is tried.
      if (ctx.Done()) return Unexpected(*ctx.Err());
      if (rc == 0) {
        last = Errorf("dial %s:%s: i/o timeout", host, port);
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len);
      // A socket also turns writable when its connect fails, so SO_ERROR decides. A value of 0
      // clears the in_progress left in ec and lets the success path below run.
      ec = error_code(err, boost::system::system_category());
    }
    if (ec) {
      last = Errorf("dial %s:%s: %s", host, port, ec.message());
      continue;
    }
    s.set_option(tcp::no_delay(true), ec);
    return s;
  }
  return Unexpected(last);
}

namespace {

// The verified chain of a finished handshake, leaf first, as DER.
std::vector<std::string> VerifiedChain(SSL* ssl) {
  std::vector<std::string> out;
  // The chain still belongs to the SSL object, so it is not freed here. It is null when there is
  // no verified chain, and the result is then empty.
  STACK_OF(X509)* chain = SSL_get0_verified_chain(ssl);
  if (chain == nullptr) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    // Called with a null output, this just measures the encoding; zero or less means failure and
    // the certificate is left out.
    int n = i2d_X509(c, nullptr);
    if (n <= 0) continue;
    std::string der(static_cast<size_t>(n), '\0');
    // i2d_X509 moves the pointer it is given past the bytes written, so it gets this separate one.
    auto* p = reinterpret_cast<unsigned char*>(der.data());
    i2d_X509(c, &p);
    out.push_back(std::move(der));
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<NetStream>> DialStream(const asio::any_io_executor& ex, const Url& u, bool tls,
                                              const ClientTLS& t, std::chrono::milliseconds timeout,
                                              const Context& ctx, const std::string& proxy) {
  if (ctx.Done()) return Unexpected(*ctx.Err());
  std::string host = u.Hostname();
  std::string port = u.Port().empty() ? (tls ? "443" : "80") : u.Port();
  std::optional<Url> pu;
  if (!proxy.empty()) {
    auto p = ParseURL(proxy);
    if (!p) return Err("proxy: cannot parse %s", RedactURL(proxy));
    if (p->Scheme != "http" && p->Scheme != "socks5") return Err("proxy: unknown scheme: %s", p->Scheme);
    pu = std::move(*p);
  }
  // The proxy's port falls back by scheme: "http" without a port gives 80, "socks5" gives 1080.
  // The target's own host and port go to the proxy handshake instead.
  Result<tcp::socket> sock = pu ? ConnectTCP(ex, pu->Hostname(), pu->Port().empty() ? (pu->Scheme == "http" ? "80" : "1080") : pu->Port(),
                                             timeout, ctx)
                                : ConnectTCP(ex, host, port, timeout, ctx);
  if (!sock) return Unexpected(sock.error());
  if (pu) {
    if (auto r = ProxyHandshake(*sock, *pu, host, port, ctx); !r) return Unexpected(r.error());
  }
  if (!tls) return std::make_shared<NetStream>(std::move(*sock));
  auto cctx = MakeClientContext(t.Insecure, t.CAPEM);
  if (!cctx) return Unexpected(cctx.error());
  auto ns = std::make_shared<NetStream>(std::move(*sock), *cctx);
  // Must be set before the handshake, since the name travels in the client's first message.
  SSL_set_tlsext_host_name(ns->native_ssl(), host.c_str());
  if (!t.Insecure && !t.VerifyPeer) ns->tls().set_verify_callback(asio::ssl::host_name_verification(host));
  // The callback holds a raw pointer, while the local ns keeps the stream alive until the
  // registration is reset below.
  auto reg = ctx.OnDone([p = ns.get()] { p->Abort(); });
  // The handshake holds the stream: after a time-out it may still be
  // running on the strand when this returns.
  auto ec = RunStep(ex, *ns, timeout, [ns](auto done) {
    ns->tls().async_handshake(asio::ssl::stream_base::client, [ns, done](const error_code& e) { done(e); });
  });
  reg.Reset();
  if (ec) {
    // An abort by the context surfaces as a handshake error, so the context's own error takes
    // precedence.
    if (ctx.Done()) return Unexpected(*ctx.Err());
    return Err("TLS handshake with %s: %s", u.Host, ec.message());
  }
  if (!t.Insecure && t.VerifyPeer) {
    // The chain is only read on the strand, where the stream lives.
    auto chain = std::make_shared<std::vector<std::string>>();
    // With a timeout of 0 the step cannot time out, so the chain is complete when VerifyPeer reads
    // it.
    RunStep(ex, *ns, std::chrono::milliseconds(0), [ns, chain](auto done) {
      *chain = VerifiedChain(ns->native_ssl());
      done(error_code{});
    });
    if (auto r = t.VerifyPeer(*chain); !r) {
      asio::post(ex, [ns] { ns->Close(); });
      // The payload lets callers tell a refusal by the hook from other dial failures, and the
      // hook's error is kept as the cause.
      return Unexpected(Error::WithPayload(r.error().Message(), PeerRefused{}, {r.error()}));
    }
  }
  return ns;
}

Result<size_t> StrandIO::Read(char* buf, size_t n) {
  auto w = std::make_shared<Waiter>();
  asio::post(ex_, [this, w, buf, n] {
    s_.async_read_some(asio::buffer(buf, n), [w](const error_code& ec, size_t k) { w->Set(ec, k); });
  });
  // The unlimited wait keeps buf and this object valid for the operation, which holds bare
  // pointers to both.
  w->Wait(std::chrono::milliseconds(0));
  auto ec = w->Code();
  // A TLS peer that drops the connection without a closing alert gives stream_truncated, treated
  // here like a normal end.
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return 0;
  if (ec) return Err("read: %s", ec.message());
  return w->Count();
}

Result<void> StrandIO::Write(std::string_view data) {
  auto w = std::make_shared<Waiter>();
  asio::post(ex_, [this, w, data] {
    // Unlike the single read above, async_write repeats until the whole of data is sent or an
    // error occurs, so success needs no count.
    asio::async_write(s_, asio::buffer(data.data(), data.size()), [w](const error_code& ec, size_t k) { w->Set(ec, k); });
  });
  w->Wait(std::chrono::milliseconds(0));
  if (auto ec = w->Code()) return Err("write: %s", ec.message());
  return {};
}

void StrandIO::CloseWrite() {
  auto w = std::make_shared<Waiter>();
  asio::post(ex_, [this, w] {
    error_code ec;
    s_.socket().shutdown(tcp::socket::shutdown_send, ec);
    w->Set(ec);
  });
  w->Wait(std::chrono::milliseconds(0));
}

}  // namespace nw::http::detail

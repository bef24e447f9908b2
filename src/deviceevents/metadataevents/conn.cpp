#include "deviceevents/metadataevents/conn.hpp"

#include <sys/socket.h>

#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include "util/format.hpp"
#include "util/sync.hpp"

namespace nw::metadataevents {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

const Error ErrConnClosed = Error::Sentinel("use of closed network connection");

ssl::context& DeviceTLSContext() {
  static ssl::context* c = [] {
    auto* ctx = new ssl::context(ssl::context::tls_client);
    ctx->set_verify_mode(ssl::verify_none);
    return ctx;
  }();
  return *c;
}

namespace {

bool IsIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct Conn::Impl {
  asio::io_context ioc{1};
  tcp::socket sock{ioc};
  std::optional<ssl::stream<tcp::socket&>> tls;
  std::atomic<int> fd{-1};
};

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

Result<std::shared_ptr<Conn>> Conn::Dial(const Context& ctx, const std::string& host, const std::string& port,
                                         bool tls) {
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  tcp::resolver resolver(p->ioc);
  boost::system::error_code result = asio::error::would_block;
  // A context that ends stops the resolution or the connection attempt;
  // the stop runs on this thread, inside run().
  auto reg = ctx.OnDone([p, &resolver] {
    asio::post(p->ioc, [p, &resolver] {
      resolver.cancel();
      boost::system::error_code ec;
      p->sock.close(ec);
    });
  });
  resolver.async_resolve(host, port, [&](const boost::system::error_code& ec, tcp::resolver::results_type rs) {
    if (ec) {
      result = ec;
      return;
    }
    asio::async_connect(p->sock, rs, [&](const boost::system::error_code& ec2, const tcp::endpoint&) { result = ec2; });
  });
  p->ioc.run();
  p->ioc.restart();
  reg.Reset();
  if (auto e = ctx.Err()) return Unexpected(*e);
  if (result) return Err("dial tcp %s: %s", host + ":" + port, result.message());
  p->fd.store(p->sock.native_handle());
  auto conn = std::shared_ptr<Conn>(new Conn(std::move(impl)));
  if (tls) {
    p->tls.emplace(p->sock, DeviceTLSContext());
    if (!IsIPLiteral(host)) SSL_set_tlsext_host_name(p->tls->native_handle(), host.c_str());
    auto watch = ctx.OnDone([c = conn.get()] { c->Close(); });
    boost::system::error_code ec;
    p->tls->handshake(ssl::stream_base::client, ec);
    watch.Reset();
    if (auto e = ctx.Err()) return Unexpected(*e);
    if (ec) return Err("tls handshake with %s: %s", host + ":" + port, ec.message());
  }
  return conn;
}

Result<size_t> Conn::Read(char* buf, size_t n) {
  if (closed_.load()) return Unexpected(ErrConnClosed);
  boost::system::error_code ec;
  size_t got = impl_->tls ? impl_->tls->read_some(asio::buffer(buf, n), ec) : impl_->sock.read_some(asio::buffer(buf, n), ec);
  if (got > 0) return got;
  if (closed_.load()) return Unexpected(ErrConnClosed);
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return size_t{0};
  if (ec) return Err("read: %s", ec.message());
  return got;
}

Result<void> Conn::Write(std::string_view data) {
  if (closed_.load()) return Unexpected(ErrConnClosed);
  boost::system::error_code ec;
  if (impl_->tls)
    asio::write(*impl_->tls, asio::buffer(data.data(), data.size()), ec);
  else
    asio::write(impl_->sock, asio::buffer(data.data(), data.size()), ec);
  if (closed_.load()) return Unexpected(ErrConnClosed);
  if (ec) return Err("write: %s", ec.message());
  return {};
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  // The descriptor stays open until the destructor, so a read or write in
  // progress on another thread never meets a reused descriptor.
  int fd = impl_->fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace nw::metadataevents

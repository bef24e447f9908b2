// The reverse proxy's default UpgradeTransport: a raw connection per
// upgrade, the request head written by hand, the answer's head parsed by
// Beast, and after a 101 the connection handed over as a DuplexStream.

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/detail/dial.hpp"
#include "http/detail/pools.hpp"
#include "http/reverse_proxy.hpp"
#include "util/format.hpp"

namespace nw::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using detail::error_code;

// The connection after a 101. Read and Write go through io_ until Close sets closed_, and from
// then on they fail with ErrBodyClosed.
class DialedStream : public DuplexStream {
 public:
  DialedStream(std::shared_ptr<IoPool> pool, std::shared_ptr<detail::NetStream> ns, asio::any_io_executor ex)
      : pool_(std::move(pool)), ns_(std::move(ns)), io_(*ns_, std::move(ex)) {}
  ~DialedStream() override {
    Close();
    auto w = std::make_shared<detail::Waiter>();
    // The stream is closed on its own strand, behind whatever was posted there before. The lambda
    // uses this, so the destructor waits for it before the members go.
    asio::post(io_.Executor(), [this, w] {
      ns_->Close();
      w->Set({});
    });
    w->Wait(std::chrono::milliseconds(0));
  }
  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return Unexpected(ErrBodyClosed);
    return io_.Read(buf, n);
  }
  Result<void> Write(std::string_view data) override {
    if (closed_) return Unexpected(ErrBodyClosed);
    return io_.Write(data);
  }
  void CloseWrite() override { io_.CloseWrite(); }
  // May be called while another thread is inside Read or Write: closed_ is atomic, and the stream
  // is only aborted here. Its Close is left to the destructor.
  void Close() override {
    closed_ = true;
    ns_->Abort();
  }

 private:
  // Declared first and so destroyed last: ns_ and io_ run on loops of this pool.
  std::shared_ptr<IoPool> pool_;
  std::shared_ptr<detail::NetStream> ns_;
  detail::StrandIO io_;
  std::atomic<bool> closed_{false};
};

class UpgradeDialer : public UpgradeTransport {
 public:
  explicit UpgradeDialer(UpgradeDialerOptions o) : o_(std::move(o)) {
    pool_ = o_.Pool ? o_.Pool : IoPool::New(IoPoolOptions{1, 64});
  }

  // Dials, writes the request head and reads the answer's head, blocking the caller for the whole
  // exchange. On a 101 the result carries Conn; on another status it carries the body text and
  // Conn stays null. Failures on the way come back as errors that begin with "upgrade:".
  Result<UpgradeResponse> Upgrade(httpclient::Request& req) override {
    auto u = ParseURL(req.URL);
    if (!u) return Err("upgrade: %w", u.error());
    bool tls = u->Scheme == "https" || u->Scheme == "wss";
    if (!tls && u->Scheme != "http" && u->Scheme != "ws") return Err("upgrade: unsupported scheme %q", u->Scheme);
    if (req.Body) return Err("upgrade: a request with a body cannot switch protocols");
    asio::any_io_executor ex = asio::make_strand(detail::IoPoolAccess::Next(*pool_).io);
    auto ns = detail::DialStream(ex, *u, tls, detail::ClientTLS{o_.InsecureSkipVerify, o_.CAPEM, {}}, o_.Timeout, req.Ctx);
    if (!ns) return Err("upgrade: %w", ns.error());
    auto& s = **ns;
    // A cancelled request context aborts the dialed stream, which makes the write or read below
    // return. The registration holds a bare pointer; being declared after ns, it is dropped before
    // the stream on an early return.
    auto reg = req.Ctx.OnDone([p = ns->get()] { p->Abort(); });

    std::string head = req.Method + " " + u->RequestURI() + " HTTP/1.1\r\n";
    if (!req.Header.Has("Host")) head += "Host: " + u->Host + "\r\n";
    for (const auto& f : req.Header) {
      // Fields that are not well formed are left out: a line break inside a value would end the
      // field early and turn the rest into a field of its own.
      if (!IsToken(f.Name) || !IsValidFieldValue(f.Value)) continue;
      head += f.Name + ": " + f.Value + "\r\n";
    }
    head += "\r\n";
    error_code ec;
    s.SetTimeout(o_.Timeout);
    asio::write(s, asio::buffer(head), ec);
    if (ec) return Err("upgrade: write request to %s: %s", u->Host, ec.message());

    boost::beast::flat_buffer buf;
    // Only the head is read at first, because what follows it depends on the status.
    bhttp::response_parser<bhttp::empty_body> p;
    p.header_limit(64 * 1024);
    bhttp::read_header(s, buf, p, ec);
    if (ec) {
      // An abort by the context shows up as a plain socket error, so the context's own reason is
      // reported in its place.
      if (req.Ctx.Done()) return Unexpected(*req.Ctx.Err());
      return Err("upgrade: read answer from %s: %s", u->Host, ec.message());
    }
    UpgradeResponse out;
    out.StatusCode = static_cast<int>(p.get().result_int());
    for (const auto& f : p.get()) out.Header.Add(std::string(f.name_string()), std::string(f.value()));
    // From here on the request context no longer cuts the connection, which may outlive the
    // request after a 101.
    reg.Reset();
    if (out.StatusCode == 101) {
      // The read of the head may have taken in bytes behind it. After a 101 these are the first
      // bytes of the new protocol, so they are handed back to the stream to be read first.
      auto d = buf.data();
      s.SetPreread(std::string(static_cast<const char*>(d.data()), d.size()));
      s.SetTimeout(std::chrono::nanoseconds(0));
      out.Conn = std::make_shared<DialedStream>(pool_, std::move(*ns), ex);
      return out;
    }
    // The new parser takes over the head already parsed and goes on with the body, starting with
    // what is left in buf. A body above 64 KiB makes the read fail, and Upgrade then returns an
    // error rather than a cut text.
    bhttp::response_parser<bhttp::string_body> body(std::move(p));
    body.body_limit(64 * 1024);
    bhttp::read(s, buf, body, ec);
    if (ec) return Err("upgrade: read answer from %s: %s", u->Host, ec.message());
    out.Body = body.get().body();
    s.Close();
    return out;
  }

 private:
  UpgradeDialerOptions o_;
  std::shared_ptr<IoPool> pool_;
};

}  // namespace

std::shared_ptr<UpgradeTransport> NewUpgradeDialer(UpgradeDialerOptions o) {
  return std::make_shared<UpgradeDialer>(std::move(o));
}

}  // namespace nw::http

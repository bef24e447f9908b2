/*
 * Sends one HTTP/1.1 request over a new plain TCP connection and hands back the response with its
 * body still unread. RoundTrip writes the head and body itself and leaves the parsing of the
 * answer to Beast. The connection then passes to the returned body or, after a 101, to a two-way
 * stream, so it lives on after the call. When the request's context ends, the socket is shut down,
 * which makes a blocked read or write return.
 */
#include "beast_transport.hpp"

#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "util/format.hpp"

namespace nw::http::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Connection {
  asio::io_context io;
  // Declared after io, which it is built from and must not outlive; members are destroyed in
  // reverse order.
  tcp::socket sock{io};
  boost::beast::flat_buffer buf;
  DoneRegistration cancel;

  Result<void> WriteAll(std::string_view d) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(d.data(), d.size()), ec);
    if (ec) return Err("write: %s", ec.message());
    return {};
  }
  // Shuts the socket down but does not close it: a call blocked in another thread returns, and the
  // descriptor stays valid until the Connection is destroyed.
  void Abort() { ::shutdown(sock.native_handle(), SHUT_RDWR); }
};

class ResponseBody : public BodyReader {
 public:
  ResponseBody(std::shared_ptr<Connection> c, std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> p)
      : c_(std::move(c)), p_(std::move(p)) {}
  // The parser writes straight into the caller's buffer and lowers size by what it used: with n at
  // 100 and 40 left, 60 bytes were read. A round may consume only chunk framing and yield nothing,
  // hence the loop. A result of 0 means the end of the body.
  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return Unexpected(ErrBodyClosed);
    while (!p_->is_done()) {
      p_->get().body().data = buf;
      p_->get().body().size = n;
      boost::system::error_code ec;
      bhttp::read_some(c_->sock, c_->buf, *p_, ec);
      // Says only that the caller's buffer is full, which is the normal end of a read here.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) return Err("read response body: %s", ec.message());
      size_t got = n - p_->get().body().size;
      if (got > 0) return got;
    }
    return 0;
  }
  void Close() override {
    closed_ = true;
    c_->Abort();
  }

 private:
  std::shared_ptr<Connection> c_;
  std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> p_;
  bool closed_ = false;
};

class Upgraded : public DuplexStream {
 public:
  Upgraded(std::shared_ptr<Connection> c, std::string leftover) : c_(std::move(c)), left_(std::move(leftover)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Bytes that came in together with the response head must be given out before anything is read
    // from the socket.
    if (!left_.empty()) {
      size_t k = std::min(n, left_.size());
      std::memcpy(buf, left_.data(), k);
      left_.erase(0, k);
      return k;
    }
    ssize_t r = ::recv(c_->sock.native_handle(), buf, n, 0);
    if (r < 0) return Err("read: %s", std::strerror(errno));
    return static_cast<size_t>(r);
  }
  Result<void> Write(std::string_view d) override {
    while (!d.empty()) {
      // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the
      // process. A send may take only part of the data, so the loop goes on with the rest.
      ssize_t r = ::send(c_->sock.native_handle(), d.data(), d.size(), MSG_NOSIGNAL);
      if (r <= 0) return Err("write: %s", std::strerror(errno));
      d.remove_prefix(static_cast<size_t>(r));
    }
    return {};
  }
  void CloseWrite() override { ::shutdown(c_->sock.native_handle(), SHUT_WR); }
  void Close() override { c_->Abort(); }

 private:
  std::shared_ptr<Connection> c_;
  std::string left_;
};

}  // namespace

Result<ClientResponse> BeastTransport::RoundTrip(ClientRequest& req) {
  // Counts attempts, so requests refused below are included.
  ++Exchanges;
  if (req.URL.Host.empty()) return Err("http: no Host in request URL");
  if (req.URL.Scheme != "http") return Err("unsupported protocol scheme %q", req.URL.Scheme);
  auto c = std::make_shared<Connection>();
  boost::system::error_code ec;
  tcp::resolver res(c->io);
  std::string port = req.URL.Port().empty() ? "80" : req.URL.Port();
  auto eps = res.resolve(req.URL.Hostname(), port, ec);
  if (ec) return Err("dial tcp %s: %s", req.URL.Host, ec.message());
  asio::connect(c->sock, eps, ec);
  if (ec) return Err("dial tcp %s: %s", req.URL.Host, ec.message());
  c->cancel = req.Ctx.OnDone([c] { c->Abort(); });

  std::string head = req.Method + " " + req.URL.RequestURI() + " HTTP/1.1\r\nHost: " +
                     (req.Host.empty() ? req.URL.Host : req.Host) + "\r\n";
  for (const auto& f : req.Header) head += f.Name + ": " + f.Value + "\r\n";
  // A negative length means unknown, and the body then goes out in chunks.
  bool chunked = req.Body && req.ContentLength < 0;
  if (req.Body && req.ContentLength >= 0) head += "Content-Length: " + std::to_string(req.ContentLength) + "\r\n";
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (auto w = c->WriteAll(head); !w) return Unexpected(w.error());
  if (req.Body) {
    char buf[16384];
    for (;;) {
      auto n = req.Body->Read(buf, sizeof buf);
      if (!n) return Err("read request body: %w", n.error());
      if (*n == 0) break;
      std::string piece(buf, *n);
      // The chunk size is in hexadecimal: a full buffer of 16384 bytes is announced as 4000.
      if (chunked) piece = Sprintf("%x\r\n", *n) + piece + "\r\n";
      if (auto w = c->WriteAll(piece); !w) return Unexpected(w.error());
    }
    if (chunked) {
      if (auto w = c->WriteAll("0\r\n\r\n"); !w) return Unexpected(w.error());
    }
  }

  auto p = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
  // Beast limits the body size by default, which would make a large response fail.
  p->body_limit(std::numeric_limits<std::uint64_t>::max());
  // The answer to HEAD may state a length but carries no body; without this the parser would wait
  // for one.
  if (req.Method == "HEAD") p->skip(true);
  bhttp::read_header(c->sock, c->buf, *p, ec);
  if (ec) {
    // The shutdown on cancel shows up here as a read error, so the context's own error is returned
    // in its place.
    if (req.Ctx.Done()) return Unexpected(*req.Ctx.Err());
    return Err("read response: %s", ec.message());
  }
  ClientResponse resp;
  auto& msg = p->get();
  resp.StatusCode = static_cast<int>(msg.result_int());
  resp.Reason = std::string(msg.reason());
  for (const auto& f : msg) resp.Header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = p->content_length()) resp.ContentLength = static_cast<int64_t>(*cl);
  if (resp.StatusCode == 101) {
    // Reading the head may have taken in the first bytes of the new protocol. They are handed on,
    // or the stream would lose them.
    auto d = c->buf.data();
    std::string left(static_cast<const char*>(d.data()), d.size());
    resp.Upgraded = std::make_shared<Upgraded>(c, std::move(left));
    resp.Body = std::make_shared<StringBodyReader>(std::string());
    return resp;
  }
  resp.Body = std::make_shared<ResponseBody>(c, std::move(p));
  return resp;
}

}  // namespace nw::http::test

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

#include "http/body.hpp"
#include "http/url.hpp"
#include "util/format.hpp"

namespace nw::http::test {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Connection {
  asio::io_context io;
  tcp::socket sock{io};
  boost::beast::flat_buffer buf;
  DoneRegistration cancel;

  Result<void> WriteAll(std::string_view d) {
    boost::system::error_code ec;
    asio::write(sock, asio::buffer(d.data(), d.size()), ec);
    if (ec) return Err("write: %s", ec.message());
    return {};
  }
  void Abort() { ::shutdown(sock.native_handle(), SHUT_RDWR); }
};

class ResponseBody : public httpclient::ResponseBody {
 public:
  ResponseBody(std::shared_ptr<Connection> c, std::unique_ptr<bhttp::response_parser<bhttp::buffer_body>> p)
      : c_(std::move(c)), p_(std::move(p)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (closed_) return Unexpected(ErrBodyClosed);
    while (!p_->is_done()) {
      p_->get().body().data = buf;
      p_->get().body().size = n;
      boost::system::error_code ec;
      bhttp::read_some(c_->sock, c_->buf, *p_, ec);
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

}  // namespace

Result<httpclient::Response> BeastTransport::RoundTrip(httpclient::Request& req) {
  ++Exchanges;
  auto url = ParseURL(req.URL);
  if (!url) return Err("bad URL: %w", url.error());
  if (url->Scheme != "http") return Err("unsupported protocol scheme %q", url->Scheme);
  auto c = std::make_shared<Connection>();
  boost::system::error_code ec;
  tcp::resolver res(c->io);
  std::string port = url->Port().empty() ? "80" : url->Port();
  auto eps = res.resolve(url->Hostname(), port, ec);
  if (ec) return Err("dial tcp %s: %s", url->Host, ec.message());
  asio::connect(c->sock, eps, ec);
  if (ec) return Err("dial tcp %s: %s", url->Host, ec.message());
  c->cancel = req.Ctx.OnDone([c] { c->Abort(); });

  std::string head = req.Method + " " + url->RequestURI() + " HTTP/1.1\r\n";
  if (!req.Header.Has("Host")) head += "Host: " + url->Host + "\r\n";
  for (const auto& f : req.Header) head += f.Name + ": " + f.Value + "\r\n";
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
      if (chunked) piece = Sprintf("%x\r\n", *n) + piece + "\r\n";
      if (auto w = c->WriteAll(piece); !w) return Unexpected(w.error());
    }
    if (chunked) {
      if (auto w = c->WriteAll("0\r\n\r\n"); !w) return Unexpected(w.error());
    }
  }

  auto p = std::make_unique<bhttp::response_parser<bhttp::buffer_body>>();
  p->body_limit(std::numeric_limits<std::uint64_t>::max());
  if (req.Method == "HEAD") p->skip(true);
  bhttp::read_header(c->sock, c->buf, *p, ec);
  if (ec) {
    if (req.Ctx.Done()) return Unexpected(*req.Ctx.Err());
    return Err("read response: %s", ec.message());
  }
  httpclient::Response resp;
  auto& msg = p->get();
  resp.StatusCode = static_cast<int>(msg.result_int());
  resp.Status = std::to_string(resp.StatusCode) + " " + std::string(msg.reason());
  for (const auto& f : msg) resp.Header.Add(std::string(f.name_string()), std::string(f.value()));
  if (auto cl = p->content_length()) resp.ContentLength = static_cast<int64_t>(*cl);
  resp.Body = std::make_unique<ResponseBody>(c, std::move(p));
  return resp;
}

}  // namespace nw::http::test

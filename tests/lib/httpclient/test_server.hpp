#pragma once
// A scriptable HTTP/1.1 server on a loopback port chosen by the system. Each
// connection runs the test's handler on its own thread, so a handler can
// misbehave on purpose (stall, send a huge head, drop the connection).

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace nwtest {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class Conn {
 public:
  explicit Conn(tcp::socket s) : sock_(std::move(s)) {}
  // The next request of the connection, or none when the peer closed it.
  std::optional<http::request<http::string_body>> ReadRequest() {
    http::request_parser<http::string_body> p;
    p.body_limit(std::uint64_t{1} << 32);
    p.header_limit(1u << 20);
    boost::system::error_code ec;
    http::read(sock_, buf_, p, ec);
    if (ec) return std::nullopt;
    return p.release();
  }
  bool Write(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(raw), ec);
    return !ec;
  }
  // A complete answer with Content-Length.
  bool Respond(int status, std::string_view body, std::string extra_headers = "") {
    std::string r = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n" + extra_headers + "\r\n";
    r += body;
    return Write(r);
  }
  // Ends the connection; the server's stop and the connection's own thread
  // may both call it, so the socket is changed under a lock.
  void Close() {
    std::lock_guard l(close_mu_);
    if (closed_) return;
    closed_ = true;
    boost::system::error_code ec;
    sock_.shutdown(tcp::socket::shutdown_both, ec);
    sock_.close(ec);
  }
  // Wakes a handler blocked on the connection, from another thread; the
  // handler's own thread closes it.
  void Shutdown() {
    std::lock_guard l(close_mu_);
    if (!closed_) ::shutdown(sock_.native_handle(), SHUT_RDWR);
  }
  tcp::socket& Socket() { return sock_; }

 private:
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::mutex close_mu_;
  bool closed_ = false;
};

class TestServer {
 public:
  using Handler = std::function<void(Conn&)>;
  explicit TestServer(Handler h) : handler_(std::move(h)), acc_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acc_.local_endpoint().port();
    thread_ = std::thread([this] { Accept(); });
  }
  ~TestServer() {
    stop_ = true;
    boost::system::error_code ec;
    // Wake the accept with a connection of our own.
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
    std::lock_guard l(mu_);
    for (auto& c : conns_) c->Shutdown();
    for (auto& t : workers_) t.join();
  }
  int Port() const { return port_; }
  std::string URL(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int Connections() const { return accepted_; }

 private:
  void Accept() {
    for (;;) {
      tcp::socket s(io_);
      boost::system::error_code ec;
      acc_.accept(s, ec);
      if (stop_ || ec) return;
      ++accepted_;
      auto c = std::make_shared<Conn>(std::move(s));
      std::lock_guard l(mu_);
      conns_.push_back(c);
      workers_.emplace_back([this, c] {
        handler_(*c);
        c->Close();
      });
    }
  }

  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acc_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mu_;
  std::list<std::shared_ptr<Conn>> conns_;
  std::list<std::thread> workers_;
};

// A handler that answers every request of a connection with f(request).
inline TestServer::Handler Serve(std::function<std::string(const http::request<http::string_body>&)> f) {
  return [f](Conn& c) {
    while (auto req = c.ReadRequest()) {
      if (!c.Write(f(*req))) return;
      if (!req->keep_alive()) return;
    }
  };
}

inline std::string Answer(int status, std::string_view body, std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + std::string(body);
}

}  // namespace nwtest

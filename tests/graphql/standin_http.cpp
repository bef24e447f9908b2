#include "graphql/standin_http.hpp"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace nw::graphql::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {

// A websocket whose I/O runs on the listener's event loop; the runtime's
// threads hand their reads and writes over to it.
class WSConn : public WebSocketConn {
 public:
  WSConn(std::shared_ptr<websocket::stream<tcp::socket>> ws, std::string proto)
      : ws_(std::move(ws)), proto_(std::move(proto)), state_(std::make_shared<State>()) {}

  void Start() {
    auto ws = ws_;
    auto st = state_;
    net::post(ws->get_executor(), [ws, st] { ReadLoop(ws, st); });
  }

  std::string Subprotocol() const override { return proto_; }

  Result<std::string> Read(const Context& ctx) override {
    auto st = state_;
    auto reg = ctx.OnDone([st] {
      std::lock_guard l(st->mu);
      st->cv.notify_all();
    });
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return !st->in.empty() || st->ended || ctx.Done(); });
    if (st->in.empty()) return nw::Err("websocket closed");
    std::string m = std::move(st->in.front());
    st->in.pop_front();
    return m;
  }

  Result<void> Write(std::string_view text) override {
    std::lock_guard wl(write_mu_);
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    auto ws = ws_;
    auto data = std::make_shared<std::string>(text);
    net::post(ws->get_executor(), [ws, data, done] {
      ws->text(true);
      ws->async_write(net::buffer(*data), [data, done](beast::error_code ec, size_t) { done->set_value(ec); });
    });
    if (fut.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return nw::Err("websocket write timed out");
    if (auto ec = fut.get()) return nw::Err("websocket write: %s", ec.message());
    return {};
  }

  void Close(uint16_t code, std::string_view reason) override {
    std::lock_guard wl(write_mu_);
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    auto ws = ws_;
    websocket::close_reason why(static_cast<websocket::close_code>(code), std::string(reason));
    net::post(ws->get_executor(), [ws, why, done] {
      ws->async_close(why, [done](beast::error_code) { done->set_value(); });
    });
    fut.wait_for(std::chrono::seconds(5));
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> in;
    bool ended = false;
    beast::flat_buffer buf;
  };

  static void ReadLoop(std::shared_ptr<websocket::stream<tcp::socket>> ws, std::shared_ptr<State> st) {
    ws->async_read(st->buf, [ws, st](beast::error_code ec, size_t) {
      std::lock_guard l(st->mu);
      if (ec) {
        st->ended = true;
        st->cv.notify_all();
        return;
      }
      st->in.push_back(beast::buffers_to_string(st->buf.data()));
      st->buf.consume(st->buf.size());
      st->cv.notify_all();
      net::post(ws->get_executor(), [ws, st] { ReadLoop(ws, st); });
    });
  }

  std::shared_ptr<websocket::stream<tcp::socket>> ws_;
  std::string proto_;
  std::shared_ptr<State> state_;
  std::mutex write_mu_;
};

}  // namespace

struct StandInHTTPServer::Impl {
  Impl(Server& g, Options o) : gql(g), opts(std::move(o)), acceptor(io), work(net::make_work_guard(io)) {
    auto [c, cancel] = WithCancel(Context::Background());
    ctx = c;
    stop_ctx = cancel;
  }

  Server& gql;
  Options opts;
  net::io_context io;
  tcp::acceptor acceptor;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread io_thread;
  Context ctx = Context::Background();
  CancelFunc stop_ctx;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<std::weak_ptr<tcp::socket>> sockets;
  std::atomic<bool> stopping{false};
  int port = 0;

  void AcceptLoop() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
      if (ec || stopping) return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      std::lock_guard l(mu);
      sockets.push_back(sock);
      threads.emplace_back([this, sock] { Connection(sock); });
      AcceptLoop();
    });
  }

  RequestContext ContextOf(const HTTPRequest& r) { return opts.context ? opts.context(r) : RequestContext{}; }

  bool InPrefix(std::string_view path) const {
    return path == opts.prefix || (path.size() > opts.prefix.size() && path.starts_with(opts.prefix) &&
                                   path[opts.prefix.size()] == '/');
  }

  void Connection(std::shared_ptr<tcp::socket> sock) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(opts.max_body_bytes);
      beast::error_code ec;
      bhttp::read(*sock, buf, parser, ec);
      if (ec == bhttp::error::body_limit) {
        bhttp::response<bhttp::string_body> res{bhttp::status::payload_too_large, 11};
        res.body() = "request body too large\n";
        res.prepare_payload();
        bhttp::write(*sock, res, ec);
        break;
      }
      if (ec) break;
      auto req = parser.release();
      HTTPRequest r;
      r.method = std::string(req.method_string());
      const std::string target(req.target());
      const size_t q = target.find('?');
      r.path = target.substr(0, q);
      if (q != std::string::npos) r.query = target.substr(q + 1);
      for (const auto& f : req) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      r.body = std::move(req.body());
      if (!InPrefix(r.path)) {
        bhttp::response<bhttp::string_body> res{bhttp::status::not_found, req.version()};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.body() = "404 page not found\n";
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        bhttp::write(*sock, res, ec);
        if (ec || !req.keep_alive()) break;
        continue;
      }
      if (websocket::is_upgrade(req)) {
        Upgrade(sock, req, r);
        return;
      }
      HTTPResponse resp = gql.ServeHTTP(r, ContextOf(r), ctx);
      bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(resp.status), req.version()};
      for (const auto& [k, v] : resp.headers) res.set(k, v);
      res.body() = std::move(resp.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(*sock, res, ec);
      if (ec || !req.keep_alive()) break;
    }
    beast::error_code ignored;
    sock->shutdown(tcp::socket::shutdown_both, ignored);
  }

  void Upgrade(std::shared_ptr<tcp::socket> sock, bhttp::request<bhttp::string_body>& req, const HTTPRequest& r) {
    // The first subprotocol the client offers that the runtime speaks.
    std::string chosen;
    const std::string offered(req[bhttp::field::sec_websocket_protocol]);
    size_t pos = 0;
    while (chosen.empty() && pos <= offered.size()) {
      size_t comma = offered.find(',', pos);
      if (comma == std::string::npos) comma = offered.size();
      std::string p = offered.substr(pos, comma - pos);
      while (!p.empty() && p.front() == ' ') p.erase(0, 1);
      while (!p.empty() && p.back() == ' ') p.pop_back();
      for (const std::string& s : WebSocketSubprotocols()) {
        if (s == p) chosen = p;
      }
      pos = comma + 1;
    }
    auto ws = std::make_shared<websocket::stream<tcp::socket>>(std::move(*sock));
    ws->set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
      if (!chosen.empty()) res.set(bhttp::field::sec_websocket_protocol, chosen);
    }));
    beast::error_code ec;
    ws->accept(req, ec);
    if (ec) return;
    WSConn conn(ws, chosen);
    conn.Start();
    gql.ServeWebSocket(conn, ContextOf(r), ctx);
    // Let the event loop finish with the stream before it goes.
    std::promise<void> done;
    net::post(ws->get_executor(), [ws, &done] {
      beast::error_code ignored;
      ws->next_layer().shutdown(tcp::socket::shutdown_both, ignored);
      done.set_value();
    });
    done.get_future().wait();
  }
};

StandInHTTPServer::StandInHTTPServer(Server& gql, Options opts) : impl_(std::make_unique<Impl>(gql, std::move(opts))) {}

StandInHTTPServer::~StandInHTTPServer() { Stop(); }

Result<void> StandInHTTPServer::Start(uint16_t port) {
  beast::error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return nw::Err("listen: %s", ec.message());
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->AcceptLoop();
  impl_->io_thread = std::thread([this] { impl_->io.run(); });
  return {};
}

int StandInHTTPServer::port() const { return impl_->port; }

void StandInHTTPServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  impl_->stop_ctx();
  net::post(impl_->io, [this] {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
  });
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    // Wakes connection threads blocked in a read.
    for (auto& w : impl_->sockets) {
      if (auto s = w.lock(); s && s->is_open()) ::shutdown(s->native_handle(), SHUT_RDWR);
    }
    threads = std::move(impl_->threads);
  }
  for (auto& t : threads) t.join();
  impl_->work.reset();
  impl_->io.stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

}  // namespace nw::graphql::testing

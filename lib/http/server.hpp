#pragma once
// HTTP/1.1 server over plain TCP and TLS.
//
//   auto l = http::Listener::Listen("", 37443);          // all interfaces; port 0: any free port
//   if (!l) return nw::Err("failed to bind: %w", l.error());
//   http::Server srv(router.AsHandler(), opts);
//   srv.ServeTLS(std::move(*l), tls);                    // returns at once, serves in the background
//   ...
//   srv.Shutdown(5s);                                    // graceful, then forced
//
// Threading model
//  - The server runs on an IoPool: N event loops (Asio io_contexts; default
//    one per two cores, at most 4), or a pool shared between servers. Each
//    connection is bound, at accept, to a strand of one loop picked in turn;
//    everything that happens on a connection runs on that strand, one thing
//    at a time.
//  - Handlers run on the loop thread, right where the request head was
//    parsed (and, for a body of known length that fits the connection's
//    buffer, once the loop has read it): a larger body is read and the
//    response written there with direct, deadline-bounded socket calls. A handler may block (database, outbound
//    HTTP, long polls, websockets): when every thread of a loop has been
//    inside a handler for longer than the pool's StallThreshold (2 ms), the
//    pool's watchdog gives that loop another thread, so its other
//    connections go on being served after at most that delay (see
//    io_pool.hpp). Handlers that block a lot therefore cost a thread each,
//    up to the pool's MaxThreads.
//  - One handler call per connection at a time; a handler may use the
//    request from helper threads but must be done with it when it returns.
//  - The request context (Request::Ctx) is cancelled when the client goes
//    away (the peer closes or resets the connection while the handler
//    runs), when the handler returns, and at forced close.
//
// Robustness: the request head has a size limit (MaxHeaderBytes, 431) and a
// field-count limit (MaxHeaderCount, 431); the TLS handshake and the whole
// head must arrive within ReadHeaderTimeout (slow clients are cut off);
// idle keep-alive connections close after IdleTimeout; body reads and
// response writes fail after BodyReadTimeout / WriteTimeout without
// progress. A Content-Length beyond MaxBodyBytes is answered 413 from the
// head and the connection closed; beyond a handler's SetBodyLimit, the
// first read fails at once. A malformed request is answered 400 and the
// connection closed. A handler that throws is answered 500 (or its
// connection cut, when the status had been sent), the exception is logged,
// and the server keeps serving. At most MaxConnections connections are
// open at once; further ones are closed as soon as they are accepted.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/handler.hpp"
#include "http/io_pool.hpp"
#include "http/tls.hpp"
#include "util/context.hpp"

namespace nw::http {

// "http: Server closed": what Wait returns after Shutdown or Close.
extern const Error ErrServerClosed;

// A bound, listening TCP socket.
class Listener {
 public:
  // `host` "" listens on every interface (IPv6 and IPv4 where the system has
  // both); otherwise an IP address. Port 0 lets the system choose. Fails
  // with "listen tcp <addr>: bind: <reason>" and the like.
  static Result<Listener> Listen(std::string_view host, uint16_t port);

  Listener(Listener&& o) noexcept : fd_(o.fd_), port_(o.port_), addr_(std::move(o.addr_)) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  uint16_t Port() const { return port_; }
  // "127.0.0.1:8080", "[::]:37443"
  const std::string& Address() const { return addr_; }
  int Release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  Listener(int fd, uint16_t port, std::string addr) : fd_(fd), port_(port), addr_(std::move(addr)) {}
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string addr_;
};

struct ServerOptions {
  std::shared_ptr<IoPool> Pool;  // null: a pool of the server's own with
  size_t IoThreads = 0;          //   IoThreads loops (0: IoPool::DefaultLoops())
  size_t MaxThreads = 0;         //   and at most MaxThreads threads (0: 1024)
  size_t MaxConnections = 4096;

  uint32_t MaxHeaderBytes = 64 * 1024;
  size_t MaxHeaderCount = 100;
  uint64_t MaxBodyBytes = 0;  // 0: no server-wide limit (see MaxBodySize middleware); beyond it 413

  // 0 turns a time-out off.
  std::chrono::milliseconds ReadHeaderTimeout{std::chrono::seconds(10)};  // TLS handshake and request head
  std::chrono::milliseconds IdleTimeout{std::chrono::seconds(120)};       // between requests
  std::chrono::milliseconds BodyReadTimeout{std::chrono::seconds(60)};    // per body read without progress
  std::chrono::milliseconds WriteTimeout{std::chrono::seconds(60)};       // per response write without progress

  // Parent of every request context.
  Context BaseContext = Context::Background();
  // Where the server reports trouble it cannot answer (handler exceptions,
  // accept failures). Default: the process log at ERROR.
  std::function<void(const std::string&)> ErrorLog;
};

class Server {
 public:
  explicit Server(Handler h, ServerOptions opts = {});
  // Closes (forced) and waits until every connection object is gone.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts serving plain HTTP on the listener; returns at once.
  Result<void> Serve(Listener l);
  // Starts serving HTTPS; fails when the certificate or key is unusable.
  // The certificate holds for every TLS listener of this server.
  Result<void> ServeTLS(Listener l, const TLSConfig& tls);
  // Replaces the certificate: connections accepted from now on present the
  // new one; open connections keep theirs.
  Result<void> SetCertificate(const TLSConfig& tls);

  // Stops accepting, closes idle connections, lets running requests finish
  // (their connections close after the response) and waits for that up to
  // `timeout`; then cancels the requests that still run and closes every
  // connection. Fails when the time ran out with connections still open.
  // Functions given to OnShutdown run first.
  Result<void> Shutdown(std::chrono::milliseconds timeout);
  // Forced close at once.
  void Close();
  // Runs `f` when Shutdown begins (websocket code closes its connections
  // with "going away" here).
  void OnShutdown(std::function<void()> f);

  // Blocks until serving has ended: ErrServerClosed after Shutdown or Close,
  // or the failure that stopped a listener.
  Result<void> Wait();

  size_t OpenConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nw::http

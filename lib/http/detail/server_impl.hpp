#pragma once
// Internal: the shared state of a Server.

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "http/detail/pools.hpp"
#include "http/detail/request_parser.hpp"
#include "http/server.hpp"
#include "util/group.hpp"
#include "util/sync.hpp"

namespace nw::http::detail {

class Conn;

// Tells when the peer of a descriptor hangs up while a handler runs. One
// thread per server waits on an epoll set; a descriptor is in it only while
// a handler that asked for its context runs.
class HangupWatcher {
 public:
  HangupWatcher();
  ~HangupWatcher();
  uint64_t Watch(int fd, std::function<void()> on_hangup) NW_EXCLUDES(mu_);
  // fd -1: the socket is closed already (and out of the epoll set); only
  // the callback goes.
  void Unwatch(int fd, uint64_t id) NW_EXCLUDES(mu_);

 private:
  void Run() NW_EXCLUDES(mu_);
  int epfd_ = -1;
  int wake_ = -1;
  Mutex mu_;
  std::unordered_map<uint64_t, std::function<void()>> cbs_ NW_GUARDED_BY(mu_);
  uint64_t next_ NW_GUARDED_BY(mu_) = 1;
  Group thread_;
};

// One listening socket. Everything it does runs on a strand of its own.
struct Acceptor : std::enable_shared_from_this<Acceptor> {
  Acceptor(Server::Impl& s, boost::asio::io_context& io, bool tls)
      : srv(s), ex(boost::asio::make_strand(io)), acceptor(ex), retry(ex), tls(tls) {}
  void Arm();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket sock, boost::asio::io_context& loop);
  // Serves an accepted connection, or closes it at MaxConnections.
  void Admit(boost::asio::ip::tcp::socket sock, boost::asio::io_context& loop);
  // Connections taken from the backlog per turn of the acceptor's loop.
  static constexpr int kAcceptBatch = 64;
  void Close();
  // Reports the end of this listener to the server, once.
  void End(const std::optional<Error>& err);
  Server::Impl& srv;
  boost::asio::any_io_executor ex;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::steady_timer retry;
  bool tls;
  bool pending = false;  // an accept or a retry wait is outstanding
  bool ended = false;
  std::chrono::milliseconds backoff{0};
  std::chrono::steady_clock::time_point refused_logged;  // the last "too many connections" line
};

}  // namespace nw::http::detail

namespace nw::http {

struct Server::Impl {
  Impl(Handler h, ServerOptions o);

  Handler handler;
  ServerOptions opts;
  detail::ParseLimits limits;
  std::shared_ptr<IoPool> pool;
  std::unique_ptr<detail::HangupWatcher> watcher;

  mutable Mutex mu;
  CondVar cv;
  std::unordered_set<detail::Conn*> conns NW_GUARDED_BY(mu);
  std::vector<std::shared_ptr<detail::Acceptor>> acceptors NW_GUARDED_BY(mu);
  size_t live_acceptors NW_GUARDED_BY(mu) = 0;  // acceptors whose loop has not ended
  std::shared_ptr<boost::asio::ssl::context> tls_ctx NW_GUARDED_BY(mu);
  std::optional<Error> serve_error NW_GUARDED_BY(mu);
  bool stopped NW_GUARDED_BY(mu) = false;
  std::vector<std::function<void()>> on_shutdown NW_GUARDED_BY(mu);
  std::atomic<bool> closing{false};

  void Log(const std::string& msg) const;
  // False when the server holds MaxConnections already.
  bool HasRoom() const NW_EXCLUDES(mu);
  void AddConn(detail::Conn* c) NW_EXCLUDES(mu);
  void RemoveConn(detail::Conn* c) NW_EXCLUDES(mu);
  void AcceptorEnded(const std::optional<Error>& err) NW_EXCLUDES(mu);
  void CloseAcceptors() NW_EXCLUDES(mu);
  void ForceCloseAll() NW_EXCLUDES(mu);
  // The open connections, each held (those on their way out left out).
  std::vector<std::shared_ptr<detail::Conn>> Snapshot() NW_EXCLUDES(mu);
  std::shared_ptr<boost::asio::ssl::context> TLSContext() NW_EXCLUDES(mu) {
    MutexLock l(mu);
    return tls_ctx;
  }
};

}  // namespace nw::http

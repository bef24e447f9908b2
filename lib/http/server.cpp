#include "http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "http/detail/conn.hpp"
#include "http/detail/server_impl.hpp"
#include "http/detail/tls_context.hpp"
#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::http {

const Error ErrServerClosed = Error::Sentinel("http: Server closed");

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// ---- Listener -------------------------------------------------------------

namespace {

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string HostPort(const std::string& host, uint16_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    port_ = o.port_;
    addr_ = std::move(o.addr_);
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
}

Result<Listener> Listener::Listen(std::string_view host_in, uint16_t port) {
  std::string host(host_in);
  std::string shown = host.empty() ? ":" + std::to_string(port) : HostPort(host, port);
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  bool dual = false;
  if (host.empty() || host == "::") {
    // Every interface: IPv6 with IPv4 mapped in, or IPv4 alone on hosts
    // without IPv6.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      ::close(probe);
      family = AF_INET6;
      dual = host.empty();
    }
  } else {
    in6_addr a6{};
    if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) family = AF_INET6;
  }
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = in6addr_any;
    if (!host.empty() && ::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1)
      return Err("listen tcp %s: bad address %q", shown, host);
    len = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = htonl(INADDR_ANY);
    if (!host.empty() && host != "::" && ::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1)
      return Err("listen tcp %s: bad address %q", shown, host);
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Err("listen tcp %s: socket: %s", shown, ErrnoText(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6) {
    int v6only = dual || host.empty() ? 0 : 1;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return Err("listen tcp %s: bind: %s", shown, ErrnoText(e));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return Err("listen tcp %s: listen: %s", shown, ErrnoText(e));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  char text[INET6_ADDRSTRLEN] = {};
  uint16_t actual = 0;
  if (bound.ss_family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    actual = ntohs(sa->sin6_port);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    actual = ntohs(sa->sin_port);
  }
  return Listener(fd, actual, HostPort(text, actual));
}

// ---- Hang-up watcher ------------------------------------------------------

namespace detail {

HangupWatcher::HangupWatcher() {
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  ::epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_, &ev);
  // Without the thread, request contexts still end when the handler
  // returns; only the early news of a client gone is missing.
  if (auto r = thread_.Go(Context::Background(), "nw-http-hangup", [this](const Context&) { Run(); }); !r)
    nw::log::Errorf("http: %s", r.error().Message());
}

HangupWatcher::~HangupWatcher() {
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
  (void)thread_.Stop();
  ::close(wake_);
  ::close(epfd_);
}

uint64_t HangupWatcher::Watch(int fd, std::function<void()> on_hangup) {
  uint64_t id;
  {
    MutexLock l(mu_);
    id = next_++;
    cbs_[id] = std::move(on_hangup);
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLONESHOT;
  ev.data.u64 = id;
  if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    std::function<void()> gone;  // dropped outside the lock
    MutexLock l(mu_);
    auto it = cbs_.find(id);
    if (it != cbs_.end()) {
      gone = std::move(it->second);
      cbs_.erase(it);
    }
    return 0;
  }
  return id;
}

void HangupWatcher::Unwatch(int fd, uint64_t id) {
  if (id == 0) return;
  if (fd >= 0) ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  std::function<void()> gone;  // dropped outside the lock
  MutexLock l(mu_);
  auto it = cbs_.find(id);
  if (it == cbs_.end()) return;
  gone = std::move(it->second);
  cbs_.erase(it);
  l.Unlock();
}

void HangupWatcher::Run() {
  epoll_event evs[64];
  for (;;) {
    int n = ::epoll_wait(epfd_, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) {
      uint64_t id = evs[i].data.u64;
      if (id == 0) return;  // woken to stop
      std::function<void()> cb;
      {
        MutexLock l(mu_);
        auto it = cbs_.find(id);
        if (it == cbs_.end()) continue;
        cb = std::move(it->second);
        cbs_.erase(it);
      }
      cb();
    }
  }
}

// ---- Acceptor -------------------------------------------------------------

void Acceptor::End(const std::optional<Error>& err) {
  if (ended) return;
  ended = true;
  srv.AcceptorEnded(err);
}

void Acceptor::Close() {
  boost::system::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  if (!pending) End(std::nullopt);  // else the aborted operation ends it
}

void Acceptor::Arm() {
  if (srv.closing) {
    End(std::nullopt);
    return;
  }
  // Each connection gets a strand of a loop chosen in turn: its completions
  // never run at the same time, even when the loop has several threads.
  auto& target = IoPoolAccess::Next(*srv.pool);
  pending = true;
  acceptor.async_accept(asio::any_io_executor(asio::make_strand(target.io)),
                        [self = shared_from_this(), io = &target.io](const boost::system::error_code& ec, tcp::socket s) {
                          self->OnAccept(ec, std::move(s), *io);
                        });
}

void Acceptor::OnAccept(const boost::system::error_code& ec, tcp::socket sock, asio::io_context& loop) {
  pending = false;
  if (ec) {
    if (ec == asio::error::operation_aborted || srv.closing) {
      End(std::nullopt);
      return;
    }
    int e = ec.value();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == ECONNABORTED || e == EPROTO ||
        e == EPERM || e == EINTR || e == ECONNRESET) {
      // Passing trouble: wait a little and try again, as long as it lasts.
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      srv.Log(Sprintf("http: accept error: %s; retrying in %v", ec.message(), backoff));
      pending = true;
      retry.expires_after(backoff);
      retry.async_wait([self = shared_from_this()](const boost::system::error_code& tec) {
        self->pending = false;
        if (tec || self->srv.closing) {
          self->End(std::nullopt);
          return;
        }
        self->Arm();
      });
      return;
    }
    End(Errorf("accept: %s", ec.message()));
    return;
  }
  backoff = std::chrono::milliseconds(0);
  Admit(std::move(sock), loop);
  // Whoever else waits in the backlog is taken now, without a turn of the
  // loop each: busy loops then delay new connections far less.
  boost::system::error_code nec;
  acceptor.non_blocking(true, nec);
  for (int i = 0; i < kAcceptBatch && !nec && !srv.closing; ++i) {
    auto& target = IoPoolAccess::Next(*srv.pool);
    tcp::socket more(asio::any_io_executor(asio::make_strand(target.io)));
    acceptor.accept(more, nec);
    if (nec) break;  // would_block: the backlog is empty; other trouble: the next accept sees it
    Admit(std::move(more), target.io);
  }
  Arm();
}

void Acceptor::Admit(tcp::socket sock, asio::io_context& loop) {
  if (!srv.HasRoom()) {
    // At the bound the newcomer is closed at once: it neither waits in the
    // backlog nor takes anything from the connections being served.
    boost::system::error_code ignored;
    sock.close(ignored);
    auto now = std::chrono::steady_clock::now();
    if (now - refused_logged >= std::chrono::seconds(10)) {
      refused_logged = now;
      srv.Log(Sprintf("http: %d connections open (MaxConnections); closing new ones", srv.opts.MaxConnections));
    }
    return;
  }
  std::shared_ptr<ssl::context> ctx;
  if (tls) ctx = srv.TLSContext();
  auto c = std::make_shared<Conn>(srv, std::move(sock), std::move(ctx), loop.get_executor());
  asio::post(c->Executor(), [c] { c->Start(); });
}

}  // namespace detail

// ---- Server ---------------------------------------------------------------

Server::Impl::Impl(Handler h, ServerOptions o) : handler(std::move(h)), opts(std::move(o)) {
  limits.MaxHeaderBytes = opts.MaxHeaderBytes;
  limits.MaxHeaderCount = opts.MaxHeaderCount;
  if (opts.MaxConnections == 0) opts.MaxConnections = 4096;
  pool = opts.Pool ? opts.Pool : IoPool::New(IoPoolOptions{opts.IoThreads, opts.MaxThreads});
  watcher = std::make_unique<detail::HangupWatcher>();
}

void Server::Impl::Log(const std::string& msg) const {
  if (opts.ErrorLog)
    opts.ErrorLog(msg);
  else
    nw::log::Errorf("%s", msg);
}

bool Server::Impl::HasRoom() const {
  MutexLock l(mu);
  return conns.size() < opts.MaxConnections;
}

void Server::Impl::AddConn(detail::Conn* c) {
  MutexLock l(mu);
  conns.insert(c);
}

void Server::Impl::RemoveConn(detail::Conn* c) {
  MutexLock l(mu);
  conns.erase(c);
  cv.NotifyAll();
}

void Server::Impl::AcceptorEnded(const std::optional<Error>& err) {
  if (err) Log(Sprintf("http: listener ended: %s", err->Message()));
  MutexLock l(mu);
  if (err && !serve_error) serve_error = *err;
  --live_acceptors;
  cv.NotifyAll();
}

void Server::Impl::CloseAcceptors() {
  std::vector<std::shared_ptr<detail::Acceptor>> list;
  {
    MutexLock l(mu);
    list = acceptors;
  }
  for (auto& a : list) asio::post(a->ex, [a] { a->Close(); });
}

std::vector<std::shared_ptr<detail::Conn>> Server::Impl::Snapshot() {
  std::vector<std::shared_ptr<detail::Conn>> out;
  MutexLock l(mu);
  out.reserve(conns.size());
  for (auto* c : conns)
    if (auto self = c->weak_from_this().lock()) out.push_back(std::move(self));  // else on its way out
  return out;
}

void Server::Impl::ForceCloseAll() {
  // Outside the lock: cancelling runs the requests' callbacks, and dropping
  // the last reference to a connection takes the lock.
  for (auto& c : Snapshot()) c->ForceClose();
}

Server::Server(Handler h, ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(h), std::move(opts))) {}

Server::~Server() {
  Close();
  std::vector<std::shared_ptr<detail::Acceptor>> acceptors;
  {
    MutexLock l(impl_->mu);
    impl_->cv.Wait(impl_->mu, [&]() NW_REQUIRES(impl_->mu) { return impl_->conns.empty() && impl_->live_acceptors == 0; });
    acceptors.swap(impl_->acceptors);
  }
  acceptors.clear();  // outside the lock: the last references
  impl_->watcher.reset();
}

static Result<void> StartListener(Server::Impl& impl, Listener l, bool tls) {
  auto& io = detail::IoPoolAccess::Next(*impl.pool).io;
  auto a = std::make_shared<detail::Acceptor>(impl, io, tls);
  boost::system::error_code ec;
  int fd = l.Release();
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  a->acceptor.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return Err("serve: %s", ec.message());
  }
  {
    MutexLock g(impl.mu);
    if (impl.stopped) return Unexpected(ErrServerClosed);
    impl.acceptors.push_back(a);
    ++impl.live_acceptors;
  }
  asio::post(a->ex, [a] { a->Arm(); });
  return {};
}

Result<void> Server::Serve(Listener l) { return StartListener(*impl_, std::move(l), false); }

Result<void> Server::ServeTLS(Listener l, const TLSConfig& tls) {
  if (auto r = SetCertificate(tls); !r) return r;
  return StartListener(*impl_, std::move(l), true);
}

Result<void> Server::SetCertificate(const TLSConfig& tls) {
  auto ctx = detail::MakeServerContext(tls);
  if (!ctx) return Err("TLS configuration: %w", ctx.error());
  std::shared_ptr<boost::asio::ssl::context> old;  // released outside the lock
  MutexLock g(impl_->mu);
  old = std::move(impl_->tls_ctx);
  impl_->tls_ctx = std::move(*ctx);
  g.Unlock();
  return {};
}

void Server::OnShutdown(std::function<void()> f) {
  MutexLock g(impl_->mu);
  impl_->on_shutdown.push_back(std::move(f));
}

Result<void> Server::Shutdown(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<std::function<void()>> hooks;
  {
    MutexLock g(impl_->mu);
    impl_->closing = true;
    impl_->stopped = true;
    hooks.swap(impl_->on_shutdown);
    impl_->cv.NotifyAll();
  }
  for (auto& f : hooks) f();
  impl_->CloseAcceptors();
  for (auto& c : impl_->Snapshot()) {
    c->RunShutdownHook();
    asio::post(c->Executor(), [c] { c->CloseIfIdle(); });
  }
  size_t open = 0;
  {
    MutexLock l(impl_->mu);
    if (impl_->cv.WaitUntil(impl_->mu, deadline, [&]() NW_REQUIRES(impl_->mu) { return impl_->conns.empty(); }))
      return {};
    open = impl_->conns.size();
  }
  impl_->ForceCloseAll();
  {
    MutexLock l(impl_->mu);
    impl_->cv.WaitFor(impl_->mu, std::chrono::seconds(1), [&]() NW_REQUIRES(impl_->mu) { return impl_->conns.empty(); });
  }
  return Err("http: shutdown: %d connections still open after %v: %w", open, timeout, ErrDeadlineExceeded);
}

void Server::Close() {
  {
    MutexLock g(impl_->mu);
    impl_->closing = true;
    impl_->stopped = true;
    impl_->cv.NotifyAll();
  }
  impl_->CloseAcceptors();
  impl_->ForceCloseAll();
}

Result<void> Server::Wait() {
  MutexLock l(impl_->mu);
  impl_->cv.Wait(impl_->mu, [&]() NW_REQUIRES(impl_->mu) {
    return impl_->stopped || (impl_->live_acceptors == 0 && impl_->serve_error);
  });
  if (impl_->serve_error && !impl_->stopped) return Unexpected(*impl_->serve_error);
  impl_->cv.Wait(impl_->mu, [&]() NW_REQUIRES(impl_->mu) { return impl_->live_acceptors == 0; });
  if (impl_->serve_error) return Unexpected(*impl_->serve_error);
  return Unexpected(ErrServerClosed);
}

size_t Server::OpenConnections() const {
  MutexLock g(impl_->mu);
  return impl_->conns.size();
}

}  // namespace nw::http

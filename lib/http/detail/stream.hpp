#pragma once
// Internal: the byte streams under the server's connections and the
// websocket client.
//
// DeadlineSocket is a TCP socket with two ways in. Its asynchronous
// operations are the socket's own and run on the connection's io_context
// (accept, TLS handshake, reading request headers, websockets). Its
// synchronous operations work on the descriptor directly with poll(): a
// handler thread that owns the connection reads the body and writes the
// response with them, each call bounded by the deadline set before it, and
// a ::shutdown() from any thread (forced close) wakes them at once.
//
// NetStream is plain TCP or TLS over a DeadlineSocket, with both sets of
// operations, so that Beast's parsers, serialisers and websocket stream can
// run over either. Bytes that were read ahead of an upgrade are handed back
// first (SetPreread).

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "util/sync.hpp"

namespace nw::http::detail {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The throwing forms of read_some/write_some that Beast's stream concepts
// ask for, from the error_code forms of Derived.
template <class Derived>
class ThrowingSyncOps {
 public:
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& b) {
    error_code ec;
    size_t n = static_cast<Derived*>(this)->read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& b) {
    error_code ec;
    size_t n = static_cast<Derived*>(this)->write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

class DeadlineSocket : public ThrowingSyncOps<DeadlineSocket> {
 public:
  using ThrowingSyncOps::read_some;
  using ThrowingSyncOps::write_some;
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;

  explicit DeadlineSocket(tcp::socket s) : sock_(std::move(s)) {}

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& lowest_layer() { return sock_; }
  tcp::socket& socket() { return sock_; }

  // Deadline of the synchronous operations that follow; max() for none.
  void SetDeadline(Clock::time_point t) { deadline_ = t; }
  void SetTimeout(std::chrono::nanoseconds d) {
    deadline_ = d.count() > 0 ? Clock::now() + std::chrono::duration_cast<Clock::duration>(d) : Clock::time_point::max();
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& b, Token&& t) {
    return sock_.async_read_some(b, std::forward<Token>(t));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& b, Token&& t) {
    return sock_.async_write_some(b, std::forward<Token>(t));
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& b, error_code& ec) {
    auto it = asio::buffer_sequence_begin(b);
    auto end = asio::buffer_sequence_end(b);
    while (it != end && asio::buffer(*it).size() == 0) ++it;
    if (it == end) {
      ec = {};
      return 0;
    }
    asio::mutable_buffer mb(*it);
    return ReadSome(static_cast<char*>(mb.data()), mb.size(), ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& b, error_code& ec) {
    iovec iov[16];
    int n = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b) && n < 16; ++it) {
      asio::const_buffer cb(*it);
      if (cb.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(cb.data());
      iov[n].iov_len = cb.size();
      ++n;
    }
    if (n == 0) {
      ec = {};
      return 0;
    }
    return WriteSome(iov, n, ec);
  }

  size_t ReadSome(char* p, size_t n, error_code& ec);
  size_t WriteSome(iovec* iov, int n, error_code& ec);

 private:
  // Runs a non-blocking socket call until it succeeds, fails, or the
  // deadline passes while it would block.
  template <class Op>
  size_t Retry(short events, error_code& ec, Op op);
  // Waits until the descriptor is ready for `events` or the deadline passes.
  bool WaitReady(short events, error_code& ec);

  tcp::socket sock_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

class NetStream : public ThrowingSyncOps<NetStream> {
 public:
  using ThrowingSyncOps::read_some;
  using ThrowingSyncOps::write_some;
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket;

  // Plain TCP.
  explicit NetStream(tcp::socket s) : sock_(std::move(s)) {}
  // TLS over TCP; `ctx` stays alive as long as the stream.
  NetStream(tcp::socket s, std::shared_ptr<ssl::context> ctx)
      : sock_(std::move(s)), ctx_(std::move(ctx)), tls_(std::make_unique<ssl::stream<DeadlineSocket&>>(sock_, *ctx_)) {}

  NetStream(const NetStream&) = delete;
  NetStream& operator=(const NetStream&) = delete;

  executor_type get_executor() { return sock_.get_executor(); }
  tcp::socket& lowest_layer() { return sock_.socket(); }
  tcp::socket& socket() { return sock_.socket(); }
  DeadlineSocket& deadline_socket() { return sock_; }
  bool is_tls() const { return tls_ != nullptr; }
  ssl::stream<DeadlineSocket&>& tls() { return *tls_; }
  SSL* native_ssl() { return tls_ ? tls_->native_handle() : nullptr; }

  void SetTimeout(std::chrono::nanoseconds d) { sock_.SetTimeout(d); }
  void SetPreread(std::string bytes) {
    preread_ = std::move(bytes);
    preread_pos_ = 0;
  }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          if (preread_pos_ < preread_.size()) {
            size_t n = asio::buffer_copy(b, asio::buffer(preread_.data() + preread_pos_, preread_.size() - preread_pos_));
            preread_pos_ += n;
            auto ex = asio::get_associated_executor(handler, get_executor());
            asio::post(ex, [h = std::move(handler), n]() mutable { h(error_code{}, n); });
            return;
          }
          if (tls_)
            tls_->async_read_some(b, std::move(handler));
          else
            sock_.async_read_some(b, std::move(handler));
        },
        token, b);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& b, Token&& token) {
    return asio::async_initiate<Token, void(error_code, size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (tls_)
            tls_->async_write_some(b, std::move(handler));
          else
            sock_.async_write_some(b, std::move(handler));
        },
        token, b);
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& b, error_code& ec) {
    if (preread_pos_ < preread_.size()) {
      size_t n = asio::buffer_copy(b, asio::buffer(preread_.data() + preread_pos_, preread_.size() - preread_pos_));
      preread_pos_ += n;
      ec = {};
      return n;
    }
    return tls_ ? tls_->read_some(b, ec) : sock_.read_some(b, ec);
  }
  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& b, error_code& ec) {
    return tls_ ? tls_->write_some(b, ec) : sock_.write_some(b, ec);
  }

  // Wakes every blocked operation and makes later ones fail; safe from any
  // thread, any number of times, until Close.
  void Abort() NW_EXCLUDES(fd_mu_);
  // Closes the descriptor. Only the owner calls it, once no operation runs.
  void Close() NW_EXCLUDES(fd_mu_);
  // Calls f with the socket's descriptor while it cannot be closed, and
  // tells whether it was still open: safe from any thread, while
  // socket().native_handle() is only for the thread that may close it (a
  // closed descriptor's number may already be another connection's).
  template <class F>
  bool WithDescriptor(F&& f) NW_EXCLUDES(fd_mu_) {
    MutexLock l(fd_mu_);
    if (closed_) return false;
    f(sock_.socket().native_handle());
    return true;
  }

 private:
  DeadlineSocket sock_;
  std::shared_ptr<ssl::context> ctx_;
  std::unique_ptr<ssl::stream<DeadlineSocket&>> tls_;
  std::string preread_;
  size_t preread_pos_ = 0;
  Mutex fd_mu_;  // Abort against Close
  bool closed_ NW_GUARDED_BY(fd_mu_) = false;
};

// How Beast closes a NetStream (websocket time-outs).
inline void beast_close_socket(NetStream& s) { s.Close(); }

// Websocket teardown over a NetStream: TLS close_notify where TLS runs,
// then the TCP teardown.
void teardown(boost::beast::role_type role, NetStream& s, error_code& ec);

template <class Handler>
void async_teardown(boost::beast::role_type role, NetStream& s, Handler&& h) {
  if (s.is_tls()) {
    s.tls().async_shutdown(
        [h = std::forward<Handler>(h)](error_code ec) mutable {
          // A peer that closes TCP without its own close_notify is normal.
          if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = {};
          h(ec);
        });
    return;
  }
  boost::beast::websocket::async_teardown(role, s.socket(), std::forward<Handler>(h));
}

}  // namespace nw::http::detail

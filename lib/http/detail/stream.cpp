/*
 * Implements the blocking socket calls with their deadline, and the shutdown and closing of a
 * stream. A read or write goes through Retry, which tries the call first and polls in WaitReady
 * only when it would block.
 */
#include "http/detail/stream.hpp"

#include <cerrno>

namespace nw::http::detail {

bool DeadlineSocket::WaitReady(short events, error_code& ec) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline_ != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      // The milliseconds are rounded down, so one is added to sleep past the deadline rather than
      // wake just before it: 5.7 ms left gives 5 and polls for 6. The cap keeps the value within
      // an int, and the loop covers longer waits.
      timeout_ms = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p{sock_.native_handle(), events, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;  // ready, or an error/hang-up that the next call reports
    if (r == 0) continue;    // re-check the deadline
    if (errno == EINTR) continue;
    ec = error_code(errno, boost::system::system_category());
    return false;
  }
}

template <class Op>
size_t DeadlineSocket::Retry(short events, error_code& ec, Op op) {
  for (;;) {
    ssize_t r = op();
    if (r >= 0) {
      ec = {};
      return static_cast<size_t>(r);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!WaitReady(events, ec)) return 0;
      continue;
    }
    ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}

size_t DeadlineSocket::ReadSome(char* p, size_t n, error_code& ec) {
  size_t got = Retry(POLLIN, ec, [&] { return ::recv(sock_.native_handle(), p, n, 0); });
  // recv returns 0 at end of stream, which Retry passes on as success; read_some skips empty
  // buffers, so 0 is not an empty read there.
  if (!ec && got == 0) ec = asio::error::eof;
  return got;
}

size_t DeadlineSocket::WriteSome(iovec* iov, int n, error_code& ec) {
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = static_cast<size_t>(n);
  return Retry(POLLOUT, ec, [&] { return ::sendmsg(sock_.native_handle(), &msg, MSG_NOSIGNAL); });
}

void NetStream::Abort() {
  // Close takes the same lock, so the descriptor cannot be closed and its number reused between
  // the check and the shutdown.
  MutexLock l(fd_mu_);
  if (closed_) return;
  ::shutdown(sock_.socket().native_handle(), SHUT_RDWR);
}

void NetStream::Close() {
  MutexLock l(fd_mu_);
  if (closed_) return;
  closed_ = true;
  error_code ec;
  sock_.socket().close(ec);
}

void teardown(boost::beast::role_type role, NetStream& s, error_code& ec) {
  if (s.is_tls()) {
    s.tls().shutdown(ec);
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) ec = {};
    return;
  }
  boost::beast::websocket::teardown(role, s.socket(), ec);
}

}  // namespace nw::http::detail

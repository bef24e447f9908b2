// The fleet's servers, shared by its files: fleet.cpp runs the listeners
// and the devices' connections, fleet_control.cpp the control endpoint;
// the sessions (fleet_sessions.hpp) are compiled once for plain
// connections (fleet_plain*.cpp) and once for TLS (fleet_tls*.cpp): each
// is a large unit to compile on its own, so they are spread over several
// files.
#pragma once

#include "devicesim/fleet.hpp"

#include <utility>  // before Asio: its awaitable needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>

#include "devicesim/control.hpp"
#include "devicesim/lan_identity.hpp"
#include "devicesim/tls.hpp"
#include "devicesim/tunnel.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"


namespace nw::devicesim {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
using Strand = asio::strand<asio::io_context::executor_type>;
using boost::system::error_code;

namespace fleet_internal {

inline constexpr size_t kMaxBody = 8u << 20;          // bodies that are not streamed
inline constexpr size_t kUploadKeep = 64u << 10;      // bytes kept of each uploaded part
inline constexpr auto kIdleTimeout = std::chrono::seconds(30);
inline constexpr auto kIoTimeout = std::chrono::seconds(120);
inline constexpr size_t kRefusedBodyDrain = 4 * 1024 * 1024;
inline constexpr int kHttp = 0, kHttps = 1;
inline const char* const kSchemes[] = {"http", "https"};


// One open connection, so that a device going off the network can close it.
struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(asio::any_io_executor ex, int scheme) : ex(std::move(ex)), scheme(scheme) {}
  asio::any_io_executor ex;  // the connection's strand
  int scheme;
  tcp::socket* sock = nullptr;          // set and cleared on the strand
  asio::steady_timer* delay = nullptr;   // while an answer waits
  void Close() {
    asio::post(ex, [self = shared_from_this()] {
      if (self->sock != nullptr) {
        error_code ec;
        self->sock->shutdown(tcp::socket::shutdown_both, ec);
        self->sock->close(ec);
      }
      if (self->delay != nullptr) self->delay->cancel();
    });
  }
};

}  // namespace fleet_internal

struct Fleet::Node {
  Node(size_t index, std::unique_ptr<Device> d, asio::io_context& io)
      : index(index), dev(std::move(d)), strand(asio::make_strand(io)), timer(strand) {}
  size_t index;
  std::unique_ptr<Device> dev;
  KeyPtr key;
  CertPtr cert;
  Strand strand;
  std::shared_ptr<tcp::acceptor> acceptors[2];
  uint16_t ports[2] = {0, 0};
  std::atomic<bool> rebooting{false};  // written on the strand
  std::vector<std::function<void(Device&)>> on_boot;
  asio::steady_timer timer;
  std::mutex conns_mu;
  std::vector<std::weak_ptr<fleet_internal::Conn>> conns;
};

struct Fleet::Impl {
  explicit Impl(FleetOptions o) : options(std::move(o)), ssl_ctx(ssl::context::tls_server), router(nonces, jpegs) {}
  FleetOptions options;
  ssl::context ssl_ctx;
  NonceSource nonces;
  JpegMaker jpegs;
  Router router;
  std::vector<std::thread> threads;
  std::shared_ptr<tcp::acceptor> control;
  uint16_t control_port = 0;
  std::unique_ptr<asio::steady_timer> housekeeping;
  std::atomic<int> running{0};  // sessions and accept loops still alive
  std::atomic<bool> stopping{false};
  bool started = false;
  // Last, so that it goes first: destroying it destroys the frames of
  // sessions that never ended, which still count themselves in `running`.
  asio::io_context io;
};

namespace fleet_internal {

struct Running {
  explicit Running(std::atomic<int>& c) : c(c) { ++c; }
  ~Running() { --c; }
  std::atomic<int>& c;
};

inline void Log(const std::string& s) { std::fprintf(stderr, "devicesim: %s\n", s.c_str()); }

template <class Stream>
awaitable<void> WaitClosed(Stream& stream, beast::tcp_stream& lowest) {
  lowest.expires_never();
  char sink[512];
  for (;;) {
    error_code ec;
    co_await stream.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
  }
}

inline awaitable<void> Sleep(std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}

// Waits before an answer; ends early when the connection is closed.
inline awaitable<void> Delay(Conn& conn, std::chrono::milliseconds d) {
  if (d.count() <= 0) co_return;
  asio::steady_timer t(co_await asio::this_coro::executor);
  t.expires_after(d);
  conn.delay = &t;
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
  conn.delay = nullptr;
}

struct SessionEnv {
  Fleet& fleet;
  Fleet::Impl& impl;
  Fleet::Node& node;
  Device& dev;
};

// One connection's requests until it closes (fleet_plain.cpp, fleet_tls.cpp).
awaitable<void> ServePlain(SessionEnv env, Conn& conn, beast::tcp_stream& stream);
awaitable<void> ServeTLS(SessionEnv env, Conn& conn, beast::ssl_stream<beast::tcp_stream>& stream);

// The control endpoint's connections until the acceptor closes
// (fleet_control.cpp).
awaitable<void> ControlAccept(Fleet& fleet, Fleet::Impl& impl, std::shared_ptr<tcp::acceptor> acc);

}  // namespace fleet_internal
}  // namespace nw::devicesim

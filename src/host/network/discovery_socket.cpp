#include "host/network/discovery_socket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/post.hpp>

#include "log/log.hpp"
#include "util/format.hpp"

namespace nw::network {

namespace asio = boost::asio;
using udp = asio::ip::udp;

DiscoverySocket::DiscoverySocket() : netConn_(io_) {}

DiscoverySocket::~DiscoverySocket() { (void)Close(); }  // a destructor has no one to tell

Result<std::unique_ptr<DiscoverySocket>> DiscoverySocket::NewDiscoverySocket(const std::string& address,
                                                                             const std::string& localAddress,
                                                                             int port) {
  std::string where = Sprintf("listen udp4 %s:%d", address, port);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(address, ec);
  if (ec) return Err("%s: %s", where, ec.message());
  std::unique_ptr<DiscoverySocket> s(new DiscoverySocket());
  s->netConn_.open(udp::v4(), ec);
  // A group address binds the wildcard address with the port, shared with
  // other sockets (other programs speak mDNS too): the socket then receives
  // the group's datagrams and the unicast answers sent to its port, which is
  // how a searcher that sends from its group socket hears the replies.
  udp::endpoint local(addr, static_cast<uint16_t>(port));
  if (!ec && addr.is_multicast()) {
    s->netConn_.set_option(asio::socket_base::reuse_address(true), ec);
    local = udp::endpoint(asio::ip::address_v4::any(), static_cast<uint16_t>(port));
  }
  if (!ec) s->netConn_.bind(local, ec);
  if (ec) return Err("%s: %s", where, ec.message());
  s->localPort_ = s->netConn_.local_endpoint(ec).port();
  s->netConn_.set_option(asio::socket_base::receive_buffer_size(524288), ec);
  if (!ec) s->netConn_.set_option(asio::socket_base::send_buffer_size(65536), ec);
  if (ec) return Err("%s: %s", where, ec.message());
  auto ifs = network::Interfaces();
  if (!ifs) return Unexpected(ifs.error());
  s->interfaces_ = std::move(*ifs);
  if (auto j = s->JoinGroup(address, localAddress); !j) nw::log::Debugf("Failed to join multicast: %s", j.error());
  return s;
}

Result<void> DiscoverySocket::JoinGroup(const std::string& address, const std::string& localAddress) {
  boost::system::error_code ec;
  netConn_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) netConn_.set_option(asio::ip::multicast::hops(31), ec);
  if (ec) return Err("%s", ec.message());
  auto group = asio::ip::make_address_v4(address, ec);
  if (ec) return Err("%s", ec.message());
  std::optional<uint32_t> only;
  if (!localAddress.empty()) {
    auto l = asio::ip::make_address_v4(localAddress, ec);
    only = ec ? 0xFFFFFFFFu : l.to_uint();  // not IPv4: matches no interface
  }
  bool joined = false;
  for (auto& i : interfaces_) {
    if (only) {
      bool has = false;
      for (auto& [a, m] : i.IPv4) has = has || a == *only;
      if (!has) continue;
    }
    ip_mreqn req{};
    req.imr_multiaddr.s_addr = htonl(group.to_uint());
    req.imr_ifindex = i.Index;
    if (::setsockopt(netConn_.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) != 0) {
      nw::log::Debugf("Problem joining group for interface %v", InterfaceDescription(i));
      continue;
    }
    nw::log::Debugf("Joined multicast group on interface %v", InterfaceDescription(i));
    joined = true;
  }
  if (!joined) return Err("could not join multicast on any interface");
  return {};
}

Result<Datagram> DiscoverySocket::ReadIntoBuffer(std::span<char> buffer,
                                                 std::optional<std::chrono::system_clock::time_point> deadline) {
  {
    std::lock_guard l(mu_);
    if (closed_) return Err("read udp: use of closed network connection");
    reading_ = true;
  }
  udp::endpoint sender;
  std::optional<boost::system::error_code> result;
  size_t n = 0;
  netConn_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), sender,
                              [&](const boost::system::error_code& ec, size_t size) {
                                result = ec;
                                n = size;
                              });
  io_.restart();
  bool timedOut = false;
  if (deadline) {
    io_.run_for(std::max(std::chrono::nanoseconds(0), *deadline - std::chrono::system_clock::now()));
    if (!result) {
      timedOut = true;
      boost::system::error_code ignored;
      netConn_.cancel(ignored);
      io_.restart();
      io_.run();
    }
  } else {
    io_.run();
  }
  bool closed;
  {
    std::lock_guard l(mu_);
    reading_ = false;
    closed = closed_;
    if (closed) {
      boost::system::error_code ignored;
      netConn_.close(ignored);
    }
  }
  if (result && !*result) return Datagram{std::string_view(buffer.data(), n), sender.address().to_string() + ":" + std::to_string(sender.port()), -1};
  if (closed) return Err("read udp: use of closed network connection");
  if (timedOut) return Err("read udp %s: i/o timeout", netConn_.local_endpoint().address().to_string());
  return Err("read udp: %s", result ? result->message() : "no answer");
}

Result<void> DiscoverySocket::Write(const std::string& address, int port, std::string_view data) {
  std::lock_guard l(mu_);
  if (closed_) return Err("write udp: use of closed network connection");
  boost::system::error_code ec;
  auto addr = asio::ip::make_address_v4(address, ec);
  if (ec) return Err("write udp %s:%d: %s", address, port, ec.message());
  udp::endpoint dest(addr, static_cast<uint16_t>(port));
  std::optional<Error> last;
  for (auto& i : interfaces_) {
    ip_mreqn req{};
    req.imr_ifindex = i.Index;
    if (::setsockopt(netConn_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &req, sizeof req) != 0) {
      last = Errorf("set outgoing interface %s: %s", i.Name, std::system_category().message(errno));
      continue;
    }
    timeval tv{1, 0};  // the write deadline: one second per interface
    if (::setsockopt(netConn_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      last = Errorf("set write deadline: %s", std::system_category().message(errno));
      continue;
    }
    netConn_.send_to(asio::buffer(data.data(), data.size()), dest, 0, ec);
    if (ec) last = Errorf("write udp %s:%d via %s: %s", address, port, i.Name, ec.message());
  }
  if (last) return Unexpected(*last);
  return {};
}

Result<void> DiscoverySocket::Close() {
  std::lock_guard l(mu_);
  if (closed_) return {};
  closed_ = true;
  interfaces_.clear();
  boost::system::error_code ec;
  if (reading_) {
    // The reader's own thread runs the io_context: let it cancel and close.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      netConn_.cancel(ignored);
    });
    return {};
  }
  netConn_.close(ec);
  if (ec) return Err("close udp: %s", ec.message());
  return {};
}

}  // namespace nw::network

#pragma once
// The discovery socket: one IPv4 UDP socket that joins a multicast group on
// every suitable interface and sends each datagram out of every one of them.
//
// One thread may read while another writes; Close from a third thread ends a
// blocked read. Interfaces are fixed when the socket is made.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "host/network/network.hpp"
#include "util/error.hpp"

namespace nw::network {

struct Datagram {
  std::string_view Data;  // the filled front of the caller's buffer
  std::string Sender;     // "10.0.0.5:5353"
  int InterfaceIndex = -1;  // the arrival interface is not reported
};

class DiscoverySocket {
 public:
  // `address` is both the local address bound and the group joined (a
  // group binds the wildcard address with `port`, shared with other
  // sockets, so unicast answers to that port arrive too);
  // `localAddress`, when not empty, limits the joins to the interfaces that
  // carry that IPv4 address; `port` 0 lets the system choose (LocalPort
  // tells which). A socket that joins no group is still returned: it sends
  // and receives unicast.
  static Result<std::unique_ptr<DiscoverySocket>> NewDiscoverySocket(const std::string& address,
                                                                     const std::string& localAddress, int port);
  ~DiscoverySocket();

  // Reads one datagram; with a deadline, waits at most until then.
  Result<Datagram> ReadIntoBuffer(std::span<char> buffer,
                                  std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);
  // Sends `data` to address:port once per interface; the last failure, if
  // any, is returned after trying every interface.
  Result<void> Write(const std::string& address, int port, std::string_view data);
  Result<void> Close();

  int LocalPort() const { return localPort_; }
  const std::vector<Interface>& Interfaces() const { return interfaces_; }

 private:
  DiscoverySocket();
  Result<void> JoinGroup(const std::string& address, const std::string& localAddress);

  boost::asio::io_context io_;
  boost::asio::ip::udp::socket netConn_;
  std::vector<Interface> interfaces_;
  int localPort_ = 0;
  std::mutex mu_;  // Write and Close; state below
  bool closed_ = false;
  bool reading_ = false;
};

}  // namespace nw::network

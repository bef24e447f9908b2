#pragma once
// One listening window of a multicast discovery method (Bonjour, SSDP): on
// an open discovery socket a sender sends the method's probes on their
// schedule while the receiver hands every datagram that arrives within the
// window to the method's reader.
//
//   discovery::Window w{.time = *time, .destination = "224.0.0.251", .port = 5353, .probes = ...};
//   discovery::RunWindow(ctx, socket, w, [&](const Context& window, std::string_view data,
//                                            const std::string& sender) { ... });
//
// The window ends its length after the receiver started, or with `ctx`;
// both go through the given clock. Its end closes the socket, which ends a
// blocked read; the sender is stopped and joined before RunWindow returns.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/network/discovery_socket.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"

namespace nw::discovery {

// One probe: sent `wait` after the previous one (or after the start).
struct Probe {
  Nanos wait{};
  std::string name;  // in the send-failure line: "Error when sending <name> probe message: ..."
  std::string data;
};

struct Window {
  TimeSource& time;
  Nanos length = std::chrono::seconds(7);
  std::string destination;
  int port = 0;
  std::vector<Probe> probes;
  // Bytes read per datagram; a longer one is cut to this.
  size_t bufferSize = 4096;
  // How a failed probe send is reported; unset: DEBUG "Error when sending
  // <name> probe message: <error>".
  std::function<void(const Probe&, const Error&)> sendFailed{};
};

// `window` is the window's own context (it ends with the window), for work
// that the reader starts and that must not outlive the window.
using DatagramFunc =
    std::function<void(const Context& window, std::string_view data, const std::string& sender)>;

// Runs the window; fails only when the sender cannot be started.
Result<void> RunWindow(const Context& ctx, const std::shared_ptr<network::DiscoverySocket>& socket,
                       const Window& window, const DatagramFunc& onDatagram);

// Reads datagrams from `socket` into a buffer of `bufferSize` bytes and
// hands each to `onDatagram` until `ctx` ends (which closes the socket),
// `onDatagram` returns false, or a read fails: a failure is logged at ERROR
// "Could not read UDP packet from socket, %s" unless it is the socket's
// closing. The socket is closed when it returns.
void ReceiveUntilDone(const Context& ctx, const std::shared_ptr<network::DiscoverySocket>& socket, size_t bufferSize,
                      const std::function<bool(std::string_view data, const std::string& sender)>& onDatagram);

// The sender's address without the port ("10.0.0.5:5353" -> "10.0.0.5").
std::string_view SenderAddress(std::string_view sender);

}  // namespace nw::discovery

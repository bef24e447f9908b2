#pragma once
// The fleet's discovery responders on the LAN: for every device a UDP
// socket on its own address for mDNS (port 5353) and one for SSDP (port
// 1900), and, when the fleet runs in a network namespace of its own, one
// listener per protocol on the multicast group, joined on every multicast
// interface of the namespace. Answers leave from the device's own socket,
// so from its address. Every datagram received is kept in a bounded log;
// malformed ones are ignored and counted.
//
// On the host's own network namespace nothing joins a group and nothing is
// sent to one: the devices answer only unicast queries on loopback.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "devicesim/lan_identity.hpp"
#include "util/error.hpp"

namespace nw::devicesim {

// True when this process runs in a network namespace other than that of
// process 1 (one that a test or an operator made for the simulator); where
// process 1's namespace cannot be read, when it runs in one made with
// `ip netns add`.
bool InOwnNetworkNamespace();

// One datagram as the log keeps it.
struct LanDatagram {
  uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  std::string protocol;  // "mdns" or "ssdp"
  std::string sender;    // "10.77.1.1:40000"
  std::string to;        // "224.0.0.251:5353", or the device's address and port
  size_t size = 0;
  std::string bytes;     // the first kLogBytes bytes
  std::string ignored;   // why it was ignored; empty when it was read
};

class LanLog {
 public:
  static constexpr size_t kEntries = 4096;
  static constexpr size_t kLogBytes = 2048;
  uint64_t Add(LanDatagram d);
  void SetIgnored(uint64_t seq, const std::string& why);
  nlohmann::ordered_json After(uint64_t seq) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::deque<LanDatagram> entries_;
  uint64_t next_ = 1;
};

struct LanCounters {
  std::atomic<uint64_t> received{0}, ignored{0}, answers{0}, announcements{0}, rate_limited{0}, dropped{0},
      send_errors{0};
  nlohmann::ordered_json Json() const;
};

class Lan {
 public:
  struct Options {
    bool multicast = false;  // join the groups and send to them
    // Upper bound of the announcements' random start, so that a large
    // fleet does not speak all at once.
    std::chrono::milliseconds announce_spread{250};
  };
  // The device's identity while it is on the network, else nothing.
  using IdentitySource = std::function<std::optional<LanIdentity>()>;

  Lan(boost::asio::io_context& io, Options options);
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  // Before Start: one device, its strand and where its identity comes from.
  void AddDevice(const std::string& address, boost::asio::any_io_executor strand, IdentitySource identity);
  // Opens the sockets and starts reading; announces the devices whose
  // variants ask for it. A device whose sockets cannot be opened is
  // logged and left silent; a group listener that cannot be opened fails.
  Result<void> Start();
  // Sends the device's mDNS announcement and SSDP NOTIFY now (multicast
  // only). `automatic`: only when its variants ask for announcements.
  void Announce(size_t index, bool automatic);

  const LanLog& Log() const { return log_; }
  LanLog& Log() { return log_; }
  nlohmann::ordered_json Stats() const;
  bool Multicast() const { return options_.multicast; }

  struct DeviceState;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  Options options_;
  LanLog log_;
};

}  // namespace nw::devicesim

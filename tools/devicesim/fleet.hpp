#pragma once
// The running fleet: one process, one I/O context on a few threads, and for
// every device an HTTP and an HTTPS listener on its own loopback address.
// Devices go off the network (refused connections) while they restart or
// install firmware, or when a test takes them offline.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devicesim/auth.hpp"
#include "devicesim/cgi.hpp"
#include "devicesim/fleet_plan.hpp"
#include "devicesim/jpeg.hpp"
#include "devicesim/lan.hpp"
#include "util/error.hpp"

namespace nw::devicesim {

struct FleetOptions {
  int threads = 4;
  std::string control_address = "127.0.0.1";
  int control_port = 0;  // 0: the system picks one; -1: no control endpoint
  bool multicast = false;  // discovery responders join the groups (in a namespace of its own)
};

class Fleet {
 public:
  Fleet(FleetPlan plan, FleetOptions options);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Makes the TLS identities, binds every listener and the control
  // endpoint, and starts the threads. Fails, with nothing left listening,
  // when any address cannot be bound.
  Result<void> Start();
  // Closes every listener and connection and joins the threads.
  void Stop();

  uint16_t ControlPort() const;
  // Devices with their bound ports, as the control endpoint lists them.
  nlohmann::ordered_json DeviceList() const;

  struct Node;
  Node* Find(const std::string& id);  // by serial (any letter case) or address
  const std::vector<std::unique_ptr<Node>>& Nodes() const { return nodes_; }

  // Run-time changes, from the control endpoint.
  Result<void> PatchVariants(Node& n, const nlohmann::json& patch);
  void Restart(Node& n, Reboot r);
  Device& DeviceOf(Node& n);
  std::string CertificateOf(const Node& n) const;
  // The discovery responders; null before Start.
  Lan* LanResponders() { return lan_.get(); }
  size_t IndexOf(const Node& n) const;
  nlohmann::ordered_json NodeSummary(const Node& n) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<std::unique_ptr<Node>> nodes_;
  std::unique_ptr<Lan> lan_;
  bool shared_key_ = false;
};

}  // namespace nw::devicesim

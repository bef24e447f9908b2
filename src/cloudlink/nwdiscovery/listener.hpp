#pragma once
// The receiving side of the LAN announcements: collects the nodewards of
// the local network, passively from the group and actively by asking with
// discover requests, and publishes each announcement once per announcer ID
// per 5 s (the three copies of an announcement, and the group and unicast
// copies of an answer, are one).
//
//   auto l = nwdiscovery::ClientHandler::New();
//   auto found = l->Observe();
//   l->StartPassiveListen(ctx);           // until ctx ends
//   l->SendActiveDiscoveryRequest(ctx);   // one request round, 5 s
//   while (auto a = found.WaitNext(ctx)) ...
//   l->Stop();
//
// Every receive loop takes at most 10 datagrams per second (200 at once)
// and drops the rest, whatever the LAN sends.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cloudlink/nwdiscovery/packet.hpp"
#include "host/network/discovery_socket.hpp"
#include "observable/observable.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"

namespace nw::nwdiscovery {

// One reported announcement.
struct NwAnnouncement {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string OrgID;
  std::string OrgName;
  std::string Source;  // the sender's IPv4 address
  int64_t APIPort = 0;
  std::string NWTime;  // as received
  std::string GQLVersion;
  bool operator==(const NwAnnouncement&) const = default;
};

struct ClientOptions {
  TimeSourcePtr Time = SystemTime();
  // The group's port (6801); tests on a shared host use one of their own.
  int MulticastPort = kMulticastPort;
};

class ClientHandler {
 public:
  using Options = ClientOptions;
  static std::shared_ptr<ClientHandler> New(Options options = {});
  ~ClientHandler();
  ClientHandler(const ClientHandler&) = delete;
  ClientHandler& operator=(const ClientHandler&) = delete;

  // Listens to the group on a thread of its own until `ctx` ends.
  void StartPassiveListen(const Context& ctx);
  // Sends the discover request three times (at about 300, 600 and 900 ms)
  // and reads the answers, on a thread of its own, for 5 s or until `ctx`
  // ends.
  void SendActiveDiscoveryRequest(const Context& ctx);
  observable::Stream<NwAnnouncement> Observe() const { return observable_.Observe(); }
  // Ends the listening and joins its threads.
  Result<void> Stop(Nanos bound = Nanos::max());

  // Handles one datagram from `sender` ("ip:port"), as the receive loops
  // do.
  void HandlePacket(std::string_view data, const std::string& sender);

 private:
  explicit ClientHandler(Options options) : options_(std::move(options)) {}
  void Receive(const Context& ctx, const std::shared_ptr<network::DiscoverySocket>& socket);
  void HandleAnnouncement(const AnnouncePacket& p, const std::string& sender);

  const Options options_;
  observable::Property<NwAnnouncement> observable_{"LAN announcements"};
  std::mutex lock_;  // nodewards_
  std::map<std::string, SteadyTime> nodewards_;
  Group group_;
};

}  // namespace nw::nwdiscovery

#pragma once
// The LAN announcer: tells the hosts of the local network that this
// nodeward is there, so that management tools and the finder find it
// without knowing its address.
//
//   auto a = nwdiscovery::ServerHandler::NewServerHandler(37080, 4144, store->ObserveRealtime<types::Site>());
//   a->SetAnnounceInfoProvider([p] { return ...; });
//   a->StartAnnouncing(root);      // periodic, answers, site-change bursts, "/discovery"
//   a->StartBurstAnnouncing();     // four announcements, 3 s apart
//   a->Stop(bound);
//
// What goes out:
//  - an announcement to the group 3 s after the start and every 60 s after;
//  - a burst (at 0, 3, 6 and 9 s) when asked, and on a change of the site
//    record more than 20 s after the start;
//  - for a discover request (a datagram that begins with the 17 discover
//    bytes), after a random 0 to 299 ms, an announcement to the group and
//    one by unicast to the requester's address and port; one answer per
//    requester address and port per 5 s, within a listening cycle of 60 s;
//  - the announcement as JSON at "/discovery" and every path below it, on
//    the HTTP-discovery port.
// Each announcement is written three times, 300 ms apart, on every
// suitable interface. Two token buckets bound the load whatever the LAN
// sends: multicast announcements 3 at once then 1 per 5 s (a send without a
// token is dropped), answers 50 at once then 1 per second.
//
// Threads: the periodic announcer, the site-change monitor and the request
// listener on the handler's group; sends on a small pool of its own; bursts
// and answer delays on the clock's timers; the HTTP server on its own loop.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "cloudlink/nwdiscovery/packet.hpp"
#include "host/network/discovery_socket.hpp"
#include "http/server.hpp"
#include "ratelimit/token_bucket.hpp"
#include "storage/eventsource/store.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/group.hpp"
#include "util/workerpool.hpp"

namespace nw::nwdiscovery {

using AnnounceInfoProvider = std::function<AnnounceInfo()>;

// Sends one announcement to host:port; runs on the announcer's send pool.
using TransmitFunc =
    std::function<void(const Context& ctx, const std::string& host, int port, const std::string& packet)>;

struct ServerOptions {
  TimeSourcePtr Time = SystemTime();
  // The group's port (6801); tests on a shared host use one of their own.
  int MulticastPort = kMulticastPort;
  // Unset: a discovery socket of its own per send, the packet written
  // three times with a pause of 300 ms after each.
  TransmitFunc Transmit{};
  // The pause before an answer; unset: uniform whole milliseconds 0 to 299.
  std::function<Nanos()> AnswerDelay{};
  // What a failing "/discovery" server does 300 s after its failure;
  // unset: the service restarts.
  std::function<void()> Restart{};
  // Where "/discovery" listens ("" every address); the port is httpPort.
  std::string HTTPHost{};
};

class ServerHandler {
 public:
  using Options = ServerOptions;

  // Prepares the announcer and its "/discovery" server; nothing goes out
  // before StartAnnouncing. `kelPort` is kept; the announced "kelport"
  // comes from the provider.
  static std::shared_ptr<ServerHandler> NewServerHandler(int httpPort, int kelPort, eventsource::EventStream siteStream,
                                                         Options options = {});
  ~ServerHandler();
  ServerHandler(const ServerHandler&) = delete;
  ServerHandler& operator=(const ServerHandler&) = delete;

  // The next packet built uses `provider`.
  void SetAnnounceInfoProvider(AnnounceInfoProvider provider);
  // Starts the periodic announcer, the request listener, the site-change
  // monitor and the "/discovery" server. Once only; a second call does
  // nothing.
  Result<void> StartAnnouncing(const Context& ctx);
  // Starts one burst, whether or not StartAnnouncing ran.
  void StartBurstAnnouncing();
  // Ends every thread, timer and the server, within `bound`.
  Result<void> Stop(Nanos bound = Nanos::max());

  // The packet as it would go out now.
  std::string AnnouncePacket();
  int HTTPPort() const;
  int KelPort() const { return kelPort_; }
  // Changes of the site record taken so far.
  uint64_t SiteChangesTaken() const { return siteChanges_.load(); }

  struct Core;

 private:
  ServerHandler(int httpPort, int kelPort, eventsource::EventStream siteStream, Options options);
  void Listen(const Context& ctx);
  void ListenCycle(const Context& cycle, std::shared_ptr<network::DiscoverySocket> socket);
  void MonitorSite(const Context& ctx, SteadyTime start);
  void ServeHTTP(const Context& ctx);

  const int kelPort_;
  std::shared_ptr<Core> core_;
  eventsource::EventStream siteStream_;
  std::unique_ptr<http::Server> httpServer_;
  std::string httpHost_;
  std::function<void()> restart_;
  Context life_ = Context::Background();  // ends at Stop
  CancelFunc endLife_;
  std::mutex mu_;  // started_, stopped_
  bool started_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> siteChanges_{0};
  Group group_;
};

}  // namespace nw::nwdiscovery

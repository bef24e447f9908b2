#include "cloudlink/nwdiscovery/listener.hpp"

#include "inventory/discovery/listener.hpp"
#include "log/log.hpp"
#include "ratelimit/token_bucket.hpp"

namespace nw::nwdiscovery {

using namespace std::chrono_literals;

namespace {

constexpr Nanos kRepeatQuiet = 5s;
constexpr Nanos kActiveWindow = 5s;
constexpr Nanos kRequestPause = 300ms;
// Announcer IDs remembered: beyond this many, those older than the quiet
// time are forgotten, so a flood of made-up IDs costs bounded memory.
constexpr size_t kMaxRemembered = 1024;

}  // namespace

std::shared_ptr<ClientHandler> ClientHandler::New(Options options) {
  return std::shared_ptr<ClientHandler>(new ClientHandler(std::move(options)));
}

ClientHandler::~ClientHandler() { (void)Stop(); }

Result<void> ClientHandler::Stop(Nanos bound) { return group_.Stop(bound); }

void ClientHandler::StartPassiveListen(const Context& ctx) {
  group_.Reap();
  auto started = group_.Go(ctx, "lan-listen", [this](const Context& c) {
    auto opened = network::DiscoverySocket::NewDiscoverySocket(kMulticastAddress, "", options_.MulticastPort);
    if (!opened) {
      nw::log::Warnf("Could not open socket: %s", opened.error());
      return;
    }
    Receive(c, std::shared_ptr<network::DiscoverySocket>(std::move(*opened)));
  });
  if (!started) nw::log::Warnf("Could not start listening: %v", started.error());
}

void ClientHandler::SendActiveDiscoveryRequest(const Context& ctx) {
  group_.Reap();
  auto started = group_.Go(ctx, "lan-discover", [this](const Context& c) {
    auto opened = network::DiscoverySocket::NewDiscoverySocket(kMulticastAddress, "", 0);
    if (!opened) {
      nw::log::Warnf("Could not open socket: %s, %s", kMulticastAddress, opened.error());
      return;
    }
    std::shared_ptr<network::DiscoverySocket> socket = std::move(*opened);
    discovery::Probe request{.wait = kRequestPause, .name = "discover", .data = std::string(kDiscoverPacket)};
    discovery::Window w{.time = *options_.Time,
                        .length = kActiveWindow,
                        .destination = kMulticastAddress,
                        .port = options_.MulticastPort,
                        .probes = {request, request, request},
                        .bufferSize = kReadBufferSize,
                        .sendFailed = [](const discovery::Probe&, const Error& e) {
                          nw::log::Warnf("Failed to send announce packet, %v", e);
                        }};
    ratelimit::TokenBucket bucket(10, 200, options_.Time);
    auto ran = discovery::RunWindow(c, socket, w, [&](const Context&, std::string_view data, const std::string& sender) {
      if (bucket.Allow()) HandlePacket(data, sender);
    });
    if (!ran) nw::log::Warnf("%v", ran.error());
  });
  if (!started) nw::log::Warnf("Could not start a discovery: %v", started.error());
}

void ClientHandler::Receive(const Context& ctx, const std::shared_ptr<network::DiscoverySocket>& socket) {
  ratelimit::TokenBucket bucket(10, 200, options_.Time);
  discovery::ReceiveUntilDone(ctx, socket, kReadBufferSize, [&](std::string_view data, const std::string& sender) {
    if (bucket.Allow()) HandlePacket(data, sender);
    return true;
  });
}

void ClientHandler::HandlePacket(std::string_view data, const std::string& sender) {
  auto p = DecodeAnnouncePacket(data);
  if (!p) {
    nw::log::Warnf("Failed to parse packet: %s", p.error().Message());
    return;
  }
  if (p->PacketType == kPacketTypeAnnounce)
    HandleAnnouncement(*p, sender);
  else if (p->PacketType != kPacketTypeDiscover)  // other finders' requests
    nw::log::Warnf("Unknown package type: %+v", *p);
}

void ClientHandler::HandleAnnouncement(const AnnouncePacket& p, const std::string& sender) {
  std::string source = sender.substr(0, sender.find(':'));
  SteadyTime now = options_.Time->Steady();
  {
    std::lock_guard l(lock_);
    if (auto it = nodewards_.find(p.ID); it != nodewards_.end() && now - it->second < kRepeatQuiet) return;
    if (nodewards_.size() >= kMaxRemembered)
      std::erase_if(nodewards_, [&](const auto& e) { return now - e.second >= kRepeatQuiet; });
    nodewards_[p.ID] = now;
  }
  nw::log::Debugf("Announcement from %s, %+v", source, p);
  observable_.Update(NwAnnouncement{.ID = p.ID,
                                    .Name = p.Name,
                                    .Version = p.Version,
                                    .OrgID = p.OrgID,
                                    .OrgName = p.OrgName,
                                    .Source = source,
                                    .APIPort = p.APIPort,
                                    .NWTime = p.NwTime,
                                    .GQLVersion = p.GQLVersion});
}

}  // namespace nw::nwdiscovery

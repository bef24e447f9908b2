// Remote access at start-up: the handler, made in every provisioned run (the
// API's site mutations and the onboarding drive its keys), and, on the cloud
// side, the signaling link's client with its message handlers and the uplink
// of the second-tier device lists, handed to the handler, which it starts.

#include "app/provisioned.hpp"
#include "eventsource/sealing.hpp"
#include "http/url.hpp"
#include "log/log.hpp"
#include "remoteaccess/edgelink.hpp"
#include "remoteaccess/logger.hpp"
#include "signaling/log.hpp"
#include "util/format.hpp"

namespace nw::app {
namespace {

// The site handler as the remote-access handler's record writer.
class SiteRecord : public remoteaccess::siteUpdater {
 public:
  explicit SiteRecord(std::shared_ptr<site::Handler> h) : h_(std::move(h)) {}
  Result<void> UpdateSite(types::Site s) override { return h_->UpdateSite(std::move(s)); }

 private:
  std::shared_ptr<site::Handler> h_;
};

// The syncer's device lists onto the uplink of the signaling link.
class SyncerUplink : public secondtierdevices::Uplinker {
 public:
  explicit SyncerUplink(std::shared_ptr<signaling::Uplink> u) : u_(std::move(u)) {}
  Result<void> PublishMessage(const secondtierdevices::SecondTierDeviceMsg& m) override {
    return u_->PublishMessage(signaling::SecondTierDeviceMsg{"secondtierdevices", m.Operation, m.Devices});
  }

 private:
  std::shared_ptr<signaling::Uplink> u_;
};

}  // namespace

Result<void> MakeRemoteAccess(ProvisionedFrame& f, const Context& root) {
  auto sealer = f.store ? f.store->Sealer() : nullptr;
  if (!sealer)
    sealer = std::make_shared<eventsource::KeyFileSealer>(DataFolderOf(*f.db) + "/" + eventsource::kSealingKeyFileName);
  f.remoteAccess = remoteaccess::Handler::New(f.db, std::make_shared<SiteRecord>(f.siteHandler), f.proxies,
                                              {.Sealer = std::move(sealer), .Root = root});
  NotInThisBuild("the device remote-access app handler");
  return {};
}

Result<void> StartRemoteAccess(ProvisionedFrame& f, const Context& root) {
  auto api = http::ParseURL(Sprintf("https://127.0.0.1:%d", f.cfg->GetFileConfig().Ports.API));
  if (!api) return Err("could not to parse api address: %v", api.error());
  auto kel = http::ParseURL(Sprintf("http://127.0.0.1:%d", f.kelPort));
  if (!kel) return Err("could not parse kel address: %v", kel.error());
  // Read once: later proxy changes redial the link but do not reach the
  // WebRTC sessions.
  f.remoteAccessInputs = {.APIAddress = api->String(),
                          .KelAddress = kel->String(),
                          .NetworkProxy = f.proxies ? f.proxies->ProxyURLString().value_or("") : ""};
  // The handlers the link offers each message to, in this order: the
  // edge-link HTTP tunnel, the edge-link websocket tunnel, WebRTC signaling.
  std::vector<std::shared_ptr<signaling::MessageHandler>> handlers = f.signalingHandlers;
  // The edge-link websocket tunnel joins the link's handlers second, right
  // after the HTTP tunnel and before WebRTC signaling. (While those two are
  // not wired here the link is not made for it alone.)
  if (!handlers.empty())
    handlers.insert(handlers.begin() + 1, remoteaccess::NewEdgeLinkWSMessageHandler(f.remoteAccessInputs.KelAddress));

  f.uplink = std::make_shared<signaling::Uplink>();
  f.secondTierSyncer = secondtierdevices::Syncer::New(secondtierdevices::RegistryGetter(f.registry),
                                                      std::make_shared<SyncerUplink>(f.uplink));
  if (auto r = f.secondTierSyncer->Start(root); !r) return r;
  signaling::log::SetCustomLogger(std::make_shared<remoteaccess::logger>());
  signaling::LinkOptions link;
  if (f.cloud) link.ExtraRootsPEM = f.cloud->TrustAnchorsPEM();
  signaling::Configure(std::move(link));

  if (handlers.empty()) {
    // The link carries nothing without them: the handler is started
    // without a client and says so.
    NotInThisBuild("the signaling link's message handlers (edge-link tunnels, WebRTC signaling)");
  } else {
    auto base = cloudenv::SignalingBaseURL(f.state.CloudEnv, f.cloud ? *f.cloud : cloudenv::Table::Defaults());
    if (!base) return Unexpected(base.error());
    remoteaccess::ClientOptions o = f.remoteAccessOptions;
    o.SignalingBase = *base;
    o.Root = root;
    f.remoteAccessClient = remoteaccess::Client::New(std::move(handlers),
                                                     {.CloudEnv = f.state.CloudEnv,
                                                      .OrgID = f.site.OrganizationID.value_or(""),
                                                      .ProxyHandler = f.proxies,
                                                      .SiteID = f.site.ID},
                                                     f.uplink, std::move(o));
    f.remoteAccess->SetClient(f.remoteAccessClient);
  }
  f.remoteAccess->Start();
  return {};
}

void StopRemoteAccess(ProvisionedFrame& f, Nanos bound) {
  // The main routine disconnects the client, which joins its retry loop.
  if (f.remoteAccess) f.remoteAccess->Shutdown();
  if (f.secondTierSyncer) (void)f.secondTierSyncer->Stop(bound);
}

}  // namespace nw::app

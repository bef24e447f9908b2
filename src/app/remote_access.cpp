// Remote access at start-up: the handler, made in every provisioned run (the
// API's site mutations and the onboarding drive its keys), and, on the cloud
// side, the signaling link's client with its message handlers and the uplink
// of the second-tier device lists, handed to the handler, which it starts.

#include "app/remote_access.hpp"
#include "app/startup.hpp"
#include "host/telemetry/poster.hpp"
#include "http/url.hpp"
#include "inventory/devices/quira_device.hpp"
#include "log/log.hpp"
#include "remote/remoteaccess/edgelink.hpp"
#include "remote/remoteaccess/logger.hpp"
#include "remote/signaling/log.hpp"
#include "remote/webrtcsignaling/handler.hpp"
#include "storage/eventsource/sealing.hpp"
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

// The policy engine and the registry as the device app's handler sees them.
class EnginePolicies final : public remoteaccess::DevicePolicies {
 public:
  explicit EnginePolicies(std::shared_ptr<policy::Handler> e) : e_(std::move(e)) {}
  std::optional<types::Policy> Get(const std::string& id) override { return e_->Get(id); }
  std::optional<types::Policy> GetWithTX(eventsource::Transaction& tx, const std::string& id) override {
    return e_->GetWithTX(tx, id);
  }
  Result<void> AddDeviceConnections(eventsource::Transaction& tx, const std::string& policyID,
                                    const std::vector<std::string>& deviceIDs, bool ignoreIsSupported) override {
    auto r = e_->AddDeviceConnections(tx, policyID, deviceIDs, ignoreIsSupported);
    if (!r) return Unexpected(r.error());
    return {};
  }
  Result<void> RemoveDeviceConnection(const std::string& policyID, const std::vector<std::string>& deviceIDs) override {
    return e_->RemoveDeviceConnection(policyID, deviceIDs);
  }
  void CheckPolicies(const std::vector<std::string>& policyIDs, const std::vector<std::string>& deviceIDs,
                     const Context& ctx) override {
    e_->CheckPolicies(policyIDs, deviceIDs, ctx);
  }

 private:
  std::shared_ptr<policy::Handler> e_;
};

class RemoteAccessRegistry final : public remoteaccess::DeviceRegistry {
 public:
  explicit RemoteAccessRegistry(std::shared_ptr<devices::Handler> r) : r_(std::move(r)) {}
  std::pair<types::Device, bool> GetDevice(const std::string& serial) override { return r_->GetDevice(serial); }
  Result<void> UpdateDevice(const types::Device& device) override {
    auto r = r_->UpdateDevice(device);
    if (!r) return Unexpected(r.error());
    return {};
  }
  quira::Device ToQuiraDevice(const types::Device& device) override { return devices::ToQuiraDevice(device); }

 private:
  std::shared_ptr<devices::Handler> r_;
};

// The metadata events' schedules as the tunnel reloads them.
class TunnelSchedules final : public edgelink::SchedulesUpdater {
 public:
  explicit TunnelSchedules(std::shared_ptr<metadataevents::SchedulesUpdater> u) : u_(std::move(u)) {}
  void UpdateAllSchedules() override { u_->UpdateAllSchedules(); }
  Result<void> UpdateSchedules(const edgelink::DeviceIdentity& d) override {
    return u_->UpdateSchedules({.ID = d.ID, .SerialNumber = d.SerialNumber});
  }

 private:
  std::shared_ptr<metadataevents::SchedulesUpdater> u_;
};

// The port the local API serves on: the configured one, or the one the
// system chose when that was taken.
int LocalAPIPort(const ProvisionedFrame& f) {
  return f.localAPI ? static_cast<int>(f.localAPI->Port()) : f.cfg->GetFileConfig().Ports.API;
}

// The link's message handlers, in the order the link offers each message
// to them: the edge-link HTTP tunnel, the edge-link websocket tunnel,
// WebRTC signaling.
void MakeSignalingHandlers(ProvisionedFrame& f, const Context& root) {
  f.signalingHandlers.clear();
  const auto& in = f.remoteAccessInputs;

  std::shared_ptr<edgelink::SchedulesUpdater> schedules =
      f.schedulesUpdater ? std::make_shared<TunnelSchedules>(f.schedulesUpdater) : edgelink::Nop();
  remoteaccess::EdgeLinkOptions el = f.edgeLinkOptions;
  // The tunnel's local API client takes exactly the certificate the API
  // serves.
  if (f.serverTLS && el.LocalAPICertificatePEM.empty()) el.LocalAPICertificatePEM = f.serverTLS->CertificateChainPEM;
  auto poster = telemetry::NewClientPoster(f.cloudClient ? *f.cloudClient
                                                         : httpclient::Client(httpclient::MustNewCurlTransport({})));
  auto deviceTransport =
      f.deviceAccess && f.deviceAccess->Proxy() ? f.deviceAccess->Proxy()->GetAuthTransport() : nullptr;
  f.edgeLink = remoteaccess::NewEdgeLinkMessageHandler(root, in.APIAddress, in.KelAddress, std::move(schedules),
                                                       std::string(remoteaccess::kEdgeLinkServiceName),
                                                       std::move(poster), std::move(deviceTransport), std::move(el));
  f.signalingHandlers.push_back(f.edgeLink->Handler);

  // The edge-link websocket tunnel, second.
  f.signalingHandlers.push_back(remoteaccess::NewEdgeLinkWSMessageHandler(in.KelAddress));

  // The sessions read the proxy as each one starts, so a proxy change
  // reaches the next session.
  auto proxies = f.proxies;
  auto o = webrtcsignaling::StartupOptions(LocalAPIPort(f), [proxies] {
    return proxies ? proxies->ProxyURLString().value_or("") : std::string();
  });
  if (f.webrtcOptions) f.webrtcOptions(o);
  f.webrtc = webrtcsignaling::NewMessageHandler(std::move(o));
  // Remote access goes on without WebRTC sessions when its stack cannot
  // start; the tunnels still serve.
  if (auto r = f.webrtc->Start(root); !r) {
    nw::log::Errorf("Failed to start WebRTC signaling, remote sessions are off: %v", r.error());
    f.webrtc.reset();
    return;
  }
  f.signalingHandlers.push_back(f.webrtc);
}

}  // namespace

Result<void> MakeRemoteAccess(ProvisionedFrame& f, const Context& root) {
  auto sealer = f.store ? f.store->Sealer() : nullptr;
  if (!sealer)
    sealer = std::make_shared<eventsource::KeyFileSealer>(DataFolderOf(*f.db) + "/" + eventsource::kSealingKeyFileName);
  f.remoteAccess = remoteaccess::Handler::New(f.db, std::make_shared<SiteRecord>(f.siteHandler), f.proxies,
                                              {.Sealer = std::move(sealer), .Root = root});
  // The on-device app: its hidden policy exists from the first provisioned
  // start on (the policy engine runs by now).
  auto signalingBase = cloudenv::SignalingBaseURL(f.state.CloudEnv, f.cloud ? *f.cloud : cloudenv::Table::Defaults());
  if (!signalingBase) {
    nw::log::Errorf("the on-device remote-access app is not available: %v", signalingBase.error());
    return {};
  }
  auto policies = std::make_shared<EnginePolicies>(f.policies);
  remoteaccess::DeviceHandlerOptions o;
  if (f.remoteAccessDeviceOptions) f.remoteAccessDeviceOptions(o);
  o.Root = root;
  f.remoteAccessDevices = remoteaccess::DeviceHandler::New(
      {.events = f.store,
       .policies = policies,
       .devices = std::make_shared<RemoteAccessRegistry>(f.registry),
       .cgi = f.cgi,
       .installer = std::make_shared<remoteaccess::WebRTCPolicyExecutor>(policies, root),
       .site = f.site,
       .cloudEnv = f.state.CloudEnv,
       .signalingServer = *signalingBase},
      std::move(o));
  f.remoteAccessDevices->InitializeDevicePolicy();
  return {};
}

Result<void> StartRemoteAccess(ProvisionedFrame& f, const Context& root) {
  auto api = http::ParseURL(Sprintf("https://127.0.0.1:%d", LocalAPIPort(f)));
  if (!api) return Err("could not to parse api address: %v", api.error());
  auto kel = http::ParseURL(Sprintf("http://127.0.0.1:%d", f.kelPort));
  if (!kel) return Err("could not parse kel address: %v", kel.error());
  // Read once: later proxy changes redial the link but do not reach the
  // WebRTC sessions.
  f.remoteAccessInputs = {.APIAddress = api->String(),
                          .KelAddress = kel->String(),
                          .NetworkProxy = f.proxies ? f.proxies->ProxyURLString().value_or("") : ""};
  MakeSignalingHandlers(f, root);

  f.uplink = std::make_shared<signaling::Uplink>();
  f.secondTierSyncer = secondtierdevices::Syncer::New(secondtierdevices::RegistryGetter(f.registry),
                                                      std::make_shared<SyncerUplink>(f.uplink));
  // Only the two local addresses may fail the start; the later steps log
  // their own failure and remote access goes on without that part.
  if (auto r = f.secondTierSyncer->Start(root); !r)
    nw::log::Errorf("Failed to start the second-tier device syncer: %v", r.error());
  signaling::log::SetCustomLogger(std::make_shared<remoteaccess::logger>());
  signaling::LinkOptions link;
  if (f.cloud) link.ExtraRootsPEM = f.cloud->TrustAnchorsPEM();
  signaling::Configure(std::move(link));

  auto base = cloudenv::SignalingBaseURL(f.state.CloudEnv, f.cloud ? *f.cloud : cloudenv::Table::Defaults());
  if (!base) {
    // No signaling service to link to: the handler stays without a client.
    nw::log::Errorf("Failed to start remote access's signaling link: %v", base.error());
    return {};
  }
  remoteaccess::ClientOptions o = f.remoteAccessOptions;
  o.SignalingBase = *base;
  o.Root = root;
  f.remoteAccessClient = remoteaccess::Client::New(f.signalingHandlers,
                                                   {.CloudEnv = f.state.CloudEnv,
                                                    .OrgID = f.site.OrganizationID.value_or(""),
                                                    .ProxyHandler = f.proxies,
                                                    .SiteID = f.site.ID},
                                                   f.uplink, std::move(o));
  f.remoteAccess->SetClient(f.remoteAccessClient);
  f.remoteAccess->Start();
  return {};
}

void StopRemoteAccess(ProvisionedFrame& f, Nanos bound) {
  // Each part gets what is left of the step's bound.
  const auto start = std::chrono::steady_clock::now();
  auto left = [&]() -> Nanos {
    if (bound == Nanos::max()) return bound;
    Nanos used = std::chrono::steady_clock::now() - start;
    return used >= bound ? Nanos::zero() : bound - used;
  };
  // The main routine disconnects the client, which joins its retry loop.
  if (f.remoteAccess) f.remoteAccess->Shutdown();
  if (f.secondTierSyncer) (void)f.secondTierSyncer->Stop(left());
  // No link drives the handlers any more: the sessions close, and the
  // tunnel's last spans go out within the tracing bound.
  if (f.webrtc) (void)f.webrtc->Stop(left());
  if (f.edgeLink) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::min<Nanos>(left(), kTracingShutdownBound));
    if (auto r = f.edgeLink->Shutdown(ctx); !r)
      nw::log::Warnf("failed to shut the edge link's tracing down: %v", r.error());
    cancel();
  }
}

}  // namespace nw::app

#pragma once
// What the provisioned start-up shares between its steps: the frame that the
// steps before it fill in and the components each step makes for the ones
// after it, with the helpers every step file uses. The steps themselves are
// declared beside their files (provisioned.hpp, localapi.hpp,
// device_access.hpp, device_proxy.hpp, remote_access.hpp).

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "accessproxy/deviceaccess/proxy.hpp"
#include "api/devicemanagement/api.hpp"
#include "api/onboarding/onboarding.hpp"
#include "api/server/server.hpp"
#include "app/flags.hpp"
#include "app/localapi.hpp"
#include "app/steps.hpp"
#include "cloudlink/autoupdate/autoupdate.hpp"
#include "cloudlink/cloud/entitypublisher.hpp"
#include "cloudlink/cloud/heartbeat.hpp"
#include "cloudlink/cloud/logpublisher.hpp"
#include "cloudlink/cloud/publisher.hpp"
#include "cloudlink/cloud/taskclient.hpp"
#include "cloudlink/digitalsignature/signature.hpp"
#include "cloudlink/nwdiscovery/announcer.hpp"
#include "cloudlink/provisioning/handler.hpp"
#include "cloudlink/secondtierdevices/syncer.hpp"
#include "cloudlink/site/handler.hpp"
#include "cloudlink/userevents/handler.hpp"
#include "cloudlink/warranty/handler.hpp"
#include "cloudtasks/tasks/cloudsync.hpp"
#include "cloudtasks/tasks/store.hpp"
#include "cloudtasks/taskworkers/launch.hpp"
#include "crypto/x509.hpp"
#include "deployment/devicesoftwaredeployer/handler.hpp"
#include "deviceapi/quira/cgi.hpp"
#include "deviceapi/quira/factorydefault.hpp"
#include "deviceapi/quira/param.hpp"
#include "deviceapi/quira/restart.hpp"
#include "deviceapi/quira/snapshot.hpp"
#include "deviceapi/quira/users.hpp"
#include "deviceapi/quira/uvro.hpp"
#include "deviceapi/quiranew/quiranew.hpp"
#include "deviceevents/metadataevents/handler.hpp"
#include "devicemetrics/vexometricservice/service.hpp"
#include "host/cloudenv/table.hpp"
#include "host/config/config.hpp"
#include "host/deviceauth/observer.hpp"
#include "host/httpproxy/handler.hpp"
#include "host/statuslog/statuslog.hpp"
#include "host/track/track.hpp"
#include "http/tls.hpp"
#include "httpclient/http.hpp"
#include "inventory/devicemodel/handler.hpp"
#include "inventory/devices/handler.hpp"
#include "inventory/devices/inspection.hpp"
#include "inventory/devices/network_loss.hpp"
#include "inventory/discovery/handler.hpp"
#include "inventory/fwfeatures/handler.hpp"
#include "log/sinks.hpp"
#include "policies/coresettings/handler.hpp"
#include "policies/deviceaccount/handler.hpp"
#include "policies/policy/handler.hpp"
#include "remote/remoteaccess/client.hpp"
#include "remote/remoteaccess/device.hpp"
#include "remote/remoteaccess/edgelink.hpp"
#include "remote/remoteaccess/handler.hpp"
#include "remote/signaling/target.hpp"
#include "remote/signaling/uplink.hpp"
#include "remote/webrtcsignaling/handler.hpp"
#include "sitelog/systemlog/handler.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/site.hpp"
#include "util/workerpool.hpp"

namespace nw::app {

// The port of the Kel component, which the site record and the LAN
// announcements carry.
inline constexpr int kKelPort = 4144;

// What the provisioned start-up takes from the steps before it (bound to
// the composition root's members, which those steps fill in) and what it
// keeps for the steps after it.
struct ProvisionedFrame {
  const Flags& flags;
  const bool& serviceMode;
  const std::shared_ptr<config::Handler>& cfg;
  const std::shared_ptr<database::DB>& db;
  const std::shared_ptr<eventsource::Handler>& store;
  const std::shared_ptr<provisioning::Handler>& prov;
  const std::shared_ptr<const cloudenv::Table>& cloud;
  const std::shared_ptr<httpclient::Client>& cloudClient;
  // May be null: no proxy changes to follow, requests go direct.
  const std::shared_ptr<httpproxy::Handler>& proxies;
  // The device API client of the nodeward's own calls; the site handler
  // sets its Basic-authentication switch. May be null.
  const std::shared_ptr<quiranew::Quira>& ownDevices;
  // The in-memory log, which the log publisher ships to the cloud.
  const std::shared_ptr<log::MemLogger>& memLogger;

  // The bounded pool of per-device work (inspections); none: no jobs.
  std::shared_ptr<WorkerPool> devicePool{};

  // The site handler's clock, periods and system facts (tests); its
  // endpoint table is `cloud` unless set.
  site::Handler::Options siteOptions{};
  // The clocks and periods of the components below (tests); the defaults
  // are the components' own. The catalogue's access keys come from `cloud`.
  warranty::Handler::Options warrantyOptions{};
  userevents::Handler::Options userEventOptions{};
  cloud::LogPublisher::Options logOptions{};
  tasks::CloudPushOptions taskPushOptions{};
  tasks::CloudPullOptions taskPullOptions{};
  policy::Handler::Options policyOptions{};
  devicemodel::Options catalogueOptions{};
  // The deployer's clock and timings (tests); its access key and version
  // come from `cloud` and the build unless set.
  devicesoftwaredeployer::Options deployerOptions{};
  // The metrics service's clock, start wait and engine options (tests;
  // none: the defaults); its cloud endpoints come from `cloud` unless set.
  std::shared_ptr<const vexometricservice::Options> metricsOptions{};
  // The device registry's routines (clock, periods) and the discovery
  // methods (absent: the real SSDP, Bonjour and range scan).
  devices::RoutineOptions registryOptions{};
  discovery::Methods discoveryMethods{};
  // The error of this start's self-update check, when it failed.
  std::optional<std::string> updateError{};
  // Self-update, when it is on (a service with "autoupdate"): its periodic
  // check starts once provisioned.
  std::shared_ptr<autoupdate::Handler> selfUpdate{};

  provisioning::State state{};
  track::Track track{};
  // Absent on a test site: no local API and no cloud side then.
  std::shared_ptr<const crypto::Certificate> orgCA{};
  std::optional<http::TLSConfig> serverTLS{};
  std::string dsdBaseURL{};
  // Set when a test publication ended the start-up.
  bool testPublication = false;

  // The LAN announcer, made before provisioning (none: nothing is
  // announced); once provisioned it announces the site, with a burst 3 s
  // after the switch, on a timer of `announceTime`.
  std::shared_ptr<nwdiscovery::ServerHandler> announcer{};
  TimeSourcePtr announceTime = SystemTime();
  TimerHandle announceBurst{};

  // The components started here, kept for the steps after them and the
  // API; each is stopped by the step that started it.
  std::shared_ptr<site::Handler> siteHandler{};
  // The site record as the start-up last read or wrote it.
  types::Site site{};
  std::shared_ptr<systemlog::Handler> systemLog{};
  std::shared_ptr<digitalsignature::Handler> signer{};
  std::shared_ptr<cloud::Publisher> publisher{};
  std::shared_ptr<cloud::HeartbeatConnection> heartbeat{};
  std::shared_ptr<deviceauth::AuthenticationObserver> authObserver{};
  // The device API handlers of the device-facing components.
  std::shared_ptr<quira::cgi::Handler> cgi{};
  std::shared_ptr<const quira::param::Handler> params{};
  std::shared_ptr<const quira::uvro::Handler> uvro{};
  std::shared_ptr<const quira::users::Handler> users{};
  std::shared_ptr<const quira::snapshot::Handler> snapshots{};
  std::shared_ptr<const quira::factorydefault::Handler> factoryDefault{};
  std::shared_ptr<const quira::restart::Handler> restart{};
  std::shared_ptr<policy::Handler> policies{};
  std::shared_ptr<devices::Handler> registry{};
  std::shared_ptr<discovery::Handler> discovery{};
  // The registry's own inspection scheduler and loss counter, which its
  // Start made.
  std::shared_ptr<devices::deviceJobsHandler> deviceJobs{};
  std::shared_ptr<devices::dailyNetworkLossHandler> networkLoss{};
  std::shared_ptr<deviceaccount::Handler> deviceAccounts{};
  std::shared_ptr<coresettings::Handler> coreSettings{};
  std::shared_ptr<devicesoftwaredeployer::Handler> deployer{};
  // Made whether or not the cloud side starts; they send once it has.
  std::shared_ptr<warranty::Handler> warranty{};
  std::shared_ptr<userevents::Handler> userEvents{};
  std::shared_ptr<devicemodel::Handler> catalogue{};
  std::shared_ptr<cloud::EntityPublisher> entities{};
  std::shared_ptr<cloud::LogPublisher> logs{};
  // The metadata events; remote access reloads schedules through the
  // updater (the handler, or a Nop when they did not start).
  std::shared_ptr<metadataevents::Handler> metadataEvents{};
  std::shared_ptr<metadataevents::SchedulesUpdater> schedulesUpdater{};
  std::shared_ptr<cloud::Client> tasks{};
  std::unique_ptr<tasks::CloudPush> cloudPush{};
  std::unique_ptr<tasks::CloudPull> cloudPull{};
  // The task dispatchers, launched on a thread of their own in every case;
  // the deployer's views and the device workers where this build has them.
  std::unique_ptr<taskworkers::Launcher> dispatchers{};
  taskworkers::DeployerViews deployerViews{};
  taskworkers::DeviceWorkers deviceWorkers{};
  TimeSourcePtr dispatchTime = SystemTime();
  // The API's task store tells the dispatchers what it stored.
  std::shared_ptr<tasks::Wakeups> taskWakeups = std::make_shared<tasks::Wakeups>();
  // The status report's readers, made at program start (its first
  // processor-load figure then covers the run).
  std::shared_ptr<statuslog::SystemReaders> systemReaders{};
  // On the "alpha" track only.
  std::shared_ptr<fwfeatures::Handler> featureFlags{};
  // The thread that starts the metrics service and runs it until the root
  // context ends.
  std::unique_ptr<Group> metrics{};
  // The local API (step "serve the local API"): its host's options and
  // clock (tests), the device-management API handler, its user tracker and
  // the host.
  apiserver::Options apiHostOptions{};
  TimeSourcePtr apiTime = SystemTime();
  std::shared_ptr<devicemanagement::Handler> api{};
  std::shared_ptr<userconnection::Handler> apiUsers{};
  std::shared_ptr<tasks::TaskService> taskService{};
  std::optional<std::pair<std::string, http::Handler>> deviceProxyRoute{};
  std::unique_ptr<LocalAPI> localAPI{};
  // The device-access proxy (Kel) on kelPort, and its options (tests: the
  // device proxy round tripper, the device transport); remote access takes
  // its GetAuthTransport.
  int kelPort = kKelPort;
  deviceaccess::ServiceOptions deviceAccessOptions{};
  std::shared_ptr<deviceaccess::Handler> deviceAccess{};
  // The local API's device proxy and onboarding: the transport under the
  // device proxy's credentials (tests; null: the device transport), the
  // onboarding run's clock (tests) and its handler.
  std::shared_ptr<httpclient::RoundTripper> deviceProxyTransport{};
  TimeSourcePtr onboardingTime = SystemTime();
  std::shared_ptr<onboarding::Handler> onboarding{};
  // Remote access: the handler and the device app's handler (every
  // provisioned run), and on the cloud side the link's message handlers in
  // their order (edge-link HTTP, edge-link websocket, WebRTC signaling),
  // the inputs their builders take, the uplink of the second-tier device
  // lists with the syncer that publishes them, the connection client and
  // its options (tests).
  struct RemoteAccessInputs {
    std::string APIAddress;    // "https://127.0.0.1:<Ports.API>"
    std::string KelAddress;    // "http://127.0.0.1:<kelPort>"
    std::string NetworkProxy;  // the proxy URL at start-up, "" for none
  };
  std::shared_ptr<remoteaccess::Handler> remoteAccess{};
  std::shared_ptr<remoteaccess::DeviceHandler> remoteAccessDevices{};
  // A change of the on-device app handler's options (tests).
  std::function<void(remoteaccess::DeviceHandlerOptions&)> remoteAccessDeviceOptions{};
  std::vector<std::shared_ptr<signaling::MessageHandler>> signalingHandlers{};
  // The HTTP tunnel with its tracer provider (flushed at the stop), its
  // options (tests), the WebRTC signaling handler and a change of its
  // settings (tests: local addresses).
  std::optional<remoteaccess::EdgeLink> edgeLink{};
  remoteaccess::EdgeLinkOptions edgeLinkOptions{};
  std::shared_ptr<webrtcsignaling::MessageHandler> webrtc{};
  std::function<void(webrtcsignaling::HandlerOptions&)> webrtcOptions{};
  RemoteAccessInputs remoteAccessInputs{};
  std::shared_ptr<signaling::Uplink> uplink{};
  std::shared_ptr<secondtierdevices::Syncer> secondTierSyncer{};
  remoteaccess::ClientOptions remoteAccessOptions{};
  std::shared_ptr<remoteaccess::Client> remoteAccessClient{};
};

// The data folder: the folder of the database file.
std::string DataFolderOf(const database::DB& db);

// Logs once (INFO) that a step's component is not part of this build.
void NotInThisBuild(const std::string& step);

}  // namespace nw::app

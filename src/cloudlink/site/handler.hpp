#pragma once
// The site record handler: keeps the one stored Site record current with
// what only the running program knows (version, host, ports, start count,
// operating system, network addresses, public address, cloud connection),
// and is the gateway through which other components read the record and
// change a few of its settings (scan ranges, Basic authentication towards
// devices). Beside the record it keeps the process's alive time in the
// key/value table, makes the site signer from the provisioned MQTT key,
// supplies what the LAN announcer sends, and performs the reset.
//
//   auto site = site::Handler::New(db, es, proxies, cfg, "quaybox", cfg->GetFileConfig().Ports.API, 4144,
//                                  cfg->GetFileConfig().MaxNbrOfSiteDevices, prov, quira, {.Cloud = table});
//   if (auto r = site->Init(); !r) nw::log::Panicf("%v", r.error());   // "there has to be a site at this stage ..."
//   site->Start(ctx);                                                  // alive time, public address
//   site->StartConnectionURLs(ctx);                                    // every 30 minutes
//   site->RegisterSiteConnection(ctx, heartbeat->StatusStream());
//
// The handler holds no lock of its own: every write goes through a write
// transaction of the event store and names only the fields it changes, so
// writers of different fields never undo each other. Its fields are set
// before Start and only read afterwards.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloudlink/digitalsignature/signature.hpp"
#include "cloudlink/provisioning/handler.hpp"
#include "host/cloudenv/table.hpp"
#include "host/config/config.hpp"
#include "host/httpproxy/handler.hpp"
#include "host/mode/mode.hpp"
#include "host/network/network.hpp"
#include "host/track/track.hpp"
#include "httpclient/http.hpp"
#include "observable/observable.hpp"
#include "storage/database/db.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/site.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/error.hpp"
#include "util/group.hpp"

namespace nw::site {

// The GraphQL schema version the site record and the announcements carry.
inline constexpr std::string_view kGQLVersion = mode::kAPISchemaVersion;
inline constexpr const char* kAliveTimeKey = "site.aliveTime";
inline constexpr const char* kResetFileName = "resetNW";
// Where the ARM level of the platform comes from.
inline constexpr const char* kARMLevelEnv = "GOARM";

// The Basic-authentication switch of the device API client that
// provisioning and the site handler share: one flag every device request
// reads.
class BasicAuthSwitch {
 public:
  virtual ~BasicAuthSwitch() = default;
  virtual void AllowBasicAuth(bool allowed) = 0;
};

// What the provisioned nodeward announces on the LAN.
struct AnnounceInfo {
  std::string ID;
  std::string Name;
  std::string Version;
  int64_t APIPort = 0;
  int64_t KelPort = 0;
  std::string OrgID;
  std::string OrgName;
  bool CloudConnected = false;
  std::string GQLVersion;
  bool operator==(const AnnounceInfo&) const = default;
};

struct HandlerOptions {
  TimeSourcePtr Time = SystemTime();
  // The public-address endpoint and the trust anchors of its client. Null:
  // the built-in table.
  std::shared_ptr<const cloudenv::Table> Cloud{};
  // The folder of the reset marker (the data folder, the working
  // directory of the service).
  std::string WorkDir = ".";
  // The program's version as the site record and announcements carry it.
  std::string Version{};
  // The process start time; absent: the configuration's ProcessStartTime.
  std::optional<TimePoint> StartTime{};
  // Restarts the service after the delay (default: the installation's
  // restart); it does not return in the running program, unless `ctx` ends
  // during the delay (the handler stops).
  std::function<void(const Context& ctx, std::chrono::nanoseconds delay)> Restart{};
  // The kernel release (default: uname), the suitable interfaces (default:
  // the network component's choice).
  std::function<Result<std::string>()> KernelRelease{};
  std::function<Result<std::vector<network::Interface>>()> Interfaces{};
  // A whole number of seconds drawn uniformly from [lo, hi).
  std::function<int64_t(int64_t lo, int64_t hi)> RandomSeconds{};
  std::chrono::nanoseconds AliveTimePeriod{std::chrono::seconds(60)};
  std::chrono::nanoseconds ConnectionURLPeriod{std::chrono::minutes(30)};
  // The public-address request as a whole, and how much of its answer is
  // read.
  std::chrono::nanoseconds PublicAddressTimeout{std::chrono::seconds(30)};
  size_t PublicAddressMaxBody = 1024;
  // Between the attempts to read the operating-system version.
  std::chrono::nanoseconds OSVersionRetryPause{std::chrono::milliseconds(100)};
};

class Handler {
 public:
  using Options = HandlerOptions;

  // `proxy` may be null (the public address goes direct), `basicAuth` null
  // (no device client to switch).
  static std::shared_ptr<Handler> New(std::shared_ptr<database::DB> db, std::shared_ptr<eventsource::Handler> es,
                                      std::shared_ptr<httpproxy::Handler> proxy,
                                      std::shared_ptr<config::Handler> config, std::string deploymentMode,
                                      int64_t apiPort, int64_t kelPort, int64_t maxNbrOfSiteDevices,
                                      std::shared_ptr<provisioning::Handler> provisioning,
                                      std::shared_ptr<BasicAuthSwitch> basicAuth, Options opts = {});
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Loads the record, writes the start-up facts (database failures raise),
  // makes the signer and sets the device client's Basic switch. No record:
  // "there has to be a site at this stage %v" (fatal for the start-up).
  Result<void> Init();
  // The alive-time and public-address threads.
  Result<void> Start(const Context& ctx);
  // UpdateConnectionURLListRoutine on a thread of the handler's group.
  Result<void> StartConnectionURLs(const Context& ctx);
  // The connection-state thread over `stream`.
  Result<void> RegisterSiteConnection(const Context& ctx, observable::Stream<bool> stream);
  // Ends and joins every thread of the handler.
  Result<void> Stop(Nanos bound = Nanos::max());

  // "digital signature handler not set" when Init could not make one.
  Result<std::shared_ptr<digitalsignature::Handler>> Signer() const;

  void Connected();
  void disconnected();

  // The record; raises when it cannot be read.
  types::Site GetSite();
  types::Site GetSiteWithTx(eventsource::Transaction& tx);
  // Puts the given fields under the handler's site ID and commits.
  Result<void> UpdateSite(types::Site site);
  Result<void> UpdateSiteWithTx(eventsource::Transaction& tx, types::Site site);
  void MustUpdateSite(types::Site site);
  eventsource::EventStream ObserveEvents();

  AnnounceInfo GetAnnounceInfo();
  // Writes the reset marker and restarts the service after 1 s.
  Result<void> ResetNodeward();
  // Restarts the service after `delay` (from a thread of the handler's).
  Result<void> RestartNodeward(std::chrono::nanoseconds delay = std::chrono::nanoseconds::zero());
  int64_t MaxNumberOfAddedDevices() const { return maxNbrOfSiteDevices_; }

  // Adds one named scan range: the new entry's ID and address count, or
  // the failure (with the total count when the limit is exceeded).
  types::IPRangeAddition AddIPRange(std::string_view name, const std::vector<std::string>& ranges);
  // Removes one scan range; failures are only logged.
  void DeleteIPRange(std::string_view id);
  Result<void> SetBasicAuthAllowed(bool allowed);
  // Stores the program version with the track and returns `site` with it.
  types::Site UpdateSiteVersion(types::Site site, const track::Track& track);
  // The connection-URL loop, until ctx ends.
  void UpdateConnectionURLListRoutine(const Context& ctx);
  // Signs a GET to the plug-in verifier URL with `header` as its header
  // set; returns the set with the site token.
  Result<httpclient::Header> SignPluginRequest(const httpclient::Header& header) const;

  // One cycle of each loop (the loops call them; tests too).
  void updateConnectionURLs();
  void updatePublicIP(const Context& ctx);
  void storeAliveTime();

  const std::string& SiteID() const { return siteID_; }
  const std::string& OrgID() const { return orgID_; }
  void SetPluginVerifierURL(std::string url) { pluginVerifierLambdaURL_ = std::move(url); }

 private:
  Handler() = default;
  void updateSiteInfo(const types::Site& stored);
  TimePoint previousLastAliveTime();
  std::optional<std::string> osVersion();
  void setConnected(bool connected);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<eventsource::Handler> eventSource_;
  std::shared_ptr<httpproxy::Handler> proxyHandler_;
  std::shared_ptr<config::Handler> configHandler_;
  std::string orgID_, siteID_, deploymentMode_;
  int64_t apiPort_ = 0, kelPort_ = 0, maxNbrOfSiteDevices_ = 0;
  std::shared_ptr<digitalsignature::Handler> digitalSignatureHandler_;
  std::string pluginVerifierLambdaURL_;
  std::shared_ptr<provisioning::Handler> provisioningHandler_;
  std::shared_ptr<BasicAuthSwitch> quiraHandler_;
  std::shared_ptr<const cloudenv::Table> cloud_;
  Options opts_;
  std::optional<httpclient::Client> publicIPClient_;
  Group group_;
};

// The leading dotted number of a kernel release ("6.1.0" of
// "6.1.0-18-amd64"); "unknown" when it begins with none.
std::string OSVersionOf(std::string_view release);
// "a:PORT,b:PORT" of the address texts sorted in byte order; "" for none.
std::string ConnectionURLs(std::vector<std::string> addresses, int port);
// Every address of the interfaces, IPv4 and IPv6, as plain text.
std::vector<std::string> InterfaceAddresses(const std::vector<network::Interface>& interfaces);
// "3.272.0" on the stable track, else the version, "-" and the track text.
std::string SiteVersionText(std::string_view version, const track::Track& track);

}  // namespace nw::site

#include "cloudlink/site/handler.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "host/installation/installation.hpp"
#include "host/mode/mode.hpp"
#include "host/platform/sysinfo.hpp"
#include "httpclient/curl_transport.hpp"
#include "log/log.hpp"
#include "storage/types/logentry.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/timeutil.hpp"

namespace nw::site {

// --- pure helpers ------------------------------------------------------------

std::string OSVersionOf(std::string_view release) {
  // Digits and dots from the start, without a trailing dot.
  size_t n = 0;
  while (n < release.size() && (std::isdigit(static_cast<unsigned char>(release[n])) || release[n] == '.')) ++n;
  while (n > 0 && release[n - 1] == '.') --n;
  if (n == 0 || release[0] == '.') return "unknown";
  return std::string(release.substr(0, n));
}

std::string ConnectionURLs(std::vector<std::string> addresses, int port) {
  std::sort(addresses.begin(), addresses.end());
  std::string out;
  for (const auto& a : addresses) {
    if (!out.empty()) out += ",";
    out += Sprintf("%s:%d", a, port);
  }
  return out;
}

std::vector<std::string> InterfaceAddresses(const std::vector<network::Interface>& interfaces) {
  std::vector<std::string> out;
  for (const auto& i : interfaces) {
    for (const auto& [addr, mask] : i.IPv4) {
      (void)mask;
      out.push_back(network::IPv4Text(addr));
    }
    for (const auto& a6 : i.IPv6) {
      char buf[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET6, a6.data(), buf, sizeof buf) != nullptr) out.emplace_back(buf);
    }
  }
  return out;
}

std::string SiteVersionText(std::string_view version, const track::Track& track) {
  if (track.Name() == "stable") return std::string(version);
  return std::string(version) + "-" + track.String();
}

namespace {

Result<std::string> UnameRelease() {
  struct utsname u {};
  if (::uname(&u) != 0) return Err("uname: %s", ErrnoText(errno));
  return std::string(u.release);
}

int64_t UniformSeconds(int64_t lo, int64_t hi) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(lo, hi - 1)(rng);
}

}  // namespace

// --- construction --------------------------------------------------------------

std::shared_ptr<Handler> Handler::New(std::shared_ptr<database::DB> db, std::shared_ptr<eventsource::Handler> es,
                                      std::shared_ptr<httpproxy::Handler> proxy,
                                      std::shared_ptr<config::Handler> config, std::string deploymentMode,
                                      int64_t apiPort, int64_t kelPort, int64_t maxNbrOfSiteDevices,
                                      std::shared_ptr<provisioning::Handler> provisioning,
                                      std::shared_ptr<BasicAuthSwitch> basicAuth, Options opts) {
  std::shared_ptr<Handler> h(new Handler());
  h->db_ = std::move(db);
  h->eventSource_ = std::move(es);
  h->proxyHandler_ = std::move(proxy);
  h->configHandler_ = std::move(config);
  h->deploymentMode_ = std::move(deploymentMode);
  h->apiPort_ = apiPort;
  h->kelPort_ = kelPort;
  h->maxNbrOfSiteDevices_ = maxNbrOfSiteDevices;
  h->provisioningHandler_ = std::move(provisioning);
  h->quiraHandler_ = std::move(basicAuth);
  h->cloud_ = opts.Cloud ? opts.Cloud : std::make_shared<const cloudenv::Table>(cloudenv::Table::Defaults());
  if (!opts.Time) opts.Time = SystemTime();
  if (opts.Version.empty()) opts.Version = std::string(mode::kVersion);
  if (!opts.Restart)
    opts.Restart = [time = opts.Time](const Context& ctx, std::chrono::nanoseconds delay) {
      // A stop during the wait ends it without a restart.
      if (delay > std::chrono::nanoseconds::zero()) {
        (void)installation::MustRestartServiceWithTimeout(ctx, delay, *time);
        return;
      }
      installation::MustRestartService();
    };
  if (!opts.KernelRelease) opts.KernelRelease = UnameRelease;
  if (!opts.Interfaces) opts.Interfaces = [] { return network::Interfaces(); };
  if (!opts.RandomSeconds) opts.RandomSeconds = UniformSeconds;
  h->opts_ = std::move(opts);
  return h;
}

Handler::~Handler() { (void)group_.Stop(); }

// --- Init ------------------------------------------------------------------------

Result<void> Handler::Init() {
  types::Site stored;
  {
    auto tx = eventSource_->Begin(false);
    if (!tx) return Err("there has to be a site at this stage %v", tx.error());
    auto keys = tx->Keys<types::Site>();
    Result<void> read = {};
    if (!keys) {
      read = Unexpected(keys.error());
    } else if (keys->empty()) {
      read = Err("no site present");
    } else {
      read = tx->Get(keys->front(), &stored);
    }
    (void)tx->Rollback();
    if (!read) return Err("there has to be a site at this stage %v", read.error());
  }
  siteID_ = stored.ID;
  orgID_ = stored.OrganizationID.value_or("");

  updateSiteInfo(stored);

  if (provisioningHandler_) {
    auto key = provisioningHandler_->RSAPrivateKey(provisioning::CertID::MQTT);
    if (!key) {
      nw::log::Errorf("parsing RSA key for cloud requests failed: %v", key.error());
    } else {
      digitalSignatureHandler_ = digitalsignature::Handler::New(digitalsignature::KeyID(orgID_, siteID_), *key);
    }
  } else {
    nw::log::Errorf("parsing RSA key for cloud requests failed: %v", Errorf("no provisioning handler"));
  }

  if (quiraHandler_) quiraHandler_->AllowBasicAuth(stored.AllowBasicAuth.value_or(false));
  return {};
}

TimePoint Handler::previousLastAliveTime() {
  auto tx = db_->Begin(false);
  if (!tx) nw::log::Panicf("Failed to get NW alive time, %v", tx.error());
  std::string text;
  auto r = tx->GetJSONValue(kAliveTimeKey, &text);
  (void)tx->Rollback();
  TimePoint now = opts_.Time->Now();
  if (!r) {
    if (!r.error().Is(database::ErrValueNotFound)) nw::log::Warnf("Failed to get NW alive time, %v", r.error());
    return now;
  }
  auto t = ParseRFC3339(text);
  if (!t) {
    nw::log::Warnf("Failed to get NW alive time, %v", t.error());
    return now;
  }
  return *t;
}

std::optional<std::string> Handler::osVersion() {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto release = opts_.KernelRelease();
    if (release) return OSVersionOf(*release);
    if (attempt < 3) opts_.Time->Sleep(Context::Background(), opts_.OSVersionRetryPause);
  }
  return std::nullopt;
}

void Handler::updateSiteInfo(const types::Site& stored) {
  types::Site s;
  s.ID = siteID_;
  s.DeploymentMode = deploymentMode_;
  s.GQLVersion = std::string(kGQLVersion);
  s.Hostname = configHandler_ ? configHandler_->HostName() : std::string();
  s.APIPort = apiPort_;
  s.MaxNbrOfSiteDevices = maxNbrOfSiteDevices_;
  s.StartTime = opts_.StartTime ? *opts_.StartTime : config::ProcessStartTime();
  s.StartCount = stored.StartCount.value_or(0) + 1;
  s.PreviousLastAliveTime = previousLastAliveTime();
  const auto facts = platform::ReadOSFacts();
  s.OS = facts.OS;
  if (auto v = osVersion()) {
    s.OSVersion = *v;
  } else {
    // Keep a stored version; a record without one says "unknown".
    types::Site again = GetSite();
    if (!again.OSVersion) s.OSVersion = "unknown";
  }
  s.Architecture = facts.Architecture;
  const char* arm = std::getenv(kARMLevelEnv);
  s.ARMLEVEL = arm ? std::string(arm) : std::string();
  s.UvroRuntime = false;
  s.VexoOSFWVersion = std::string();
  if (!stored.DeviceManagement) {
    types::Site mode;
    mode.DeploymentMode = deploymentMode_;
    s.DeviceManagement = mode.GetDeviceManagement();
  }
  auto tx = eventSource_->MustBegin(true);
  if (auto r = tx.Put(s); !r) {
    (void)tx.Rollback();
    throw MustError(r.error());
  }
  tx.MustCommit();
}

// --- threads -----------------------------------------------------------------------

Result<void> Handler::Start(const Context& ctx) {
  httpclient::TransportOptions t;
  t.TLS.ExtraRootCAsPEM = cloud_->TrustAnchorsPEM();
  if (proxyHandler_) t.Proxy = proxyHandler_->ProxyFunc();
  auto transport = httpclient::NewCurlTransport(std::move(t));
  if (!transport) return Err("public address client: %w", transport.error());
  publicIPClient_.emplace(std::move(*transport), opts_.PublicAddressTimeout);

  if (auto r = group_.Go(ctx, "site-alive-time",
                         [this](const Context& c) {
                           do {
                             storeAliveTime();
                           } while (opts_.Time->Sleep(c, opts_.AliveTimePeriod));
                         });
      !r)
    return r;
  return group_.Go(ctx, "site-public-ip", [this](const Context& c) {
    if (!opts_.Time->Sleep(c, std::chrono::seconds(opts_.RandomSeconds(0, 900)))) return;
    do {
      updatePublicIP(c);
    } while (opts_.Time->Sleep(c, std::chrono::seconds(opts_.RandomSeconds(28800, 43200))));
  });
}

Result<void> Handler::StartConnectionURLs(const Context& ctx) {
  return group_.Go(ctx, "site-conn-urls", [this](const Context& c) { UpdateConnectionURLListRoutine(c); });
}

Result<void> Handler::Stop(Nanos bound) { return group_.Stop(bound); }

void Handler::storeAliveTime() {
  auto tx = db_->Begin(true);
  if (!tx) throw MustError(tx.error());
  if (auto r = tx->SetJSONValue(kAliveTimeKey, FormatRFC3339Nano(opts_.Time->Now(), false)); !r) {
    if (auto rb = tx->Rollback(); !rb) throw MustError(rb.error());
    nw::log::Warnf("Failed to store NW alive time, %v", r.error());
    return;
  }
  if (auto c = tx->Commit(); !c) throw MustError(c.error());
}

void Handler::updatePublicIP(const Context& ctx) {
  if (!publicIPClient_) return;
  auto url = cloud_->Fixed(cloudenv::fixed::PublicAddress);
  if (!url) {
    nw::log::Warnf("Could not connect to public IP service:%s", url.error().Message());
    return;
  }
  httpclient::Request req{.Method = "GET", .URL = *url, .Ctx = ctx};
  auto resp = publicIPClient_->Do(std::move(req));
  if (!resp) {
    nw::log::Warnf("Could not connect to public IP service:%s", resp.error().Message());
    return;
  }
  auto body = resp->Body->ReadAll(opts_.PublicAddressMaxBody);
  resp->Body->Close();
  if (!body) {
    nw::log::Warnf("Could not retrieve public IP:%s", body.error().Message());
    return;
  }
  if (!types::IsValidIP(*body)) {
    nw::log::Warnf("%s is not a valid IP", *body);
    return;
  }
  types::Site s;
  s.PublicIP = *body;
  MustUpdateSite(std::move(s));
  nw::log::Debugf("Updated public IP for this NW to %s", *body);
}

void Handler::updateConnectionURLs() {
  std::vector<network::Interface> interfaces;
  if (auto list = opts_.Interfaces(); !list) {
    nw::log::Warnf("Could not retrieve list of interfaces: %s", list.error().Message());
  } else {
    interfaces = std::move(*list);
  }
  const int port = configHandler_ ? configHandler_->GetFileConfig().Ports.HTTPDiscovery : config::Ports{}.HTTPDiscovery;
  types::Site s;
  s.ConnectionURLs = ConnectionURLs(InterfaceAddresses(interfaces), port);
  MustUpdateSite(std::move(s));
}

void Handler::UpdateConnectionURLListRoutine(const Context& ctx) {
  do {
    updateConnectionURLs();
  } while (opts_.Time->Sleep(ctx, opts_.ConnectionURLPeriod));
}

Result<void> Handler::RegisterSiteConnection(const Context& ctx, observable::Stream<bool> stream) {
  auto shared = std::make_shared<observable::Stream<bool>>(std::move(stream));
  return group_.Go(ctx, "site-connection", [this, shared](const Context& c) {
    while (auto v = shared->WaitNext(c)) {
      if (*v) {
        Connected();
      } else {
        disconnected();
      }
    }
  });
}

void Handler::setConnected(bool connected) {
  types::Site s;
  s.HasInternetConnection = connected;
  if (auto r = UpdateSite(std::move(s)); !r)
    nw::log::Warnf(connected ? "could not set site to connected" : "could not set site to disconnected");
}

void Handler::Connected() {
  nw::log::Infof("Connected to cloud");
  setConnected(true);
}

void Handler::disconnected() {
  nw::log::Warnf("Disconnected from cloud");
  setConnected(false);
}

// --- the record ----------------------------------------------------------------------

Result<std::shared_ptr<digitalsignature::Handler>> Handler::Signer() const {
  if (!digitalSignatureHandler_) return Err("digital signature handler not set");
  return digitalSignatureHandler_;
}

types::Site Handler::GetSite() {
  auto tx = eventSource_->MustBegin(false);
  types::Site s;
  auto r = tx.Get(siteID_, &s);
  (void)tx.Rollback();
  if (!r) throw MustError(Errorf("get site %q: %w", siteID_, r.error()));
  return s;
}

types::Site Handler::GetSiteWithTx(eventsource::Transaction& tx) {
  types::Site s;
  if (auto r = tx.Get(siteID_, &s); !r) throw MustError(Errorf("get site %q: %w", siteID_, r.error()));
  return s;
}

Result<void> Handler::UpdateSite(types::Site site) {
  auto tx = eventSource_->Begin(true);
  if (!tx) return Unexpected(tx.error());
  site.ID = siteID_;
  if (auto r = tx->Put(site); !r) {
    (void)tx->Rollback();
    return r;
  }
  return tx->Commit();
}

Result<void> Handler::UpdateSiteWithTx(eventsource::Transaction& tx, types::Site site) {
  site.ID = siteID_;
  return tx.Put(site);
}

void Handler::MustUpdateSite(types::Site site) { Must(UpdateSite(std::move(site))); }

eventsource::EventStream Handler::ObserveEvents() { return eventSource_->ObserveRealtime<types::Site>(); }

AnnounceInfo Handler::GetAnnounceInfo() {
  types::Site s = GetSite();
  AnnounceInfo a;
  a.ID = siteID_;
  a.Name = s.Name.value_or("");
  a.Version = opts_.Version;
  a.APIPort = s.APIPort.value_or(0);
  a.KelPort = kelPort_;
  a.OrgID = s.OrganizationID.value_or("");
  a.OrgName = s.OrganizationName.value_or("");
  a.CloudConnected = s.HasInternetConnection.value_or(false);
  a.GQLVersion = std::string(kGQLVersion);
  return a;
}

types::Site Handler::UpdateSiteVersion(types::Site site, const track::Track& track) {
  std::string version = SiteVersionText(opts_.Version, track);
  types::Site s;
  s.SiteVersion = version;
  MustUpdateSite(std::move(s));
  site.SiteVersion = std::move(version);
  return site;
}

types::IPRangeAddition Handler::AddIPRange(std::string_view name, const std::vector<std::string>& ranges) {
  nw::log::Debugf("AddScanIPs: %q", ranges);
  if (ranges.empty()) return {"", 0, Errorf("no entries in list")};
  auto tx = eventSource_->Begin(true);
  if (!tx) return {"", 0, tx.error()};
  types::Site s;
  if (auto r = tx->Get(siteID_, &s); !r) {
    (void)tx->Rollback();
    return {"", 0, r.error()};
  }
  auto added = s.AddIPRange(name, ranges);
  if (!added) {
    (void)tx->Rollback();
    return added;
  }
  types::Site change;
  change.ID = siteID_;
  change.IPRanges = s.IPRanges;
  if (auto r = tx->Put(change); !r) {
    (void)tx->Rollback();
    return {"", 0, r.error()};
  }
  if (auto c = tx->Commit(); !c) return {"", 0, c.error()};
  return added;
}

void Handler::DeleteIPRange(std::string_view id) {
  auto fail = [](const Error& e) { nw::log::Warnf("could not remove ip range from site, %s", e.Message()); };
  auto tx = eventSource_->Begin(true);
  if (!tx) return fail(tx.error());
  types::Site s;
  if (auto r = tx->Get(siteID_, &s); !r) {
    (void)tx->Rollback();
    return fail(r.error());
  }
  types::Site change;
  change.ID = siteID_;
  if (s.IPRanges) {
    s.DeleteIPRange(id);
    change.IPRanges = s.IPRanges;
  }
  if (auto r = tx->Put(change); !r) {
    (void)tx->Rollback();
    return fail(r.error());
  }
  if (auto c = tx->Commit(); !c) fail(c.error());
}

Result<void> Handler::SetBasicAuthAllowed(bool allowed) {
  types::Site s;
  s.AllowBasicAuth = allowed;
  if (auto r = UpdateSite(std::move(s)); !r) return r;
  if (quiraHandler_) quiraHandler_->AllowBasicAuth(allowed);
  return {};
}

Result<void> Handler::ResetNodeward() {
  nw::log::Infof("ResetNodeward...");
  const std::string path = opts_.WorkDir + "/" + kResetFileName;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return Err("resetNW already exists");
  std::printf("Trigger next instance to create new database\n");
  std::fflush(stdout);
  // Owner-only, and never over a marker that appeared in the meantime.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Err("resetNW already exists");
    return Err("could not create resetNW file");
  }
  ::close(fd);
  return group_.Go(Context::Background(), "site-restart", [this](const Context& ctx) {
    nw::log::Infof("Restarting the service");
    opts_.Restart(ctx, std::chrono::seconds(1));
  });
}

Result<void> Handler::RestartNodeward(std::chrono::nanoseconds delay) {
  return group_.Go(Context::Background(), "site-restart",
                   [this, delay](const Context& ctx) { opts_.Restart(ctx, delay); });
}

Result<httpclient::Header> Handler::SignPluginRequest(const httpclient::Header& header) const {
  if (!digitalSignatureHandler_) return Err("failed to sign header, handler failed to initialize");
  httpclient::Request req{.Method = "GET", .URL = pluginVerifierLambdaURL_};
  req.Header = header;
  if (auto r = digitalSignatureHandler_->CreateRequestSignature(req); !r) return Unexpected(r.error());
  return req.Header;
}

}  // namespace nw::site

// Benchmark server: the device-management API on "/query" behind the local
// API host's whole layer chain (TLS, user authorization, middleware), over
// the real device registry and event store, seeded with site devices and
// policies connected to all of them.
//
//   api-bench-server --port N --tls CERT KEY --org-ca CA --org ORG --data DIR
//                    [--devices 1000] [--policies 5] [--threads N]
//
// Prints "listening on <port>" once it serves; stops on SIGINT/SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "api/devicemanagement/api.hpp"
#include "inventory/devices/handler.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "storage/database/open.hpp"
#include "storage/database/upgrade.hpp"
#include "storage/types/policy_connections.hpp"
#include "support/api_host.hpp"
#include "util/format.hpp"

namespace {

namespace t = nw::types;

struct Site : nw::devices::SiteHandler {
  t::Site GetSite() override { return {}; }
  int64_t MaxNumberOfAddedDevices() override { return 100000; }
};
struct NoPolicyMoves : nw::devices::PolicyHandler {
  void CopySitePoliciesToDevice(const std::string&, nw::eventsource::Transaction&) override {}
  void RemovePoliciesFromDevices(const std::vector<std::string>&, nw::eventsource::Transaction&) override {}
};
struct Auth : nw::deviceauth::IAuthenticationObserver {
  void AddChangeCallback(std::function<void(bool)>) override {}
  bool IsBasicAllowed() const override { return false; }
};
// The policy engine's read, on the same store.
struct StorePolicies : nw::devicemanagement::PolicySource {
  explicit StorePolicies(std::shared_ptr<nw::eventsource::Handler> s) : store(std::move(s)) {}
  std::vector<t::Policy> All(const std::optional<std::string>& id, const std::vector<std::string>& tags) override {
    auto tx = store->MustBegin(false);
    std::vector<t::Policy> out;
    for (auto& [key, p] : tx.MustValueMap<t::Policy>())
      if ((!id || p.ID == *id) && p.HasAllTags(tags)) out.push_back(std::move(p));
    tx.MustRollback();
    return out;
  }
  // The benchmark changes no site settings.
  bool ZMOCompatible() override { return true; }
  std::shared_ptr<nw::eventsource::Handler> store;
};

// Devices as a site of that size holds them: names, models, firmware on a
// catalogue of four hardware IDs, installed apps, warranty facts.
void Seed(nw::eventsource::Handler& store, int devices, int policies) {
  auto tx = store.MustBegin(true);
  for (int h = 0; h < 4; ++h) {
    t::DeviceModel m;
    m.HardwareID = t::HardwareID(nw::Sprintf("7A%d.1", h));
    m.Firmware = t::DeviceModelFirmware{};
    for (const char* v : {"10.12.1", "11.1.0", "11.5.2", "11.9.0", "12.0.1"}) {
      t::FirmwareInfo f;
      f.Version = v;
      f.Track = std::string(v).starts_with("11.") ? "LTS_2024" : "ACTIVE";
      f.IsLatest = std::string(v) != "11.1.0";
      f.FirmwareID = 1000 + h;
      f.URLToBin = "https://fw.vexo.com/bin";
      f.APIKeyToBin = "key";
      m.Firmware->Final.push_back(f);
    }
    tx.MustPut(m);
    t::DeviceModelBySalesUnit u;
    u.SalesUnitID = std::to_string(500 + h);
    u.ModelName = nw::Sprintf("V%d-Dome", h);
    u.EndOfSupport = "2031-06-30";
    u.EndOfLife = "2033-06-30";
    tx.MustPut(u);
  }
  std::vector<t::DevicePolicyConnection> conns;
  for (int i = 0; i < devices; ++i) {
    t::Device d;
    d.DeviceID = nw::Sprintf("ACCC8E%06X", i);
    d.IP = nw::Sprintf("10.%d.%d.%d", 1 + i / 65536, (i / 256) % 256, i % 256);
    d.PresentationURL = "http://" + *d.IP + "/";
    d.DeviceType = "VEXO";
    d.Manufacturer = "Vexo";
    d.ModelName = nw::Sprintf("V%d-Dome", i % 4);
    d.ModelNumber = nw::Sprintf("V%d", i % 4);
    d.ModelDescription = "Fixed dome network camera";
    d.HardwareID = nw::Sprintf("7A%d.1", i % 4);
    d.SalesUnitID = 500 + i % 4;
    d.FirmwareVersion = i % 3 == 0 ? "11.5.2" : "11.1.0";
    d.FirmwareInformation = t::FirmwareInformation{t::FirmwareTrack{"LTS_2024", i % 3 == 0, "11.9.0"}, i % 3 == 0,
                                                   "11.9.0", false};
    d.SSDPFriendlyName = nw::Sprintf("V%d-Dome - %s", i % 4, d.DeviceID);
    d.Name = nw::Sprintf("Camera %d", i);
    d.Hostname = nw::Sprintf("cam%d.site.lan", i);
    d.NetworkStatus = i % 20 == 0 ? t::NetworkStatus::NotReachable : t::NetworkStatus::Reachable;
    d.CredentialsStatus = true;
    d.HasNwSpecificCredentials = true;
    d.IsRootPasswordNotSet = false;
    d.HasDefaultPassword = false;
    d.IsPartOfSite = true;
    d.IsSupported = true;
    d.DailyNetworkLoss = i % 7;
    d.HTTPSStatus = t::HTTPSStatus::Supported;
    d.Warranty = t::Warranty{"2023-02-01", "2028-02-01", 5, t::WarrantyState::Success};
    t::InstalledApplication a;
    a.Name = "people-counter";
    a.NiceName = "People counter";
    a.Version = "2.4.1";
    a.ID = 412;
    a.Status = t::applicationstatus::Running;
    d.InstalledApplications = std::vector{a};
    tx.MustPut(d);
    conns.push_back(nw::types::NewDevicePolicyConnection(d.DeviceID));
    conns.back().Status = t::PolicyStatus::Applied;
  }
  for (int p = 0; p < policies; ++p) {
    t::Policy pol;
    pol.ID = nw::Sprintf("0b5f6a3e-1c2d-4e5f-8a9b-0c1d2e3f4a%02d", p);
    pol.Name = nw::Sprintf("Policy %d", p);
    pol.Tags = std::vector<std::string>{"site", nw::Sprintf("group-%d", p)};
    pol.Settings = t::VexoSettings{};
    pol.Settings->SSH = p % 2 == 0;
    pol.Settings->Bonjour = true;
    if (p == 0) pol.Settings->FirmwareDeploy = t::FirmwareDeploySetting{t::firmwarepolicy::OrloRecommended};
    if (p == 1) pol.Settings->RootPassword = "bench-root";
    pol.DeviceConnections = conns;
    tx.MustPut(pol);
  }
  tx.MustCommit();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0, devices = 1000, policies = 5;
  size_t threads = 0;
  const char *cert = nullptr, *key = nullptr, *ca = nullptr, *org = nullptr, *data = nullptr;
  nwbench::StopSignals stop;
  nwbench::Options args(argc, argv,
                        "--port N --tls CERT KEY --org-ca CA --org ORG --data DIR [--devices N] [--policies N] "
                        "[--threads N]");
  args.Int("--port", port).Size("--threads", threads).Int("--devices", devices).Int("--policies", policies);
  args.Pair("--tls", cert, key).Text("--org-ca", ca).Text("--org", org).Text("--data", data);
  if (!args.Parse()) return 2;
  if (!cert || !ca || !org || !data) {
    std::fprintf(stderr, "--tls, --org-ca, --org and --data are needed\n");
    return 2;
  }
  nwbench::QuietLog(nw::log::LogLevel::Error);

  auto orgCA = nwbench::ReadOrgCA(ca);
  if (!orgCA) return 1;
  nw::database::SetCurrentProgramDBVersion(nw::database::kProgramDBVersion);
  auto db = nw::database::MustOpenCreateDB(data);
  auto store = nw::eventsource::Handler::New(db);
  t::MustAddEntityTypes(*store);
  Seed(*store, devices, policies);

  nw::devices::HandlerDeps rd;
  rd.database = db;
  rd.eventSource = store;
  rd.deviceRepository = std::make_shared<nw::devices::repositoryHandler>(store, std::make_shared<NoPolicyMoves>());
  rd.siteHandler = std::make_shared<Site>();
  rd.authenticationObserver = std::make_shared<Auth>();
  auto registry = nw::devices::Handler::New(std::move(rd));

  auto tracker = nw::userconnection::New(std::make_shared<nw::userconnection::LogOnlyLogger>());
  (void)tracker->Start(nw::Context::Background());
  nw::devicemanagement::HandlerDeps deps;
  deps.resolver.eventsource = store;
  deps.resolver.devicesHandler = registry;
  deps.resolver.policyHandler = std::make_shared<StorePolicies>(store);
  deps.resolver.database = db;
  deps.orgID = org;
  deps.orgCACert = orgCA;
  deps.userConnectionHandler = tracker;
  auto api = nw::devicemanagement::Handler::New(std::move(deps));
  auto routes = api->Routes(nw::Context::Background());
  if (!routes) {
    std::fprintf(stderr, "%s\n", routes.error().Message().c_str());
    return 1;
  }

  auto host = nwbench::ServeLocalAPIHost(port, threads, cert, key, {*routes}, orgCA, org, tracker);
  if (!host) return 1;
  stop.Wait();
  (void)host->Shutdown();
  (void)api->Stop(std::chrono::seconds(2));
  tracker->Stop(std::chrono::seconds(2));
  return 0;
}

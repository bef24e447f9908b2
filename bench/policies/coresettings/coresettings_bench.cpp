// The core settings over 100 simulated devices that answer after 20 ms: one
// policy whose eight on/off settings all differ from the devices', from
// CheckPolicies until every connection is Applied, on the running engine
// with the system clock. Reference, in the same run and against the same
// devices: curl sending the same 1600 list and update requests with Digest,
// at most 10 at once (the engine runs at most 10 such jobs at once).
//
// Usage: bench_coresettings

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "deviceapi/quira/param.hpp"
#include "deviceapi/quira/users.hpp"
#include "inventory/devices/handler.hpp"
#include "inventory/devices/repository.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "policies/coresettings/handler.hpp"
#include "policies/policy/handler.hpp"
#include "storage/database/open.hpp"
#include "storage/eventsource/store.hpp"
#include "storage/types/policy_connections.hpp"
#include "tools/devicesim/devicesim_fixture.hpp"

namespace {

namespace cs = nw::coresettings;
using Clock = std::chrono::steady_clock;
// Each device gets two requests for each of the eight settings, so 100 * 8 * 2 = 1600 requests go
// into the curl reference. The final check also needs exactly this many changed devices.
constexpr int kDevices = 100;

struct NoConfig : nw::policy::nodewardConfig {
  bool IsNodewardSerialNumber(const std::string&) const override { return false; }
};
// The limit of 1000 lies well above the 100 devices in use. The devices are written straight to
// the store in main.
struct Site : nw::devices::SiteHandler {
  nw::types::Site GetSite() override { return {}; }
  int64_t MaxNumberOfAddedDevices() override { return 1000; }
};
// Both calls do nothing, so the connections main writes into the policy are not added to or
// removed through this interface.
struct NoPolicy : nw::devices::PolicyHandler {
  void CopySitePoliciesToDevice(const std::string&, nw::eventsource::Transaction&) override {}
  void RemovePoliciesFromDevices(const std::vector<std::string>&, nw::eventsource::Transaction&) override {}
};
// Basic is refused, which matches the --digest run of curl. The answer is constant, so the
// callback is dropped and never called.
struct DigestOnly : nw::deviceauth::IAuthenticationObserver {
  void AddChangeCallback(std::function<void(bool)>) override {}
  bool IsBasicAllowed() const override { return false; }
};

// The eight settings, their parameters and the value the policy asks for.
struct Flag {
  // A pointer to member, so one loop can set eight different fields of the settings.
  std::optional<bool> nw::types::VexoSettings::*field;
  const char* param;
  // The parameter's text once the setting is applied. It does not follow from the on/off value
  // alone: true is "yes" for SSH, "anonymous" for AnonymousLogin and "On" for SystemLog.
  const char* value;
  bool want;
};
// The last two columns of a row must agree. The policy is built from the bool, while the check of
// the devices and curl's update use the text; a row with true and "no" would make a correctly
// applied device count as unchanged.
const Flag kFlags[] = {
    {&nw::types::VexoSettings::Bonjour, "Network.Bonjour.Enabled", "no", false},
    {&nw::types::VexoSettings::Ftp, "Network.FTP.Enabled", "yes", true},
    {&nw::types::VexoSettings::SSH, "Network.SSH.Enabled", "yes", true},
    {&nw::types::VexoSettings::Upnp, "Network.UPnP.Enabled", "no", false},
    {&nw::types::VexoSettings::UpnpNatTraversal, "Network.UPnP.NATTraversal.Enabled", "yes", true},
    {&nw::types::VexoSettings::ZeroConf, "Network.ZeroConf.Enabled", "no", false},
    {&nw::types::VexoSettings::AnonymousLogin, "System.BoaProtViewer", "anonymous", true},
    {&nw::types::VexoSettings::SystemLog, "System.AccessLog", "On", true},
};

}  // namespace

// Fills a store with the devices and one policy, runs the engine until the connections are
// Applied, then reads the simulated devices' own parameters to confirm it. Curl runs last, because
// it writes the same values.
int main() {
  nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Error, {std::make_shared<nw::log::ConsoleLogger>()}));
  nw::testing::DeviceSim sim({.fleet = {{"count", kDevices}, {"rootPassword", "pass"}, {"variants", {{"delayMs", 20}}}}});

  // mkdtemp writes the chosen name over the six X characters, so this has to be a writable array
  // and not a pointer to a literal.
  char tmpl[] = "/tmp/bench_coresettings_XXXXXX";
  std::string dir = mkdtemp(tmpl);
  nw::database::SetCurrentProgramDBVersion(40);
  auto db = nw::database::MustOpenCreateDB(dir);
  auto store = nw::eventsource::Handler::New(db, {nullptr});
  nw::types::MustAddEntityTypes(*store);

  nw::types::Policy policy;
  policy.ID = "bench";
  policy.Name = "eight switches";
  // The optional needs a value before the loop below dereferences it. The same goes for
  // DeviceConnections before its push_back.
  policy.Settings = nw::types::VexoSettings{};
  for (const auto& f : kFlags) (*policy.Settings).*f.field = f.want;
  policy.DeviceConnections = std::vector<nw::types::DevicePolicyConnection>{};
  {
    // Devices and policy go in with one commit, so a reader of the store never finds the policy
    // without the devices it is connected to.
    auto tx = store->MustBegin(true);
    for (const auto& d : sim.Devices()) {
      nw::types::Device r;
      r.DeviceID = d.serial;
      r.IP = d.address;
      r.PresentationURL = d.HttpURL();
      r.Username = "root";
      r.Password = "pass";
      r.ModelName = "VEXO P7101";
      r.HardwareID = "7A1.1";
      r.IsPartOfSite = true;
      r.IsSupported = true;
      r.NetworkStatus = nw::types::NetworkStatus::Reachable;
      r.CredentialsStatus = true;
      tx.MustPut(r);
      nw::types::DevicePolicyConnection c;
      c.DeviceID = d.serial;
      // Pending makes applied() false at the start, so the wait below measures real work.
      c.Status = nw::types::PolicyStatus::Pending;
      c.StatusChanged = nw::SystemTime()->Now();
      policy.DeviceConnections->push_back(c);
    }
    tx.MustPut(policy);
    tx.MustCommit();
  }

  nw::devices::HandlerDeps deps;
  deps.database = db;
  deps.eventSource = store;
  deps.deviceRepository = std::make_shared<nw::devices::repositoryHandler>(store, std::make_shared<NoPolicy>());
  deps.siteHandler = std::make_shared<Site>();
  deps.authenticationObserver = std::make_shared<DigestOnly>();
  auto registry = cs::RegistryOf(nw::devices::Handler::New(std::move(deps)));
  auto cgi = nw::quira::cgi::Handler::New(std::make_shared<nw::quira::cgi::HTTPClientProd>(),
                                         std::make_shared<DigestOnly>());
  auto params = std::make_shared<cs::cgiHandler>(std::make_shared<nw::quira::param::Handler>(cgi), registry);
  auto engine = nw::policy::Handler::New(store, nullptr, nullptr, std::make_shared<NoConfig>(), "quaybox");
  auto core = cs::Handler::New({.events = store,
                                .cgiParamHandler = params,
                                .policies = engine,
                                .users = std::make_shared<nw::quira::users::Handler>(cgi),
                                .devices = registry,
                                .options = {}});
  // The setting handlers are registered before the engine starts, since the pending connections
  // are taken from its start on.
  core->RegisterHandlers(*engine);
  // Reads the policy afresh on each call. A missing policy or missing connections count as not
  // applied, and the first connection with another status ends the search.
  auto applied = [&] {
    auto p = engine->Get("bench");
    if (!p || !p->DeviceConnections) return false;
    for (const auto& c : *p->DeviceConnections)
      if (c.Status != nw::types::PolicyStatus::Applied) return false;
    return true;
  };
  // The connections are Pending: the engine takes them from its start on,
  // and the check request puts them first.
  auto t0 = Clock::now();
  // The clock is already running here, so the engine's own start is part of the figure.
  nw::Must(engine->Start(nw::Context::Background()));
  engine->CheckPolicies({"bench"}, {});
  // Polling every 5 ms can add about that much to the figure. After five minutes the loop gives up
  // and the run goes on; the count of changed devices below then decides the exit status.
  while (!applied() && Clock::now() - t0 < std::chrono::minutes(5))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double ours = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  // Counted before curl runs, as its updates would set the same values and hide a device the
  // engine had missed.
  int changed = 0;
  for (const auto& d : sim.Devices()) {
    auto state = sim.State(d.serial);
    bool all = true;
    for (const auto& f : kFlags) all = all && state["params"][f.param] == f.value;
    changed += all;
  }
  (void)engine->Stop();

  // The same requests from curl: per device and setting a list, then an
  // update to the value.
  std::string cfg = dir + "/curl.cfg";
  {
    // The inner scope closes the stream, which flushes the file before curl reads it.
    std::ofstream out(cfg);
    for (const auto& d : sim.Devices())
      for (const auto& f : kFlags) {
        // curl matches outputs to URLs in order, so each url line has its own output line;
        // otherwise the bodies would land on stdout among the results.
        out << "url = \"" << d.HttpURL() << "vexo-cgi/admin/param.cgi?action=list&usergroup=admin&group=" << f.param
            << "\"\noutput = /dev/null\n";
        out << "url = \"" << d.HttpURL() << "vexo-cgi/admin/param.cgi?action=update&" << f.param << "=" << f.value
            << "\"\noutput = /dev/null\n";
      }
  }
  auto r0 = Clock::now();
  int rc = std::system(("curl -s --no-progress-meter --parallel --parallel-max 10 --digest -u root:pass -K " + cfg + " 2>/dev/null").c_str());
  double ref = std::chrono::duration<double, std::milli>(Clock::now() - r0).count();
  std::filesystem::remove_all(dir);
  if (rc != 0 || changed != kDevices) {
    std::fprintf(stderr, "curl status %d, %d of %d devices changed\n", rc, changed, kDevices);
    return 1;
  }
  // Below 1 the engine is faster than curl: 1500 ms against 1000 ms gives 1.500. The goal is only
  // printed and does not affect the exit status.
  std::printf("BENCH coresettings applied %.1f ms reference=%.1f ratio=%.3f goal=<=1.5\n", ours, ref, ours / ref);
  return 0;
}

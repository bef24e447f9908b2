#include "app/commands.hpp"

#include <limits>

#include "app/services.hpp"

#include <unistd.h>

#include <cstdio>

#include "host/httpproxy/handler.hpp"
#include "host/installation/installation.hpp"
#include "host/mode/mode.hpp"
#include "host/platform/firewall.hpp"
#include "log/log.hpp"
#include "log/sinks.hpp"
#include "remote/remoteaccess/client.hpp"
#include "storage/database/upgrade.hpp"
#include "util/files.hpp"

namespace nw::app {

namespace {

int NotAvailable(const char* what) {
  nw::log::Errorf("%s is not available in this build yet", what);
  return 1;
}

int Run(const std::function<int(const Flags&)>& action, const char* what, const Flags& f) {
  if (!action) return NotAvailable(what);
  return action(f);
}

void WriteStdout(const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

namespace {
// A service command: its failure is logged and ends with all bits set.
std::function<int(const Flags&)> ServiceCommand(const char* failure, Result<void> (*op)(installation::Env&, const platform::ServiceDefinition&)) {
  return [failure, op](const Flags&) {
    if (auto r = op(installation::DefaultEnv(), installation::NodewardService()); !r) {
      nw::log::Errorf(log::RuntimeFmt(failure), r.error());
      return kExitFailure;
    }
    return 0;
  };
}
}  // namespace

int RunDiscovermDNS(DeviceDiscovery* d) {
  if (!d) return NotAvailable("device discovery by mDNS");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  auto found = d->DiscovermDNS(ctx, 2000, "udp4");
  if (!found) {
    WriteStdout(Sprintf("\nerror: %v\n", found.error()));
    return kExitFailure;
  }
  for (const auto& [serial, services] : *found)
    for (const auto& s : services) WriteStdout(Sprintf("%-24s %-32s %-20s \n", s.SerialNumber, s.Location, s.Type));
  return 0;
}

int RunDiscoverSSDP(DeviceDiscovery* d) {
  if (!d) return NotAvailable("device discovery by SSDP");
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(3));
  auto found = d->DiscoverSSDP(ctx, 2000, "udp4");
  if (!found) {
    WriteStdout(Sprintf("\nerror: %v\n", found.error()));
    return kExitFailure;
  }
  for (const auto& [serial, dev] : *found)
    WriteStdout(Sprintf("%-24s %-24s %-32s \n", dev.SerialNumber, dev.ModelName, dev.Location));
  return 0;
}

CommandSet CommandsWith(const LaterServices& later) {
  CommandSet c = DefaultCommands();
  if (later.discovery) {
    c.mdns = [d = later.discovery](const Flags&) { return RunDiscovermDNS(d.get()); };
    c.ssdp = [d = later.discovery](const Flags&) { return RunDiscoverSSDP(d.get()); };
  }
  if (later.nodewards)
    c.discover = [n = later.nodewards](const Flags&) {
      n->Nodewards();
      return 0;
    };
  if (later.report)
    c.report = [r = later.report](const Flags& f) {
      // The report works in the data folder, and shows its steps (the
      // archive's path among them) at debug level.
      if (!f.datadir.empty()) MustChdir(f.datadir);
      nw::log::SetDefault(nw::log::Handler::New(nw::log::LogLevel::Debug, {std::make_shared<nw::log::ConsoleLogger>()}));
      // A failed report is a failed command.
      auto path = r->Generate("", std::numeric_limits<int64_t>::max(), f.includedb);
      if (!path) {
        nw::log::Errorf("%v", path.error());
        return 1;
      }
      return 0;
    };
  return c;
}

CommandSet DefaultCommands() {
  CommandSet c;
  c.install = [](const Flags&) {
    if (auto r = installation::InstallAndStartService(installation::DefaultEnv(), installation::NodewardService(),
                                                      std::string(mode::kVersion));
        !r) {
      nw::log::Errorf("Failed to install: %v", r.error());
      return kExitFailure;
    }
    return 0;
  };
  c.uninstall = [](const Flags& f) {
    // The remote-access rules go with the service.
    installation::DefaultEnv().removeRemoteAccessRules = [] {
      remoteaccess::Uninstallation(platform::FirewallRules::Default());
    };
    return ServiceCommand("Failed to uninstall: %v", installation::StopAndUninstallService)(f);
  };
  c.start = ServiceCommand("Failed to start: %v", installation::StartService);
  c.stop = ServiceCommand("Failed to stop: %v", installation::StopService);
  c.restart = ServiceCommand("Failed to restart: %v", installation::RestartService);
  c.upgradedb = [](const Flags& f) { return database::UpgradeDBToVersion(f.upgradedb) ? 0 : 1; };
  c.check_network = [](const Flags& f) {
    for (const auto& st : httpproxy::CheckNetwork(f.proxy))
      WriteStdout(Sprintf("%s|%t|%v\n", st.URL, st.Reachable, st.Err));
    return 0;
  };
  c.vercheck = [](const Flags&) {
    return installation::CheckVersion(installation::DefaultEnv(), installation::NodewardService(), std::string(mode::kVersion));
  };
  c.set_proxy = [](const Flags& f) {
    if (auto r = CreateProxyFile(f.set_proxy); !r) {
      WriteStdout(Sprintf("could not create proxy file: %v", r.error()));
      return 1;
    }
    return 0;
  };
  return c;
}

CommandResult RunDiscoveryCommands(const Flags& f, const CommandSet& c) {
  if (f.mdns) return {true, Run(c.mdns, "device discovery by mDNS", f)};
  if (f.ssdp) return {true, Run(c.ssdp, "device discovery by SSDP", f)};
  return {};
}

CommandResult ExecuteFlagCommands(const Flags& f, const CommandSet& c) {
  struct Closer {
    ~Closer() { nw::log::Close(); }
  } closer;
  if (f.i || f.install) return {true, Run(c.install, "install", f)};
  if (f.u || f.uninstall) return {true, Run(c.uninstall, "uninstall", f)};
  if (f.start) return {true, Run(c.start, "start", f)};
  if (f.stop) return {true, Run(c.stop, "stop", f)};
  if (f.restart) return {true, Run(c.restart, "restart", f)};
  if (f.d || f.discover) return {true, Run(c.discover, "discover", f)};
  if (f.upgradedb > 0) return {true, Run(c.upgradedb, "upgradedb", f)};
  if (f.report) return {true, Run(c.report, "report", f)};
  if (f.vercheck) return {true, Run(c.vercheck, "vercheck", f)};
  if (f.version) {
    WriteStdout(std::string(mode::kVersion) + "\n");
    return {true, 0};
  }
  if (f.check_network) return {true, Run(c.check_network, "check_network", f)};
  if (f.set_proxy != kNoValue) return {true, Run(c.set_proxy, "set_proxy", f)};
  return {};
}

}  // namespace nw::app

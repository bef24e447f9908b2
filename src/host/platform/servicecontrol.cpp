#include "host/platform/servicecontrol.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "util/files.hpp"
#include "util/format.hpp"
#include "util/strings.hpp"

namespace nw::platform {

const Error ErrNoServiceManager = Error::Sentinel(
    "systemd is not running on this machine: service commands need it (run the nodeward in the foreground instead)");
const Error ErrServiceDoesNotExist = Error::Sentinel("The specified service does not exist as an installed service.");
const Error ErrServiceNotInstalled = Error::Sentinel("the service is not installed");

namespace {

// systemd's quoting for one word of ExecStart.
std::string QuoteWord(const std::string& w) {
  std::string out = "\"";
  for (char c : w) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (c == '$') {
      out += "$$";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

// A path setting takes the rest of the line as it is, specifiers escaped.
std::string PathValue(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == '\n' || c == '\r') continue;
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// Values placed on a unit line must stay on that line.
// The service manager restarts a failed service after the first delay of
// the failure actions, for ever: its start limit is off (a limit would give
// up a crash loop after a few failures and leave the site without its
// controller until someone logs in).
int RestartSeconds(const FailureActions& fa) { return fa.RestartDelaysMs.empty() ? 10 : fa.RestartDelaysMs.front() / 1000; }

std::string OneLine(const std::string& s) {
  std::string out;
  for (char c : s) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

class Systemd : public ServiceControl {
 public:
  explicit Systemd(SystemdOptions o) : o_(std::move(o)) {
    if (!o_.Runner) o_.Runner = DefaultCommandRunner();
  }

  Result<void> Install(const ServiceDefinition& def) override {
    if (auto r = Available(); !r) return r;
    if (auto r = ValidName(def.Name); !r) return r;
    std::error_code ec;
    std::filesystem::create_directories(o_.UnitDir, ec);
    if (auto r = WriteFile(UnitPath(def.Name), UnitFile(def, FailureActions{}), 0644); !r) return r;
    if (auto r = Systemctl({"daemon-reload"}); !r) return r;
    return Systemctl({"enable", def.Name + ".service"});
  }

  Result<void> Configure(const std::string& name, const FailureActions& fa) override {
    if (auto r = Available(); !r) return r;
    if (!Installed(name)) return Err("%w", ErrServiceDoesNotExist);
    // The unit carries its restart policy; a drop-in keeps the settings of
    // the operator's own edits apart from ours.
    std::string dir = UnitPath(name) + ".d";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::string text = "[Unit]\nStartLimitIntervalSec=0\n\n[Service]\nRestart=on-failure\nRestartSec=" +
                       std::to_string(RestartSeconds(fa)) + "\n";
    if (auto r = WriteFile(dir + "/10-failure-actions.conf", text, 0644); !r) return r;
    return Systemctl({"daemon-reload"});
  }

  Result<void> Uninstall(const std::string& name) override {
    if (auto r = Available(); !r) return r;
    if (!Installed(name)) return Err("%w", ErrServiceNotInstalled);
    // A unit that is not enabled still uninstalls; the removal below reports
    // what matters.
    (void)Systemctl({"disable", name + ".service"});
    std::error_code ec;
    std::filesystem::remove_all(UnitPath(name) + ".d", ec);
    if (::unlink(UnitPath(name).c_str()) != 0) return Err("remove %s: %s", UnitPath(name), ErrnoText(errno));
    return Systemctl({"daemon-reload"});
  }

  Result<void> Start(const std::string& name) override { return Control("start", name); }
  Result<void> Stop(const std::string& name) override { return Control("stop", name); }
  Result<void> Restart(const std::string& name) override { return Control("restart", name); }

  Result<void> RestartNoWait(const std::string& name) override {
    if (auto r = Available(); !r) return r;
    if (!Installed(name)) return Err("%w", ErrServiceDoesNotExist);
    return Systemctl({"--no-block", "restart", name + ".service"});
  }

  bool Installed(const std::string& name) override {
    struct stat st{};
    return ::stat(UnitPath(name).c_str(), &st) == 0;
  }

 private:
  std::string UnitPath(const std::string& name) const { return o_.UnitDir + "/" + name + ".service"; }

  Result<void> Available() {
    struct stat st{};
    if (::stat(o_.RuntimeMarker.c_str(), &st) != 0) return Unexpected(ErrNoServiceManager);
    return {};
  }

  static Result<void> ValidName(const std::string& name) {
    if (name.empty()) return Err("invalid service name %q", name);
    for (char c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
        return Err("invalid service name %q", name);
    return {};
  }

  Result<void> Control(const char* verb, const std::string& name) {
    if (auto r = Available(); !r) return r;
    if (!Installed(name)) return Err("%w", ErrServiceDoesNotExist);
    return Systemctl({verb, name + ".service"});
  }

  Result<void> Systemctl(std::vector<std::string> args) {
    args.insert(args.begin(), "systemctl");
    auto out = o_.Runner->Run(args);
    if (!out) return Unexpected(out.error());
    if (out->ExitCode != 0)
      return Err("%s: exit status %d: %s", CommandLine(args), out->ExitCode, std::string(TrimSpace(out->Stderr)));
    return {};
  }

  SystemdOptions o_;
};

}  // namespace

std::string UnitFile(const ServiceDefinition& def, const FailureActions& fa) {
  std::string exec = QuoteWord(def.Program);
  for (const auto& a : def.Arguments) exec += " " + QuoteWord(a);
  int restart_sec = RestartSeconds(fa);
  return Sprintf(
      "[Unit]\n"
      "Description=%s\n"
      "After=network-online.target\n"
      "Wants=network-online.target\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "NotifyAccess=main\n"
      "ExecStart=%s\n"
      "WorkingDirectory=%s\n"
      "Restart=on-failure\n"
      "RestartSec=%d\n"
      "TimeoutStopSec=30\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      OneLine(def.DisplayName + ": " + def.Description), exec, PathValue(def.WorkingFolder), restart_sec);
}

std::unique_ptr<ServiceControl> NewSystemdServiceControl(SystemdOptions opts) {
  return std::make_unique<Systemd>(std::move(opts));
}

}  // namespace nw::platform

#include "host/installation/installation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "host/platform/process.hpp"
#include "log/log.hpp"
#include "util/files.hpp"
#include "util/format.hpp"
#include "util/redact.hpp"
#include "util/strings.hpp"

namespace nw::installation {

namespace {
constexpr const char* kServiceName = "NodewardSrv";

std::vector<std::string> g_args;
std::vector<std::string> g_secret_options;
std::mutex g_args_mu;

bool Contains(const Error& e, std::string_view s) { return e.Message().find(s) != std::string::npos; }

}  // namespace

void SetProcessArguments(std::vector<std::string> argv, std::vector<std::string> secretOptions) {
  std::lock_guard l(g_args_mu);
  g_args = std::move(argv);
  g_secret_options = std::move(secretOptions);
}

Env& DefaultEnv() {
  static auto control = platform::NewSystemdServiceControl();
  static Env env = [] {
    Env e;
    e.control = control.get();
    e.registry = &platform::Registry::Default();
    e.firewall = &platform::FirewallRules::Default();
    e.exePath = []() -> Result<std::string> {
      // Once a program file is renamed over (an update, a return to the
      // previous program) the running one's link reads "<path> (deleted)";
      // the path itself names the program that starts next.
      auto p = ExecutablePath();
      constexpr std::string_view kDeleted = " (deleted)";
      if (p && p->ends_with(kDeleted)) p->resize(p->size() - kDeleted.size());
      return p;
    };
    return e;
  }();
  return env;
}

platform::ServiceDefinition NodewardService() {
  platform::ServiceDefinition d;
  d.Name = kServiceName;
  d.DisplayName = "Vexo Nodeward Service";
  d.Description = "Vexo Nodeward manages devices.";
  return d;
}

Result<void> SetVersion(Env& env, const std::string& name, const std::string& version) {
  std::string key = platform::ServiceKey(name);
  auto stored = env.registry->GetString(key, kVersionValueName);
  if (!stored) {
    if (auto r = env.registry->CreateKey(key); !r) return Err("could not create registry key,  %v", r.error());
    if (auto r = env.registry->SetString(key, kVersionValueName, version); !r)
      return Err("could not create registry value,  %v", r.error());
    nw::log::Debugf("Fresh install of nodeward, version is %s", version);
    return {};
  }
  switch (CompareVersions(*stored, version)) {
    case 2:
      if (auto r = env.registry->SetString(key, kVersionValueName, version); !r)
        return Err("error updating registry with new NW version");
      nw::log::Debugf("Nodeward installation upgraded from %s to %s", *stored, version);
      return {};
    case 1:
      nw::log::Debugf("Installation target version matches currently installed version: %s", version);
      return {};
    case 0:
      return Err("could not compare versions %s and %s", *stored, version);
  }
  nw::log::Panicf("No matching comparison outcome");
}

int CheckVersion(Env& env, const platform::ServiceDefinition& def, const std::string& version) {
  auto stored = env.registry->GetString(platform::ServiceKey(def.Name), kVersionValueName);
  std::string installed = stored ? *stored : "0.0.0.0";
  switch (CompareVersions(installed, version)) {
    case 0: return 1;
    case 1:
    case 2: return 0;
  }
  nw::log::Panicf("Unknown value for comparison result");
}

Result<void> ConfigureService(Env& env, const std::string& name) {
  if (!env.control->Installed(name)) return Err("service %s does not exist, %v", name, platform::ErrServiceDoesNotExist);
  if (auto r = env.control->Configure(name, platform::FailureActions{}); !r)
    return Err("failed to configure failure actions %s, %v", name, r.error());
  return {};
}

Result<void> AddFirewallExceptionRule(Env& env, const std::string& ruleName) {
  nw::log::Debugf("Adding firewall exception rule %s service ...", ruleName);
  auto exe = env.exePath();
  if (!exe) return Err("could not find exe path: %s", exe.error());
  (void)env.firewall->Delete(ruleName);  // an old rule may not exist; its absence is the aim
  if (auto r = env.firewall->Add({ruleName, "in", "allow", *exe, "", true, ""}); !r)
    return Err("could not execute incoming firewall rule: %s", r.error());
  if (auto r = env.firewall->Add({ruleName, "out", "allow", *exe, "", true, ""}); !r)
    return Err("could not execute outgoing firewall rule: %s", r.error());
  nw::log::Infof("Added firewall exception rule %s service", ruleName);
  return {};
}

Result<void> RemoveFirewallExceptionRule(Env& env, const std::string& ruleName) { return env.firewall->Delete(ruleName); }

Result<void> InstallAndStartService(Env& env, platform::ServiceDefinition def, const std::string& version) {
  if (auto r = SetVersion(env, def.Name, version); !r) return r;
  if (auto r = StopAndUninstallService(env, def); !r) nw::log::Warnf("Failed to uninstall previous version");
  auto exe = env.exePath();
  if (!exe) {
    nw::log::Errorf("%v", exe.error());
    nw::log::Panicf("Failed to get local bin path, %s", exe.error());
  }
  def.Program = *exe;
  def.WorkingFolder = std::filesystem::path(*exe).parent_path();
  nw::log::Debugf("Installing %s service at %s...", def.Name, def.Program);
  if (auto r = env.control->Install(def); !r) {
    if (r.error().Is(platform::ErrNoServiceManager)) return Err("failed to create service object, %w", r.error());
    return Err("failed to install service, %v", r.error());
  }
  if (auto r = ConfigureService(env, def.Name); !r)
    return Err("could not perform OS specific configuration of the service, %v", r.error());
  if (auto r = AddFirewallExceptionRule(env, def.DisplayName); !r)
    return Err("failed to add firewall rule to allow process, %v", r.error());
  nw::log::Debugf("Starting %s service ...", def.Name);
  if (auto r = env.control->Start(def.Name); !r) return Err("failed to start service, %v", r.error());
  nw::log::Infof("Installed %s service", def.Name);
  return {};
}

Result<void> StopAndUninstallService(Env& env, const platform::ServiceDefinition& def) {
  nw::log::Debugf("Uninstall %s service ...", def.Name);
  nw::log::Debugf("Stopping %s ...", def.Name);
  if (auto r = env.control->Stop(def.Name); !r) {
    if (r.error().Is(platform::ErrNoServiceManager)) return Err("failed to create service object, %w", r.error());
    if (!Contains(r.error(), "service does not exist")) nw::log::Warnf("Could not to stop service, %v", r.error());
  }
  if (auto r = RemoveFirewallExceptionRule(env, def.DisplayName); !r)
    nw::log::Warnf("failed to remove firewall rule, %v", r.error());
  if (env.removeRemoteAccessRules) env.removeRemoteAccessRules();
  nw::log::Debugf("Uninstalling %s ...", def.Name);
  if (auto r = env.control->Uninstall(def.Name); !r && !Contains(r.error(), "is not installed"))
    return Err("failed to uninstall %v", r.error());
  nw::log::Infof("Uninstalled %s service", def.Name);
  return {};
}

Result<void> StartService(Env& env, const platform::ServiceDefinition& def) {
  nw::log::Debugf("Starting %s service ...", def.Name);
  if (auto r = env.control->Start(def.Name); !r) {
    if (r.error().Is(platform::ErrNoServiceManager)) return Err("failed to create service object, %w", r.error());
    return Err("failed to start service, %v", r.error());
  }
  nw::log::Infof("Started %s service", def.Name);
  return {};
}

Result<void> StopService(Env& env, const platform::ServiceDefinition& def) {
  nw::log::Debugf("Stopping %s service ...", def.Name);
  nw::log::Debugf("Stopping %s ...", def.Name);
  auto r = env.control->Stop(def.Name);
  if (!r && r.error().Is(platform::ErrNoServiceManager)) return Err("failed to create service object, %w", r.error());
  if (!r && !Contains(r.error(), "service does not exist")) {
    nw::log::Infof("Could not to stop service, %v", r.error());
    // A stop that did not happen is a failure of the command.
    return Err("failed to stop service, %v", r.error());
  }
  nw::log::Infof("Stopped %s service", def.Name);
  return {};
}

Result<void> RestartService(Env& env, const platform::ServiceDefinition& def) {
  nw::log::Infof("Restarting %s service ...", def.Name);
  nw::log::Infof("Restarting %s ...", def.Name);
  auto r = env.control->Restart(def.Name);
  if (!r && r.error().Is(platform::ErrNoServiceManager)) return Err("failed to create service object, %w", r.error());
  if (!r) {
    nw::log::Infof("Could not to restart service, %v", r.error());
    return Err("failed to restart service, %v", r.error());
  }
  nw::log::Infof("Restarted %s service", def.Name);
  return {};
}

namespace {
// A marker is a few hundred bytes; anything larger is not one of ours.
constexpr size_t kMaxMarkerBytes = 64 << 10;

std::string MarkerPath(const std::string& exe) { return exe + kFirstStartSuffix; }

// Written through a temporary file renamed over the target, so that a
// reader never sees half of it.
Result<void> WriteWhole(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp";
  if (auto r = WriteFile(tmp, text, 0644); !r) return r;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string why = ErrnoText(errno);
    ::unlink(tmp.c_str());
    return Err("rename %s %s: %s", tmp, path, why);
  }
  return {};
}
}  // namespace

Result<FirstStartMarker> ReadFirstStartMarker(const std::string& exe) {
  std::string path = MarkerPath(exe);
  auto text = ReadFile(path);
  if (!text) return Unexpected(text.error());
  if (text->size() > kMaxMarkerBytes) return Err("first-start marker %s: larger than %d bytes", path, kMaxMarkerBytes);
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("first-start marker %s: not a JSON object", path);
  FirstStartMarker m;
  auto text_of = [&](const char* k, std::string& out) -> Result<void> {
    if (!j.contains(k)) return {};
    if (!j[k].is_string()) return Err("first-start marker %s: %q is not a text", path, k);
    out = j[k].get<std::string>();
    return {};
  };
  if (auto r = text_of("version", m.Version); !r) return Unexpected(r.error());
  if (auto r = text_of("previousVersion", m.PreviousVersion); !r) return Unexpected(r.error());
  if (auto r = text_of("previous", m.Previous); !r) return Unexpected(r.error());
  auto count_of = [&](const char* k, int& out) -> Result<void> {
    if (!j.contains(k)) return {};
    if (!j[k].is_number_integer() || j[k].get<int64_t>() < 0 || j[k].get<int64_t>() > 1000)
      return Err("first-start marker %s: %q is not a count", path, k);
    out = j[k].get<int>();
    return {};
  };
  if (auto r = count_of("tries", m.Tries); !r) return Unexpected(r.error());
  if (auto r = count_of("stops", m.Stops); !r) return Unexpected(r.error());
  return m;
}

Result<void> WriteFirstStartMarker(const std::string& exe, const FirstStartMarker& m) {
  nlohmann::ordered_json j = {
      {"version", m.Version}, {"previousVersion", m.PreviousVersion}, {"previous", m.Previous}, {"tries", m.Tries},
      {"stops", m.Stops}};
  return WriteWhole(MarkerPath(exe), j.dump() + "\n");
}

std::optional<std::string> RejectedVersion(const std::string& exe) {
  auto text = ReadFile(exe + kRejectedSuffix);
  if (!text || text->size() > 256) return std::nullopt;
  std::string v(TrimSpace(*text));
  if (v.empty()) return std::nullopt;
  return v;
}

namespace {
// Whether the first-start marker beside `exe` is there.
Result<bool> MarkerExists(const std::string& exe) {
  const std::string marker = MarkerPath(exe);
  struct stat st{};
  if (::lstat(marker.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Err("stat %s: %s", marker, ErrnoText(errno));
}
}  // namespace

Result<FirstStart> CheckFirstStart(const FirstStartOptions& o) {
  const std::string marker = MarkerPath(o.Exe);
  auto exists = MarkerExists(o.Exe);
  if (!exists) return Unexpected(exists.error());
  if (!*exists) return FirstStart::None;
  auto m = ReadFirstStartMarker(o.Exe);
  if (!m) {
    // Without its versions the marker proves nothing either way: the start
    // goes on as an ordinary one rather than replace a program on a guess.
    nw::log::Errorf("Ignoring the first-start marker: %v", m.error());
    ::unlink(marker.c_str());
    return FirstStart::None;
  }
  if (!m->PreviousVersion.empty() && m->PreviousVersion == o.RunningVersion) {
    // The program that wrote it still runs: its restart onto the new
    // program never happened.
    nw::log::Warnf("Removing the first-start marker of %s: the program it was to replace (%s) still runs", m->Version,
                   m->PreviousVersion);
    ::unlink(marker.c_str());
    return FirstStart::None;
  }
  if (m->Tries < o.AllowedTries) {
    ++m->Tries;
    if (auto r = WriteFirstStartMarker(o.Exe, *m); !r) return Err("count the first start: %w", r.error());
    nw::log::Infof("First start of %s after the update from %s (try %d of %d)", o.RunningVersion, m->PreviousVersion,
                   m->Tries, o.AllowedTries);
    return FirstStart::Trying;
  }
  // Only the file the update kept is put back: the marker's own path is
  // shown, never followed.
  const std::string previous = o.Exe + kPreviousSuffix;
  struct stat st{};
  if (::lstat(previous.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    nw::log::Errorf("The new program %s did not complete its first start (tries: %d), and there is no previous "
                    "program %s to return to",
                    o.RunningVersion, m->Tries, previous);
    ::unlink(marker.c_str());
    return FirstStart::None;
  }
  if (::rename(previous.c_str(), o.Exe.c_str()) != 0)
    return Err("put back %s over %s: %s", previous, o.Exe, ErrnoText(errno));
  nw::log::Errorf("The new program %s did not complete its first start (tries: %d); returned to the previous program "
                  "%s",
                  o.RunningVersion, m->Tries,
                  m->PreviousVersion.empty() ? std::string("(version unknown)") : m->PreviousVersion);
  if (auto r = WriteWhole(o.Exe + kRejectedSuffix, o.RunningVersion + "\n"); !r)
    nw::log::Errorf("Could not record version %s as rejected: %v", o.RunningVersion, r.error());
  ::unlink(marker.c_str());
  if (o.Restart) o.Restart();
  return FirstStart::RolledBack;
}

Result<bool> ReturnStoppedFirstStart(const std::string& exe, int maxReturns) {
  auto exists = MarkerExists(exe);
  if (!exists || !*exists) return exists;
  auto m = ReadFirstStartMarker(exe);
  if (!m) return Unexpected(m.error());
  if (m->Tries <= 0) return false;
  if (m->Stops >= maxReturns) {
    nw::log::Warnf("The first start of %s was stopped before it completed; the try counts (%d stops before)",
                   m->Version, m->Stops);
    return false;
  }
  --m->Tries;
  ++m->Stops;
  if (auto r = WriteFirstStartMarker(exe, *m); !r) return Err("give the first start's try back: %w", r.error());
  nw::log::Infof("The first start of %s was stopped before it completed; the try does not count (stop %d of %d)",
                 m->Version, m->Stops, maxReturns);
  return true;
}

Result<void> ConfirmFirstStart(const std::string& exe) {
  const std::string marker = MarkerPath(exe);
  if (::unlink(marker.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return Err("remove %s: %s", marker, ErrnoText(errno));
  }
  nw::log::Infof("The first start after the update is complete; %s stays as the fall-back", exe + kPreviousSuffix);
  return {};
}

Result<void> RestartNow(Env& env, const std::optional<std::string>& newExecutable,
                        const std::function<Result<void>(const std::vector<std::string>&)>& reexec,
                        const UpdateVersions& versions) {
  if (newExecutable)
    nw::log::Infof("About to restart service with new binary: %s", *newExecutable);
  else
    nw::log::Infof("About to restart service.");
  auto exe = env.exePath();
  if (!exe) throw MustError(exe.error());
  if (newExecutable) {
    // Put the new program file in place by rename: the running process keeps
    // its own file open, and a half-copied file never sits under the name.
    std::string tmp = *exe + ".new";
    std::error_code ec;
    std::filesystem::copy_file(*newExecutable, tmp, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Err("copy %s %s: %s", *newExecutable, tmp, ec.message());
    std::filesystem::permissions(tmp, std::filesystem::perms(0755), ec);
    // The running program stays beside the new one, so that it can be put
    // back when the new one does not start.
    const std::string previous = *exe + kPreviousSuffix;
    std::filesystem::remove(previous, ec);
    if (::link(exe->c_str(), previous.c_str()) != 0) {
      const std::string why = ErrnoText(errno);
      std::filesystem::copy_file(*exe, previous, std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) {
        std::filesystem::remove(tmp, ec);
        return Err("keep %s as %s: %s", *exe, previous, why);
      }
    }
    // The new program's first start is on trial from its first instant: the
    // marker is in place before the program is.
    if (auto r = WriteFirstStartMarker(*exe, {versions.New, versions.Previous, previous, 0}); !r) {
      std::filesystem::remove(tmp, ec);
      return Err("mark the first start of %s: %w", *exe, r.error());
    }
    if (::rename(tmp.c_str(), exe->c_str()) != 0) {
      const std::string why = ErrnoText(errno);
      ::unlink(MarkerPath(*exe).c_str());
      return Err("rename %s %s: %s", tmp, *exe, why);
    }
  }
  std::string name = NodewardService().Name;
  if (env.control->Installed(name)) {
    std::vector<std::string> cmd = {"systemctl", "--no-block", "restart", name + ".service"};
    nw::log::Infof("About to run command: %s", platform::CommandLine(cmd));
    if (auto r = env.control->RestartNoWait(name); !r) {
      if (!r.error().Is(platform::ErrNoServiceManager)) {
        nw::log::Infof("Error in command %s", r.error());
        return r;
      }
    } else {
      nw::log::Infof("Ran command %s", platform::CommandLine(cmd));
      return {};
    }
  }
  // Not under the service manager (a foreground run): start the program
  // again in place of this process.
  std::vector<std::string> argv, secret;
  {
    std::lock_guard l(g_args_mu);
    argv = g_args;
    secret = g_secret_options;
  }
  if (argv.empty()) argv.push_back(*exe);
  argv[0] = *exe;
  // The arguments may carry a one-time token or a proxy password.
  nw::log::Infof("About to run command: %s", RedactArgs(argv, secret));
  if (auto r = reexec(argv); !r) {
    nw::log::Infof("Error in command %s", r.error());
    return r;
  }
  return {};
}

namespace {
std::atomic<bool> g_restarting{false};

[[noreturn]] void BlockForever() {
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock l(m);
  for (;;) cv.wait(l);
}

Result<void> ExecSelf(const std::vector<std::string>& argv) {
  if (auto h = nw::log::Default()) h->Drain(std::chrono::seconds(2));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  return Err("exec %s: %s", argv[0], ErrnoText(errno));
}
}  // namespace

void MustRestartService(const std::optional<std::string>& newExecutable, const UpdateVersions& versions) {
  // Two watchdogs firing together must not run two restarts.
  if (g_restarting.exchange(true)) BlockForever();
  if (auto r = RestartNow(DefaultEnv(), newExecutable, ExecSelf, versions); !r) {
    g_restarting = false;
    throw MustError(r.error());
  }
  BlockForever();
}

Result<void> MustRestartServiceWithTimeout(const Context& ctx, std::chrono::nanoseconds delay, TimeSource& time,
                                           const std::function<void()>& restart) {
  if (!time.Sleep(ctx, delay)) {
    auto why = ctx.Err();
    return Err("stopped while waiting to restart: %w", why ? *why : Error("context canceled"));
  }
  if (restart) {
    restart();
    return {};
  }
  MustRestartService(std::nullopt);
}

}  // namespace nw::installation

#include "app/startup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "host/config/config.hpp"
#include "host/mode/mode.hpp"
#include "log/log.hpp"
#include "util/files.hpp"
#include "util/strings.hpp"

namespace nw::app {

namespace {
std::string In(const std::string& dir, const std::string& name) { return dir.empty() || dir == "." ? name : dir + "/" + name; }
}  // namespace

void HandleReset(const std::string& dir) {
  struct stat st{};
  if (::stat(In(dir, kResetMarker).c_str(), &st) != 0) {
    // Only a marker known to exist deletes the database: a failure to look
    // at it must never cost the operator the site's data.
    if (errno != ENOENT) nw::log::Errorf("could not check for the %s file: %s", kResetMarker, ErrnoText(errno));
    return;
  }
  nw::log::Infof("Deleting DB and resetNW files");
  for (const char* f : {"nodeward.sqlite3", "nodeward.sqlite3-wal", "nodeward.sqlite3-shm", kResetMarker}) {
    if (::unlink(In(dir, f).c_str()) != 0) nw::log::Warnf("could not delete %s file", f);
  }
}

std::shared_ptr<log::MemLogger> InitLogging(bool interactive, const std::string& dir) {
  auto level = log::GetLogLevelFromEnviron("VEXO_NODEWARD_LOG_LEVEL", log::LogLevel::Info);
  auto mem = log::MemLogger::New();
  auto file = log::FileLogger::New(dir == "." ? "" : dir, kLogFileName, kLogFileMaxSize, kLogFilesToKeep);
  log::SetDefault(log::Handler::New(level, {mem, std::make_shared<log::ConsoleLogger>(), file}));
  if (interactive) {
    nw::log::Debugf("Not redirecting stderr to file");
  } else {
    mem->EnablePanicToLogHandling(In(dir, kStderrFileName));
    nw::log::Debugf("Redirected stderr to file");
    nw::log::Infof("Logging was initialized at level %v", static_cast<int>(level));
  }
  return mem;
}

std::optional<std::string> Proxy(const std::string& exe_dir) {
  std::string path = In(exe_dir, kProxyFileName);
  auto content = ReadFile(path);
  if (!content) {
    ::unlink(path.c_str());
    return std::nullopt;
  }
  ::unlink(path.c_str());
  if (auto ok = config::CheckURLSyntax(*content); !ok) {
    nw::log::Warnf("could not parse proxy url from file, %s", RedactURL(ok.error().Message()));
    return std::nullopt;
  }
  return *content;
}

Result<void> RemoveBundlesDir(const std::string& dir) {
  std::string base = dir;
  if (dir.empty() || dir == ".") {
    auto wd = Getwd();
    if (!wd) return Err("failed to get cwd: %w", wd.error());
    base = *wd;
  }
  nw::log::Debugf("Removing bundles directory...");
  std::string bundles = base + "/bundles";
  struct stat st{};
  if (::stat(bundles.c_str(), &st) != 0)
    return Err("bundles dir '%s' does not exist: %w", bundles, Errorf("stat %s: %s", bundles, ErrnoText(errno)));
  std::error_code ec;
  std::filesystem::remove_all(bundles, ec);
  if (ec) return Err("could not remove bundles dir '%s': %w", bundles, Error(ec.message()));
  nw::log::Debugf("Bundles dir '%s' was removed", bundles);
  return {};
}

Step SetUpTracingStep(std::function<std::shared_ptr<tracing::HTTPPoster>()> poster,
                      std::function<telemetry::TelemetryOptions()> options) {
  auto shutdown = std::make_shared<std::optional<telemetry::ShutdownFunc>>();
  return Step{
      "set up tracing",
      [shutdown, poster = std::move(poster), options = std::move(options)](const Context& root) -> Result<void> {
        telemetry::SetVersion(std::string(mode::kVersion));
        if (auto sd = telemetry::InitTelemetry(root, "quaybox", poster(), options ? options() : telemetry::TelemetryOptions{});
            !sd)
          nw::log::Errorf("telemetry initialization failed: %v", sd.error());
        else
          *shutdown = *sd;
        telemetry::SetOnDevice(false);
        return {};
      },
      [shutdown](Nanos bound) {
        if (!*shutdown) return;
        auto [ctx, cancel] = WithTimeout(Context::Background(), std::min<Nanos>(bound, kTracingShutdownBound));
        if (auto r = (**shutdown)(ctx); !r) nw::log::Warnf("failed to shut tracing down: %v", r.error());
        cancel();
        shutdown->reset();
      },
  };
}

Step SystemLogStep(std::function<SystemLogInputs()> inputs, std::shared_ptr<systemlog::Handler>* out) {
  return Step{
      "start the system log",
      [inputs = std::move(inputs), out](const Context& root) -> Result<void> {
        auto in = inputs();
        *out = systemlog::Handler::New(in.store, in.siteID, in.proxies);
        nw::log::Debugf("Starting systemLogHandler...");
        if (auto r = (*out)->Start(root); !r) return r;
        nw::log::Debugf("SystemLogHandler was started");
        if (in.updateError) (*out)->NWUpdateFailed(*in.updateError);
        return {};
      },
      [out](Nanos bound) {
        if (!*out) return;
        // A thread that overruns the bound ends with the process.
        (void)(*out)->Stop(bound);
      },
  };
}

}  // namespace nw::app

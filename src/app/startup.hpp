#pragma once
// Small start-up steps of the main routine: the reset marker, the logging
// set-up, the proxy handed over by the installer, the leftover bundles folder,
// tracing and the system log.

#include <memory>
#include <optional>
#include <string>

#include "app/steps.hpp"
#include "host/httpproxy/handler.hpp"
#include "host/telemetry/telemetry.hpp"
#include "log/sinks.hpp"
#include "sitelog/systemlog/handler.hpp"
#include "storage/eventsource/store.hpp"
#include "util/error.hpp"

namespace nw::app {

inline constexpr const char* kResetMarker = "resetNW";
inline constexpr const char* kLogFileName = "nodeward.log";
inline constexpr const char* kStderrFileName = "nodeward.log.err";
inline constexpr int64_t kLogFileMaxSize = 10'000'000;
inline constexpr int kLogFilesToKeep = 10;

// Deletes the database files and the marker when "resetNW" exists in `dir`.
void HandleReset(const std::string& dir = ".");

// Installs the process-wide log handler (memory, console, "nodeward.log")
// and, in service mode, captures standard error into "nodeward.log.err".
std::shared_ptr<log::MemLogger> InitLogging(bool interactive, const std::string& dir = ".");

// The proxy URL in ".vexo_nw_proxy_from_installer" beside the executable
// (`exe_dir`), or absent. The file is deleted whenever it was found.
std::optional<std::string> Proxy(const std::string& exe_dir);

// Removes the leftover "bundles" folder in `dir`.
Result<void> RemoveBundlesDir(const std::string& dir = ".");

// How long the flush of the traces may take at stop.
inline constexpr std::chrono::seconds kTracingShutdownBound{5};

// The tracing step: sets tracing up at start (the program version, export
// through the poster `poster` gives, the on-device flag false; a failure is
// logged and the program goes on without it) and shuts it down at stop
// within 5 s of its own, never on the root context, which has ended by
// then; a failure is logged. It comes after the logging step, so that its
// flush runs, and is logged, before the log closes.
// The options are asked for when the step runs (the collector's host comes
// from the cloud endpoint table, read by an earlier step); none: defaults.
Step SetUpTracingStep(std::function<std::shared_ptr<tracing::HTTPPoster>()> poster,
                      std::function<telemetry::TelemetryOptions()> options = {});

// What the system-log step takes from the steps before it, asked for when
// it starts.
struct SystemLogInputs {
  std::shared_ptr<eventsource::Handler> store;
  // The ID of the installation's site record.
  std::string siteID;
  std::shared_ptr<httpproxy::Handler> proxies;
  // The error of this start's self-update check, when it failed.
  std::optional<std::string> updateError;
};

// The system-log step of a provisioned start: makes the handler on the
// event store with the site's ID and the proxy handler, starts it under the
// root, then records a failed self-update check. `*out` holds the handler
// for the steps after it (the API pages it and reports its users). At stop
// the handler's threads are joined within the bound.
Step SystemLogStep(std::function<SystemLogInputs()> inputs, std::shared_ptr<systemlog::Handler>* out);

}  // namespace nw::app
